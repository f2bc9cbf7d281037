// save_game_data of a 100 KB and a 10 MB record (also with counters below the
// stored ones, which the merge raises) against the floor of writing,
// forcing and replacing the same bytes with no JSON work, in the same run; and the
// backup rotation alone, for a 1 KB and a 50 MB save file. Prints the ratios.
// And a flood of saves handed over at once against the same saves one after
// another. Goals: save_game_data at most 1.2 times the floor at 100 KB and 1.5 times at
// 10 MB; a rotation of a 50 MB save file no dearer than one of 1 KB.
// Run by hand: build/release/vtl_save_bench. The ratios come twice: from the
// benchmarks run one after the other, and from the two taken in turn, which
// the drift of a shared machine (its disk above all) moves less. A save lets
// go of the backup it dropped after it has answered: run one after another,
// each save meets the previous one's after-work; taken in turn, the ratio is
// printed both until the answer and until the after-work is done.
//
// The floor is the durable write itself: create the temporary file, write, fsync,
// close, rename over the save file, fsync the folder. save_game_data adds the save
// lock, reading and parsing the old record, the merge, the text form, and the
// backup rotation.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "json/json_writer.h"
#include "save_store/files.h"
#include "save_store/fs.h"
#include "save_store/operations.h"
#include "save_store/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace vtl;

// A save record of about `kb` KB: the counters and a gameData of many page keys.
json::Document big_record(std::int64_t kb) {
  json::Object game_data{{"vtl_prog_v2", "120"}, {"vtl_vesk_v1", "37"}};
  const std::size_t levels = static_cast<std::size_t>(kb) * 1015 / 100;
  for (std::size_t i = 0; game_data.size() < levels; ++i) {
    const std::string key = "level_" + std::to_string(i);
    const auto n = static_cast<std::int64_t>(i);
    json::Array stars{n % 3, n % 5, 1.5 * static_cast<double>(i)};
    game_data.push_back({key, json::Object{{"best", n * 37},
                                           {"time", 12.25 + static_cast<double>(i)},
                                           {"stars", std::move(stars)},
                                           {"note", "cleared on try " + std::to_string(i % 7)}}});
  }
  return json::Object{{"max", 120}, {"vesk", 37}, {"gameData", std::move(game_data)}};
}

// One record per size, made once and kept for the whole run.
const json::Document& record(std::int64_t kb) {
  static std::map<std::int64_t, json::Document> made;
  auto it = made.find(kb);
  if (it == made.end()) it = made.emplace(kb, big_record(kb)).first;
  return it->second;
}

// The store that every save of the run goes through, as the launcher's does.
store::Store& saves() {
  static store::Store made;
  return made;
}

void BM_SaveGameData(benchmark::State& state) {
  const json::Document& r = record(state.range(0));
  for (auto _ : state) {
    // The bridge hands the store a record it is done with: moved in, not copied.
    state.PauseTiming();
    json::Document argument = r;
    state.ResumeTiming();
    if (!saves().save_game_data(std::move(argument))) state.SkipWithError("save_game_data answered false");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json::to_text(r).size()));
}

// The same with the counters one below the stored ones: the merge raises them,
// and the record written is not the one that came.
void BM_SaveGameDataRaised(benchmark::State& state) {
  json::Document lower = record(state.range(0));
  lower.set(lower.root(), "max", 119);
  lower.set(lower.root(), "vesk", 36);
  for (auto _ : state) {
    state.PauseTiming();
    json::Document argument = lower;
    state.ResumeTiming();
    if (!saves().save_game_data(std::move(argument))) state.SkipWithError("save_game_data answered false");
  }
}

// The durable write of `text` over `target`, as atomic_write_json does it.
bool write_sync_replace(const std::string& text, const fs::path& target) {
  store::Fs& fs = store::platform_fs();
  fs::path temporary = target;
  temporary += ".tmp";
  store::FileHandle file;
  bool ok = !fs.open_for_write(temporary, file);
  ok = ok && !fs.write(file, text);
  ok = ok && !fs.sync(file);
  ok = !fs.close(file) && ok;
  ok = ok && !fs.replace(temporary, target);
  return ok && !fs.sync_dir(target.parent_path());
}

