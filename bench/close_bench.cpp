// How long an ordinary close takes, from outside: a real window under Xvfb
// with openbox, the window manager's close (as its close button or Alt+F4),
// and the time until the window is off the screen and until the process has
// ended. Two pages: one without a flush hook, one whose flush hook saves a
// small record. With a second launcher given (an earlier build, say), the
// same runs with it and the ratios of the medians, this one to that one.
//
// Usage: vtl_close_bench [runs] [other launcher]   (default 5 runs)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace vtl;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Medians {
  double hidden = 0, ended = 0;
};

// `runs` closes of `program` (empty: this build's launcher) on `page`.
std::optional<Medians> measure(e2e::XSession& x, e2e::PageDriver& driver, const std::string& page,
                               const std::filesystem::path& program, int runs, const char* label) {
  test::TempDir root;
  if (!program.empty()) {
    std::filesystem::create_directories(root.path() / "app");
    std::filesystem::copy_file(program, root.path() / "app" / "vantorel");
  }
  std::vector<double> hidden, ended;
  for (int i = 0; i < runs; ++i) {
    e2e::LauncherRun run(x, root.path(), page);
    if (!driver.take_report("load", 60s)) {
      std::fprintf(stderr, "%s: the page did not load\n", label);
      return std::nullopt;
    }
    const auto window = x.wait_window("^Vantorel$", 10s);
    if (!window) return std::nullopt;
    std::this_thread::sleep_for(300ms);  // settled on the screen
    const auto asked = Clock::now();
    x.close(*window);
    e2e::eventually([&] { return x.windows("^Vantorel$").empty(); }, 10s);
    const auto off_screen = Clock::now();
    const test::Ending ending = run.process().wait(30s);
    const auto over = Clock::now();
    if (!ending.exited) return std::nullopt;
    hidden.push_back(ms(off_screen - asked));
    ended.push_back(ms(over - asked));
    std::printf("  %-28s run %d: off the screen %7.1f ms, ended %7.1f ms\n", label, i + 1, hidden.back(),
                ended.back());
  }
  return Medians{median(hidden), median(ended)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path other = argc > 2 ? argv[2] : "";
  e2e::XSession x(e2e::artifacts("close-bench"));
  e2e::PageDriver driver;
  struct Page {
    const char* name;
    std::string text;
  };
  const Page pages[] = {
      {"no flush hook", driver.page()},
      {"a flush hook saving 1 KB",
       driver.page("window.__flushNow = () => { vantorel.api.save_game_data({max: 1, gameData: {note: "
                   "'x'.repeat(1000)}}); };")},
  };
  for (const Page& page : pages) {
    std::printf("%s\n", page.name);
    const auto mine = measure(x, driver, page.text, "", runs, "this launcher");
    if (!mine) return 1;
    std::printf("  median: off the screen %.1f ms, ended %.1f ms\n", mine->hidden, mine->ended);
    if (other.empty()) continue;
    const auto theirs = measure(x, driver, page.text, other, runs, "the other launcher");
    if (!theirs) return 1;
    std::printf("  the other's median: off the screen %.1f ms, ended %.1f ms\n", theirs->hidden,
                theirs->ended);
    std::printf("  ratio (this / other): off the screen %.2f, ended %.2f\n", mine->hidden / theirs->hidden,
                mine->ended / theirs->ended);
  }
  return 0;
}
