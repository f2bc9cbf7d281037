// Start-up time of the launcher, from outside: a real window under Xvfb with
// openbox, and a game page that reports its navigation timing. For each run it
// prints the time from exec to the page's request for /game.html, to the end
// of that response, and to the page's load event; then the medians. The first
// run starts with no browser profile (cold); the others reuse it (warm).
//
// Usage: vtl_startup_bench [runs]   (default 7)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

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
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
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

  std::vector<Sample> samples;
  std::printf("run      request   response       load   (ms from exec)\n");
  for (int i = 0; i < runs; ++i) {
    const double exec = epoch_ms();
    e2e::LauncherRun run(x, root.path(), page);
    const auto timing = driver.take_report("timing", 60s);
    if (!timing) {
      std::fprintf(stderr, "run %d: the page did not report its load\n", i + 1);
      return 1;
    }
    double request, response, load;
    if (std::sscanf(timing->c_str(), "%lf %lf %lf", &request, &response, &load) != 3) return 1;
    samples.push_back(Sample{request - exec, response - exec, load - exec});
    std::printf("%-5s %10.1f %10.1f %10.1f\n", i == 0 ? "cold" : std::to_string(i + 1).c_str(),
                request - exec, response - exec, load - exec);
    driver.eval("return await vantorel.api.exit()", 10s);
    run.process().wait(10s);
    while (driver.take_report("start", 0s) || driver.take_report("load", 0s)) {
    }
  }
  if (samples.size() > 1) {
    std::vector<double> request, response, load;
    for (std::size_t i = 1; i < samples.size(); ++i) {
      request.push_back(samples[i].request);
      response.push_back(samples[i].response);
      load.push_back(samples[i].load);
    }
    std::printf("warm median %6.1f %10.1f %10.1f\n", median(request), median(response), median(load));
  }
  return 0;
}
