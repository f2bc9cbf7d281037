// Start-up time of the launcher, from outside: a real window under Xvfb with
// openbox, and a game page that reports its navigation timing. Each round
// starts, one after the other, a bare WebKitGTK program on the same page
// (served by the same content server, not isolated), the launcher on a game
// without shared memory (not isolated, as its files decide), and the launcher
// made to isolate the page (VTL_CROSS_ORIGIN_ISOLATION=1). For each start it
// prints the time from exec to the page's request for /game.html, to the end
// of that response, and to the page's load event; then, for the load event,
// each one's best and median over the warm rounds and the launcher's ratios
// to the bare program. The first round starts with no browser profiles
// (cold) and is left out of the summary.
//
// Usage: vtl_startup_bench [rounds]   (default 7)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "content_server/server.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace vtl;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Sample {
  double request, response, load;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 7;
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

  // The bare program's page: the same file, served as the launcher serves a
  // game that is not isolated.
  const std::filesystem::path bare_root = root.path() / "bare";
  std::filesystem::create_directories(bare_root / "site");
  test::write_file(bare_root / "site" / "game.html", page);
  server::Server bare_server(bare_root / "site", server::ServerOptions{.cross_origin_isolation = false});
  if (bare_server.listen(0)) return 1;
  std::thread serving([&] { bare_server.run(); });
  const std::string bare_address =
      "http://127.0.0.1:" + std::to_string(bare_server.port()) + "/game.html?max=0";

  const char* const kinds[] = {"bare", "launcher", "isolated"};
  std::map<std::string, std::vector<Sample>> samples;
  std::printf("round kind         request   response       load   (ms from exec)\n");
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    for (const std::string kind : kinds) {
      const double exec = epoch_ms();
      std::unique_ptr<test::Child> bare;
      std::unique_ptr<e2e::LauncherRun> run;
      if (kind == "bare") {
        bare = std::make_unique<test::Child>(
            std::vector<std::string>{VTL_BARE_WEBVIEW_PATH, bare_address, (bare_root / "profile").string()},
            std::vector<std::string>{"DISPLAY=" + x.display(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                     "HOME=" + (bare_root / "home").string(), "NO_AT_BRIDGE=1"},
            bare_root, bare_root / "bare.log");
      } else {
        const std::filesystem::path dir = root.path() / kind;
        std::vector<std::string> wrapper;
        if (kind == "isolated") wrapper = {"/usr/bin/env", "VTL_CROSS_ORIGIN_ISOLATION=1"};
        run = std::make_unique<e2e::LauncherRun>(x, dir, page, wrapper);
      }
      const auto timing = driver.take_report("timing", 60s);
      double request = 0, response = 0, load = 0;
      if (!timing || std::sscanf(timing->c_str(), "%lf %lf %lf", &request, &response, &load) != 3) {
        std::fprintf(stderr, "round %d, %s: the page did not report its load\n", round + 1, kind.c_str());
        status = 1;
        break;
      }
      samples[kind].push_back(Sample{request - exec, response - exec, load - exec});
      std::printf("%-5s %-9s %10.1f %10.1f %10.1f\n", round == 0 ? "cold" : std::to_string(round + 1).c_str(),
                  kind.c_str(), request - exec, response - exec, load - exec);
      std::fflush(stdout);
      if (run) {
        driver.eval("return await vantorel.api.exit()", 10s);
        run->process().wait(10s);
      }
      while (driver.take_report("start", 0s) || driver.take_report("load", 0s)) {
      }
    }
  }
  bare_server.stop();
  serving.join();
  if (status != 0) return status;

  // The warm rounds: best and median of the load event, and the ratios.
  std::map<std::string, std::pair<double, double>> summary;
  for (const char* kind : kinds) {
    std::vector<double> load;
    for (std::size_t i = 1; i < samples[kind].size(); ++i) load.push_back(samples[kind][i].load);
    summary[kind] = {*std::min_element(load.begin(), load.end()), median(load)};
    std::printf("%-9s load event: best %7.1f ms, median %7.1f ms\n", kind, summary[kind].first,
                summary[kind].second);
  }
  for (const char* kind : {"launcher", "isolated"}) {
    std::printf("%-9s / bare: best %.2fx, median %.2fx\n", kind, summary[kind].first / summary["bare"].first,
                summary[kind].second / summary["bare"].second);
  }
  return 0;
}
