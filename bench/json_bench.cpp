// Reading and writing a large save record (about 20 MB of mixed content,
// generated here) with the save store's reader and writer, against
// nlohmann::json parsing and dumping the same text. After the runs it prints
// the ratio of the two (read + write) times; the goal is at least 2.
//
// Also: reading one object of N keys, which must grow linearly with N.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "save_store/json_reader.h"
#include "save_store/json_writer.h"

namespace {

using vtl::json::Array;
using vtl::json::Object;
using vtl::json::Value;

// Deterministic pseudo-random numbers (64-bit LCG), so every run reads the same record.
struct Rng {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint64_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 17;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

std::string make_text(Rng& rng) {
  static const char* const kPieces[] = {"level", "Caf\xC3\xA9",  " \"quoted\" ",     "line\nbreak",
                                        "tab\t", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a/b",
                                        "\\",    "slot"};
  std::string s;
  const std::uint64_t n = 1 + rng.below(5);
  for (std::uint64_t i = 0; i < n; ++i) s += kPieces[rng.below(std::size(kPieces))];
  return s;
}

// One entry of the page's own data: a small object of mixed members.
Value make_entry(Rng& rng, std::uint64_t id) {
  Array scores;
  for (std::uint64_t i = 0, n = rng.below(12); i < n; ++i) {
    scores.push_back(static_cast<std::int64_t>(rng.below(1'000'000)) - 1000);
  }
  Array ratios;
  for (std::uint64_t i = 0, n = rng.below(6); i < n; ++i) {
    ratios.push_back(static_cast<double>(rng.next() % 100000) / 1000.0 + 1e-9 * static_cast<double>(i));
  }
  std::string tag = "v";
  tag += std::to_string(rng.below(100));
  return Object{{"id", static_cast<std::int64_t>(id)},
                {"name", make_text(rng)},
                {"done", rng.below(2) == 0},
                {"hint", nullptr},
                {"scores", std::move(scores)},
                {"ratios", std::move(ratios)},
                {"pos", Object{{"x", static_cast<double>(rng.below(4096)) * 0.25},
                               {"y", static_cast<double>(rng.below(4096)) * -0.125},
                               {"layer", static_cast<std::int64_t>(rng.below(8))}}},
                {"tag", std::move(tag)}};
}

// A save record of roughly `bytes` bytes of text; standard JSON only, so that
// both libraries read the same document.
const std::string& record_text() {
  static const std::string text = [] {
    constexpr std::size_t kBytes = 20u << 20;
    Rng rng;
    Object levels;
    Array log;
    std::size_t id = 0;
    std::size_t size = 0;
    while (size < kBytes) {
      Value entry = make_entry(rng, id);
      size += vtl::json::to_text(entry).size() + 4;
      if (id % 3 == 0) {
        log.push_back(std::move(entry));
      } else {
        levels.set("level_" + std::to_string(id), std::move(entry));
      }
      ++id;
    }
    const Value record = Object{{"max", 12},
                                {"vesk", 3},
                                {"gameData", Object{{"vtl_prog_v2", "12"},
                                                    {"vtl_vesk_v1", "3"},
                                                    {"levels", std::move(levels)},
                                                    {"log", std::move(log)}}}};
    return vtl::json::to_text(record);
  }();
  return text;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}

void BM_vtl_read(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(vtl::json::parse(text));
  set_bytes(state);
}

void BM_vtl_write(benchmark::State& state) {
  const Value value = *vtl::json::parse(record_text());
  for (auto _ : state) benchmark::DoNotOptimize(vtl::json::to_text(value));
  set_bytes(state);
}

void BM_nlohmann_parse(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(state);
}

void BM_nlohmann_dump(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(record_text());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  set_bytes(state);
}

void BM_vtl_read_object_of_keys(benchmark::State& state) {
  std::string text = "{";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) text += ", ";
    text += "\"k";
    text += std::to_string(i);
    text += "\": ";
    text += std::to_string(i);
  }
  text += "}";
  for (auto _ : state) benchmark::DoNotOptimize(vtl::json::parse(text));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_vtl_read)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_vtl_write)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_nlohmann_parse)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_nlohmann_dump)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_vtl_read_object_of_keys)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Console output as usual, and the best time per iteration of each benchmark
// over its repetitions kept for the ratio printed at the end. Best of several
// and CPU time: both are disturbed far less than a mean of wall times by other
// work on a shared machine.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const auto n = static_cast<double>(run.iterations);
        const Times t{run.real_accumulated_time / n, run.cpu_accumulated_time / n};
        const auto [it, added] = times_.try_emplace(run.run_name.function_name, t);
        if (!added) it->second = {std::min(it->second.real, t.real), std::min(it->second.cpu, t.cpu)};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  Times get(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? Times{} : it->second;
  }

 private:
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("record: %.1f MB of text\n", static_cast<double>(record_text().size()) / (1 << 20));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours_read = reporter.get("BM_vtl_read");
  const auto ours_write = reporter.get("BM_vtl_write");
  const auto theirs_read = reporter.get("BM_nlohmann_parse");
  const auto theirs_write = reporter.get("BM_nlohmann_dump");
  const double ours_cpu = ours_read.cpu + ours_write.cpu;
  const double theirs_cpu = theirs_read.cpu + theirs_write.cpu;
  if (ours_cpu > 0 && theirs_cpu > 0) {
    std::printf("best CPU time, read + write: ours %.1f ms, nlohmann::json %.1f ms: ratio %.2f (goal >= 2)\n",
                ours_cpu * 1e3, theirs_cpu * 1e3, theirs_cpu / ours_cpu);
    std::printf("best wall time, read + write: ours %.1f ms, nlohmann::json %.1f ms: ratio %.2f\n",
                (ours_read.real + ours_write.real) * 1e3, (theirs_read.real + theirs_write.real) * 1e3,
                (theirs_read.real + theirs_write.real) / (ours_read.real + ours_write.real));
  }
  benchmark::Shutdown();
  return 0;
}
