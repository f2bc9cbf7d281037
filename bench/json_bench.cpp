// Reading and writing a large save record (23 MB of mixed content, the one
// of json_record.h) with the save store's reader and writer, against RapidJSON
// (full-precision numbers) and nlohmann::json on the same text. After the runs
// it prints the ratio of the (read + write) times of each to ours; the goals
// are at least 1 against RapidJSON and at least 2 against nlohmann::json.
//
// Also: reading one object of N keys, which must grow linearly with N.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/json_record.h"
#include "json/json_pool.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace {

using vtl::json::Value;

const std::string& record_text() {
  static const std::string text = vtl::bench::record_text(vtl::bench::kRecordBytes);
  return text;
}

constexpr unsigned kRapidParse = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag;

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}

// The memory that one read leaves for the next, as the save store keeps it.
const std::shared_ptr<vtl::json::Pool>& pool() {
  static const auto kept = std::make_shared<vtl::json::Pool>();
  return kept;
}

void BM_vtl_read(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(vtl::json::parse(text, vtl::json::Bom::skip, pool()));
  set_bytes(state);
}

void BM_vtl_write(benchmark::State& state) {
  const vtl::json::Document value = *vtl::json::parse(record_text());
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

void BM_rapidjson_parse(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<kRapidParse>(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON cannot read the record");
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state);
}

void BM_rapidjson_write(benchmark::State& state) {
  rapidjson::Document doc;
  doc.Parse<kRapidParse>(record_text().data(), record_text().size());
  for (auto _ : state) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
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
  for (auto _ : state) benchmark::DoNotOptimize(vtl::json::parse(text, vtl::json::Bom::skip, pool()));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_vtl_read)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_vtl_write)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_rapidjson_parse)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_rapidjson_write)->Unit(benchmark::kMillisecond)->Repetitions(5);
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
  const auto ratio = [&](const char* name, const char* read, const char* write, const char* goal) {
    const auto theirs_read = reporter.get(read);
    const auto theirs_write = reporter.get(write);
    const double ours_cpu = ours_read.cpu + ours_write.cpu;
    const double theirs_cpu = theirs_read.cpu + theirs_write.cpu;
    if (ours_cpu <= 0 || theirs_cpu <= 0) return;
    std::printf("best CPU time, read + write: ours %.1f ms, %s %.1f ms: ratio %.2f (goal %s)\n",
                ours_cpu * 1e3, name, theirs_cpu * 1e3, theirs_cpu / ours_cpu, goal);
    std::printf("best wall time, read + write: ours %.1f ms, %s %.1f ms: ratio %.2f\n",
                (ours_read.real + ours_write.real) * 1e3, name, (theirs_read.real + theirs_write.real) * 1e3,
                (theirs_read.real + theirs_write.real) / (ours_read.real + ours_write.real));
  };
  ratio("RapidJSON", "BM_rapidjson_parse", "BM_rapidjson_write", ">= 1");
  ratio("nlohmann::json", "BM_nlohmann_parse", "BM_nlohmann_dump", ">= 2");
  benchmark::Shutdown();
  return 0;
}
