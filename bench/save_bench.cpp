// save_game_data of a 100 KB record against the floor of writing, forcing and
// replacing the same bytes with no JSON work, in the same run; prints the ratio.
// Goal: at most 1.2 times the floor. Run by hand: build/release/vtl_save_bench.
//
// The floor is the durable write itself: create the temporary file, write, fsync,
// close, rename over the save file, fsync the folder. save_game_data adds reading
// and parsing the old record, the merge, the text form, and the backup rotation.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "save_store/files.h"
#include "save_store/fs.h"
#include "save_store/json_writer.h"
#include "save_store/operations.h"
#include "save_store/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace vtl;

// A save record of about 100 KB: the counters and a gameData of many page keys.
json::Value big_record() {
  json::Object game_data{{"vtl_prog_v2", "120"}, {"vtl_vesk_v1", "37"}};
  for (int i = 0; game_data.size() < 1015; ++i) {
    const std::string key = "level_" + std::to_string(i);
    json::Array stars{i % 3, i % 5, 1.5 * i};
    game_data.set(key, json::Object{{"best", i * 37},
                                    {"time", 12.25 + i},
                                    {"stars", std::move(stars)},
                                    {"note", "cleared on try " + std::to_string(i % 7)}});
  }
  return json::Object{{"max", 120}, {"vesk", 37}, {"gameData", std::move(game_data)}};
}

const json::Value& record() {
  static const json::Value* r = new json::Value(big_record());
  return *r;
}

void BM_SaveGameData(benchmark::State& state) {
  for (auto _ : state) {
    if (!store::save_game_data(record())) state.SkipWithError("save_game_data answered false");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json::to_text(record()).size()));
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

void BM_WriteSyncReplaceFloor(benchmark::State& state) {
  const std::string text = json::to_text(record());
  for (auto _ : state) {
    if (!write_sync_replace(text, store::SAVE_PATH())) state.SkipWithError("the floor's write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Not part of the ratio: the floor with the backup rotation before it, to tell the
// rotation's share of the difference from the JSON work's.
void BM_FloorWithRotation(benchmark::State& state) {
  const std::string text = json::to_text(record());
  for (auto _ : state) {
    store::rotate_backups();
    if (!write_sync_replace(text, store::SAVE_PATH())) state.SkipWithError("the floor's write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_SaveGameData)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_WriteSyncReplaceFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_FloorWithRotation)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Keeps each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::temp_directory_path() / ("vtl-save-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("VTL_SAVE_DIR", root.c_str(), 1);
  store::settle_paths();
  std::printf("save folder: %s\nrecord: %zu bytes\n", store::SAVE_PATH().parent_path().c_str(),
              json::to_text(record()).size());

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto save = reporter.times.find("BM_SaveGameData");
  const auto floor = reporter.times.find("BM_WriteSyncReplaceFloor");
  const auto rotated = reporter.times.find("BM_FloorWithRotation");
  if (save != reporter.times.end() && floor != reporter.times.end() && floor->second > 0) {
    std::printf("save_game_data / floor: %.3f (goal: at most 1.2)\n", save->second / floor->second);
    if (rotated != reporter.times.end()) {
      std::printf("floor with rotation / floor: %.3f\n", rotated->second / floor->second);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
