// A game's saves against their floor, side by side in one run, in the real
// engine under Xvfb with openbox (the e2e harness): the page's await of save_game_data of a 100 KB and a 10
// MB record
//    (and of the 10 MB one with counters below the stored ones, which the
//    merge raises), against the floor: the same bytes written to a temporary
//    file in the save folder, forced to the disk, renamed over a file there,
//    and the folder forced. Save and floor in turn. Goal: at most 3 times.
//
// With another launcher given (an earlier build, say), it takes its turn
// beside this build's in every round, and the ratios this / other come too.
// Every figure is a median over the rounds. An isolated game's start against
// a plain one's is vtl_startup_bench's; the close against the bare engine's,
// vtl_close_bench's.
//
// Usage: vtl_floors_bench [rounds] [other launcher]
//        (default: 5 rounds)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace vtl;
using namespace vtl::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A launcher under test: this build's, or another one.
struct Subject {
  std::string label;
  fs::path program;  // empty: this build's
};

// Puts `subject`'s program where a LauncherRun under `root` takes it from.
void place(const Subject& subject, const fs::path& root) {
  if (subject.program.empty()) return;
  fs::create_directories(root / "app");
  if (!fs::exists(root / "app" / "vantorel")) fs::copy_file(subject.program, root / "app" / "vantorel");
}

// --- Saves ----------------------------------------------------------------------

// The page's records: the shape of the save benchmark's, counters and a
// gameData of many page keys, about `kb` KB as the launcher writes them.
const char kRecordScript[] = R"js(
window.__record = (kb, below) => {
  const gameData = {vtl_prog_v2: "120", vtl_vesk_v1: "37"};
  const levels = Math.floor(kb * 1015 / 100);
  for (let i = 0; i < levels; i++) {
    gameData["level_" + i] = {best: i * 37, time: 12.25 + i, stars: [i % 3, i % 5, 1.5 * i],
                              note: "cleared on try " + (i % 7)};
  }
  return {max: below ? 119 : 120, vesk: below ? 36 : 37, gameData};
};)js";