void BM_Floor(benchmark::State& state) {
  const std::string text = json::to_text(record(state.range(0)));
  for (auto _ : state) {
    if (!write_sync_replace(text, store::SAVE_PATH())) state.SkipWithError("the floor's write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The rotation alone over a save file of range(0) KB, with all three backups
// present; the folder is synced each time, as the write that follows would.
void BM_Rotation(benchmark::State& state) {
  if (!write_sync_replace(std::string(static_cast<std::size_t>(state.range(0)) * 1024, 'r'),
                          store::SAVE_PATH()))
    state.SkipWithError("cannot write the save file");
  for (int i = 0; i < 3; ++i) store::rotate_backups();
  for (auto _ : state) {
    store::rotate_backups();
    (void)store::platform_fs().sync_dir(store::SAVE_PATH().parent_path());
  }
}

// Each size in turn, so that every save replaces a record of its own size.
BENCHMARK(BM_SaveGameData)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveGameDataRaised)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveGameData)->Arg(10240)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SaveGameDataRaised)->Arg(10240)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Floor)->Arg(100)->Arg(10240)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Rotation)->Arg(1)->Arg(51200)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    }
  }
  // The ratio of two runs' times, or -1 when either is missing.
  double ratio(const std::string& a, const std::string& b) const {
    const auto x = times.find(a);
    const auto y = times.find(b);
    return x == times.end() || y == times.end() || y->second <= 0 ? -1 : x->second / y->second;
  }
  std::map<std::string, double> times;
};

// save_game_data and the floor in turn, `rounds` times each, so that the
// machine's drift (the disk's, above all) weighs on both alike: the ratios of
// their median times, for the save until it answers and until the work it
// leaves for after its answer is done too. The floor starts only then, on a
// quiet disk.
struct InTurn {
  double answered = -1;
  double done = -1;
};
InTurn interleaved_ratios(std::int64_t kb, int rounds) {
  const json::Document& r = record(kb);
  const std::string text = json::to_text(r);
  std::vector<double> answered;
  std::vector<double> done;
  std::vector<double> floors;
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < rounds; ++i) {
    json::Document argument = r;
    auto start = std::chrono::steady_clock::now();
    if (!saves().save_game_data(std::move(argument))) return {};
    answered.push_back(since(start));
    if (!saves().wait_for_saves(std::chrono::seconds(10))) return {};
    done.push_back(since(start));
    start = std::chrono::steady_clock::now();
    if (!write_sync_replace(text, store::SAVE_PATH())) return {};
    floors.push_back(since(start));
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double floor = median(floors);
  return {median(answered) / floor, median(done) / floor};
}

// A flood: `count` saves of a `kb` KB record handed over at once (queued
// behind each other's writes, as the launcher hands them over) against the
// same saves made one after another. The ratio of their times.
double flood_ratio(std::int64_t kb, int count) {
  const json::Document& r = record(kb);
  const auto timed = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    (void)saves().wait_for_saves(std::chrono::minutes(10));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double queued = timed([&] {
    for (int i = 0; i < count; ++i)
      saves().submit_save(store::SaveOp::save_game_data, json::Document(r), nullptr);
  });
  const double one_by_one = timed([&] {
    for (int i = 0; i < count; ++i) (void)saves().save_game_data(json::Document(r));
  });
  return one_by_one > 0 ? queued / one_by_one : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::temp_directory_path() / ("vtl-save-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("VTL_SAVE_DIR", root.c_str(), 1);
  store::settle_paths();
  std::printf("save folder: %s\n", store::SAVE_PATH().parent_path().c_str());

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto print = [](const char* what, double ratio, const char* goal) {
    if (ratio >= 0) std::printf("%-42s %.3f (goal: %s)\n", what, ratio, goal);
  };
  print("save_game_data / floor, 100 KB record:", reporter.ratio("BM_SaveGameData/100", "BM_Floor/100"),
        "at most 1.2");
  print("save_game_data / floor, 10 MB record:", reporter.ratio("BM_SaveGameData/10240", "BM_Floor/10240"),
        "at most 1.5");
  print("the same, counters raised by the merge, 100 KB:",
        reporter.ratio("BM_SaveGameDataRaised/100", "BM_Floor/100"), "at most 1.2");
  print("the same, counters raised by the merge, 10 MB:",
        reporter.ratio("BM_SaveGameDataRaised/10240", "BM_Floor/10240"), "at most 1.5");
  print("rotation, 50 MB save file / 1 KB save file:", reporter.ratio("BM_Rotation/51200", "BM_Rotation/1"),
        "about 1");
  for (const auto& [kb, rounds, goal] : {std::tuple{100, 2000, "at most 1.2"}, {10240, 60, "at most 1.5"}}) {
    const InTurn in_turn = interleaved_ratios(kb, rounds);
    const std::string size = kb < 1024 ? std::to_string(kb) + " KB" : std::to_string(kb / 1024) + " MB";
    print(("taken in turn (medians), " + size + ":").c_str(), in_turn.answered, goal);
    print(("  the same until its after-work is done:"), in_turn.done, goal);
  }
  print("a flood of 500 saves of 100 KB, queued / one by one:", flood_ratio(100, 500), "far below 1");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
