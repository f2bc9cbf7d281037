// Start-up time of the launcher, from outside: a real window under Xvfb with
// openbox, and a game page that reports its navigation timing. Each round
// starts, one after the other, a bare WebKitGTK program on the same page
// (served by the same content server) not isolated and isolated, the launcher
// on a game without shared memory (not isolated, as its files decide), and the
// launcher made to isolate the page (VTL_CROSS_ORIGIN_ISOLATION=1). For each
// start it prints the time from exec to the page's request for /game.html, to
// the end of that response, and to the page's load event; then, for the load
// event, each one's best and median over the warm rounds, the launcher's
// ratios to the bare program, and what isolation costs each: isolated / not
// isolated, the launcher's and the bare program's side by side. The first
// round starts with no browser profiles (cold) and is left out of the summary.
//
// With "ways", each round also starts the bare program on the isolated page
// once for each way that WebKitGTK offers an isolated page's start
// (isolation_ways.cpp), and the summary gives each way's isolated / not
// isolated beside the others.
//
// Usage: vtl_startup_bench [rounds] [ways]   (default 7 rounds)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_site.h"
#include "bench/figures.h"
#include "content_server/server.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace vtl;
using namespace vtl::bench;
namespace fs = std::filesystem;

struct Sample {
  double request, response, load;
};

// One kind of start: the bare program (`way` given: the ways program with that
// way) or the launcher, on the page isolated or not.
struct Kind {
  std::string label;
  bool launcher;
  bool isolated;
  std::string way;  // empty: vtl_bare_webview
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 7;
  const bool ways = argc > 2 && std::string(argv[2]) == "ways";
  e2e::XSession x(e2e::artifacts("startup-bench"));
  test::TempDir root;
  e2e::PageDriver driver;
  // Absolute times (ms since the epoch) of the page's request, the end of the
  // response and the load event.
  const std::string page = driver.page(R"js(
    window.addEventListener('load', () => {
      const nav = performance.getEntriesByType('navigation')[0];
      const at = (t) => (performance.timeOrigin + t).toFixed(1);
      report('timing', [at(nav.requestStart), at(nav.responseEnd), at(performance.now())].join(' '));
    });)js");

  const fs::path bare_root = root.path() / "bare";
  for (const char* sub : {"home", "runtime"}) fs::create_directories(bare_root / sub);
  fs::permissions(bare_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> bare_env{"DISPLAY=" + x.display(),
                                          "PATH=/usr/bin:/bin",
                                          "LANG=C.UTF-8",
                                          "HOME=" + (bare_root / "home").string(),
                                          "XDG_RUNTIME_DIR=" + (bare_root / "runtime").string(),
                                          "NO_AT_BRIDGE=1"};
  BareSite plain_site(root.path() / "site-plain", page, false);
  BareSite isolated_site(root.path() / "site-isolated", page, true);

  std::vector<Kind> kinds = {{"bare", false, false, ""},
                             {"bare isolated", false, true, ""},
                             {"launcher", true, false, ""},
                             {"launcher isolated", true, true, ""}};
  if (ways) {
    for (const char* way : {"swap-on-cross-site", "blank-first", "process-cache", "parallel", "prewarm",
                            "related", "early-process"})
      kinds.push_back({std::string("way ") + way, false, true, way});
  }
  std::map<std::string, std::vector<Sample>> samples;
  std::printf("round kind                         request   response       load   (ms from exec)\n");
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    for (const Kind& kind : kinds) {
      // Each kind its own profile, so that none starts on another's caches.
      const fs::path dir = root.path() / kind.label;
      const double exec = epoch_ms();
      std::unique_ptr<test::Child> bare;
      std::unique_ptr<e2e::LauncherRun> run;
      if (!kind.launcher) {
        const std::string& address = (kind.isolated ? isolated_site : plain_site).address;
        std::vector<std::string> command{VTL_BARE_WEBVIEW_PATH, address, (dir / "profile").string()};
        if (!kind.way.empty())
          command = {VTL_ISOLATION_WAYS_PATH, address, (dir / "profile").string(), kind.way};
        bare = std::make_unique<test::Child>(command, bare_env, bare_root, bare_root / "bare.log");
      } else {
        const std::vector<std::string> wrapper{
            "/usr/bin/env", std::string("VTL_CROSS_ORIGIN_ISOLATION=") + (kind.isolated ? "1" : "0")};
        run = std::make_unique<e2e::LauncherRun>(x, dir, page, wrapper);
      }
      const auto timing = driver.take_report("timing", 60s);
      double request = 0, response = 0, load = 0;
      if (!timing || std::sscanf(timing->c_str(), "%lf %lf %lf", &request, &response, &load) != 3) {
        std::fprintf(stderr, "round %d, %s: the page did not report its load\n", round + 1,
                     kind.label.c_str());
        status = 1;
        break;
      }
      samples[kind.label].push_back(Sample{request - exec, response - exec, load - exec});
      std::printf("%-5s %-26s %10.1f %10.1f %10.1f\n",
                  round == 0 ? "cold" : std::to_string(round + 1).c_str(), kind.label.c_str(), request - exec,
                  response - exec, load - exec);
      std::fflush(stdout);
      if (run) {
        driver.eval("return await vantorel.api.exit()", 10s);
        run->process().wait(10s);
      }
      while (driver.take_report("start", 0s) || driver.take_report("load", 0s) ||
             driver.take_report("timing", 0s)) {
      }
    }
  }
  if (status != 0) return status;

  // The warm rounds: best and median of the load event (and of the wait from
  // the request to the end of the response, where the isolated page's second
  // web process shows), and the ratios.
  std::map<std::string, std::pair<double, double>> summary;
  for (const Kind& kind : kinds) {
    std::vector<double> load, wait;
    for (std::size_t i = 1; i < samples[kind.label].size(); ++i) {
      load.push_back(samples[kind.label][i].load);
      wait.push_back(samples[kind.label][i].response - samples[kind.label][i].request);
    }
    summary[kind.label] = {*std::min_element(load.begin(), load.end()), median(load)};
    std::printf("%-26s load event: best %7.1f ms, median %7.1f ms; request to response end %7.1f ms\n",
                kind.label.c_str(), summary[kind.label].first, summary[kind.label].second, median(wait));
  }
  const auto of = [&](const std::string& label) { return summary[label]; };
  for (const char* kind : {"launcher", "launcher isolated"}) {
    std::printf("%-26s / bare: best %.2fx, median %.2fx\n", kind, ratio(of(kind).first, of("bare").first),
                ratio(of(kind).second, of("bare").second));
  }
  std::printf(
      "isolated / not isolated (goal <= 1.15x), median: launcher %.2fx, bare %.2fx; best: launcher "
      "%.2fx, bare %.2fx\n",
      ratio(of("launcher isolated").second, of("launcher").second),
      ratio(of("bare isolated").second, of("bare").second),
      ratio(of("launcher isolated").first, of("launcher").first),
      ratio(of("bare isolated").first, of("bare").first));
  for (const Kind& kind : kinds) {
    if (kind.way.empty()) continue;
    std::printf("%-26s / bare not isolated: median %.2fx, best %.2fx\n", kind.label.c_str(),
                ratio(of(kind.label).second, of("bare").second),
                ratio(of(kind.label).first, of("bare").first));
  }
  return 0;
}