// The floor: `text` to a temporary file in `folder`, forced, renamed over
// floor.json there, the folder forced. Its time in ms, or -1.
double floor_write(const fs::path& folder, const std::string& text) {
  const fs::path temporary = folder / "floor.json.tmp";
  const fs::path target = folder / "floor.json";
  const auto start = Clock::now();
  const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return -1;
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(file, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  const bool written = at == text.size() && ::fsync(file) == 0;
  if (::close(file) != 0 || !written) return -1;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return -1;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  return synced ? ms_since(start) : -1;
}

struct SaveCase {
  const char* name;
  int kb;
  bool below;  // counters below the stored ones: the merge changes the record
  int rounds;  // times the bench's rounds
  // Saves (and floors) per figure, their mean: the page's clock counts whole
  // milliseconds, which the mean of a few makes finer.
  int batch;
};

int bench_saves(e2e::XSession& x, const std::vector<Subject>& subjects, int rounds) {
  const SaveCase cases[] = {
      {"100 KB", 100, false, 4, 10},
      {"10 MB", 10240, false, 1, 1},
      {"10 MB, counters below the stored", 10240, true, 1, 1},
  };
  struct Run {
    test::TempDir root;
    e2e::PageDriver driver;
    std::unique_ptr<e2e::LauncherRun> launcher;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Subject& s : subjects) {
    auto run = std::make_unique<Run>();
    place(s, run->root.path());
    run->launcher = std::make_unique<e2e::LauncherRun>(x, run->root.path(), run->driver.page(kRecordScript));
    if (!run->driver.take_report("load", 60s)) {
      std::fprintf(stderr, "%s: the page did not load\n", s.label.c_str());
      return 1;
    }
    runs.push_back(std::move(run));
  }
  std::printf("== saves: the page's await of save_game_data, and the floor (ms)\n");
  std::map<std::string, std::vector<double>> saves;      // case + subject
  std::map<std::string, std::vector<double>> floors;     // case
  std::map<std::string, std::vector<double>> paired;     // case + subject: each save over its floor
  std::map<std::string, std::vector<double>> stringify;  // case: the page's JSON.stringify of the record
  for (const SaveCase& c : cases) {
    for (int round = 0; round < rounds * c.rounds; ++round) {
      for (std::size_t i = 0; i < subjects.size(); ++i) {
        Run& run = *runs[i];
        std::this_thread::sleep_for(100ms);  // the last save's after-work done
        const std::string key = std::to_string(c.kb) + (c.below ? "b" : "");
        const std::string saved = run.driver.eval(
            "if (window.__key !== '" + key + "') { window.__data = null; window.__data = __record(" +
                std::to_string(c.kb) + ", " + (c.below ? "true" : "false") + "); window.__key = '" + key +
                "'; }"
                "let sum = 0, ok = true; for (let i = 0; i < " +
                std::to_string(c.batch) +
                "; i++) {"
                "  await new Promise((r) => setTimeout(r, 30));"
                "  const t0 = performance.now(); ok = (await vantorel.api.save_game_data(window.__data)) && "
                "ok;"
                "  sum += performance.now() - t0; }"
                "return (sum / " +
                std::to_string(c.batch) + ") + ' ' + ok",
            300s);
        if (saved.rfind("ok:", 0) != 0 || saved.find(" true") == std::string::npos) {
          std::fprintf(stderr, "%s, %s: the save failed: %s\n", subjects[i].label.c_str(), c.name,
                       saved.c_str());
          return 1;
        }
        const double save_ms = std::atof(saved.c_str() + 3);
        // What no bridge can take away: the page's own JSON.stringify of the
        // record, which every save pays before anything leaves the page.
        const std::string own =
            run.driver.eval("let t0 = performance.now(); for (let i = 0; i < " + std::to_string(c.batch) +
                                "; i++) JSON.stringify(window.__data); return (performance.now() - t0) / " +
                                std::to_string(c.batch),
                            300s);
        stringify[c.name].push_back(own.rfind("ok:", 0) == 0 ? std::atof(own.c_str() + 3) : 0);
        std::this_thread::sleep_for(100ms);
        const std::string text = test::read_file(run.launcher->save_file());
        double floor_ms = 0;
        for (int k = 0; k < c.batch; ++k) {
          std::this_thread::sleep_for(30ms);
          const double one = floor_write(run.launcher->save_folder(), text);
          if (one < 0) {
            std::fprintf(stderr, "the floor's write failed\n");
            return 1;
          }
          floor_ms += one / c.batch;
        }
        saves[std::string(c.name) + "|" + subjects[i].label].push_back(save_ms);
        paired[std::string(c.name) + "|" + subjects[i].label].push_back(save_ms / floor_ms);
        floors[c.name].push_back(floor_ms);
        if (c.rounds == 1 || round % c.rounds == 0)
          std::printf("  %-34s %-16s save %8.2f  floor %7.2f  (%zu bytes)\n", c.name,
                      subjects[i].label.c_str(), save_ms, floor_ms, text.size());
        std::fflush(stdout);
      }
    }
  }
  for (const SaveCase& c : cases) {
    const double f = median(floors[c.name]);
    std::printf("%-34s floor %7.2f ms; the page's own JSON.stringify of the record %7.2f ms\n", c.name, f,
                median(stringify[c.name]));
    for (const Subject& s : subjects) {
      const double m = median(saves[std::string(c.name) + "|" + s.label]);
      std::printf("  %-16s save %8.2f ms = %6.2fx the floor; each over its own floor: %6.2fx (goal <= 3)\n",
                  s.label.c_str(), m, ratio(m, f), median(paired[std::string(c.name) + "|" + s.label]));
    }
    if (subjects.size() > 1)
      std::printf("  this / other: %.2f\n",
                  ratio(median(saves[std::string(c.name) + "|" + subjects[0].label]),
                        median(saves[std::string(c.name) + "|" + subjects[1].label])));
  }
  for (auto& run : runs) {
    run->driver.eval("return await vantorel.api.exit()", 10s);
    run->launcher->process().wait(30s);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<Subject> subjects{{"this launcher", {}}};
  if (argc > 2) subjects.push_back({"the other", fs::absolute(argv[2])});
  e2e::XSession x(e2e::artifacts("floors-bench"));
  return bench_saves(x, subjects, rounds);
}
