// How long an ordinary close takes, from outside, in a real window under Xvfb
// with openbox (the e2e harness):
//
//  - the window manager's close (as its close button or Alt+F4): the time
//    until the window is off the screen and until the process has ended. Two
//    pages: one without a flush hook, one whose flush hook saves a small
//    record.
//  - SIGTERM to the end of the process, the page loaded and no save on its
//    way, against the bare engine (vtl_bare_webview on the same page), which
//    quits on SIGTERM as a plain GTK program does; without a desktop's buses,
//    on a session manager's and logind's (python3-dbusmock on private buses),
//    on the same with a manager that answers a game that lets go late (as a
//    busy one does), and with a page that loads its record at its start. The
//    two in turn, in every round. Goal: at most 1.3 times the bare engine.
//
// With a second launcher given (an earlier build, say), the same runs with it
// and the ratios of the medians, this one to that one.
//
// Usage: vtl_close_bench [runs] [other launcher] [wm|sigterm|all]
//        (default 5 runs, all)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_site.h"
#include "bench/figures.h"
#include "content_server/server.h"
#include "tests/e2e/dbus_mock.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace vtl;
using namespace vtl::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// --- The window manager's close ---------------------------------------------------

struct Medians {
  double hidden = 0, ended = 0;
};

// `runs` closes of `program` (empty: this build's launcher) on `page`.
std::optional<Medians> measure(e2e::XSession& x, e2e::PageDriver& driver, const std::string& page,
                               const fs::path& program, int runs, const char* label) {
  test::TempDir root;
  if (!program.empty()) {
    fs::create_directories(root.path() / "app");
    fs::copy_file(program, root.path() / "app" / "vantorel");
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

int bench_wm_close(e2e::XSession& x, int runs, const fs::path& other) {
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
  std::printf("== close: the window manager's close (ms)\n");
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

// --- SIGTERM against the bare engine ------------------------------------------------

// The bare engine's environment, as the launcher's own minus its variables.
std::vector<std::string> bare_env(const e2e::XSession& x, const fs::path& root) {
  return {"DISPLAY=" + x.display(),
          "PATH=/usr/bin:/bin",
          "LANG=C.UTF-8",
          "HOME=" + (root / "home").string(),
          "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
          "NO_AT_BRIDGE=1"};
}

// A desktop's buses: a session bus with the session manager
// (org.gnome.SessionManager) and a system bus with logind, python3-dbusmock
// services both, which the launcher registers with and holds a delay of.
// `late_ms`: the manager answers the calls of a game that lets go
// (UnregisterClient, Uninhibit) that much late, as a busy one does.
class DesktopBuses {
 public:
  DesktopBuses(const fs::path& dir, int late_ms)
      : session_(dir, "session", {kManager, kManagerPath, kManager}),
        system_(dir, "system", {"--template", "logind"}) {
    const auto mock = [&](const std::string& method, const std::vector<std::string>& args) {
      return session_.call(kManager, kManagerPath, "org.freedesktop.DBus.Mock." + method, args);
    };
    if (!e2e::eventually([&] { return mock("GetCalls", {}).rfind("(", 0) == 0; }, 20s))
      throw std::runtime_error("no session manager");
    mock("AddMethod", {"'org.gnome.SessionManager'", "'RegisterClient'", "'ss'", "'o'",
                       std::string("\"ret = '") + kClient + "'\""});
    const std::string late =
        late_ms > 0 ? "'import time; time.sleep(" + std::to_string(late_ms / 1000.0) + ")'" : "''";
    mock("AddMethod", {"'org.gnome.SessionManager'", "'UnregisterClient'", "'o'", "''", late});
    mock("AddMethod", {"'org.gnome.SessionManager'", "'Inhibit'", "'susu'", "'u'", "'ret = 42'"});
    mock("AddMethod", {"'org.gnome.SessionManager'", "'Uninhibit'", "'u'", "''", late});
    mock("AddObject", {std::string("'") + kClient + "'", "'org.gnome.SessionManager.ClientPrivate'",
                       "@a{sv} {}", "[('EndSessionResponse', 'bs', '', '')]"});
    if (!e2e::eventually(
            [&] {
              return system_
                         .call("org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager.ListInhibitors")
                         .rfind("(", 0) == 0;
            },
            20s))
      throw std::runtime_error("no logind");
  }
  std::vector<std::string> env() const { return {session_.env(), system_.env()}; }

 private:
  static constexpr char kManager[] = "org.gnome.SessionManager";
  static constexpr char kManagerPath[] = "/org/gnome/SessionManager";
  static constexpr char kClient[] = "/org/gnome/SessionManager/Client1";
  e2e::MockService session_;
  e2e::MockService system_;
};

// Whether any process of process group `group` is left, from /proc.
bool group_alive(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = test::read_file(entry.path() / "stat");
    } catch (...) {
      continue;
    }
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    char state = 0;
    int parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
        state != 'Z')
      return true;
  }
  return false;
}

// A launcher under test: this build's, or another one.
struct Subject {
  std::string label;
  fs::path program;  // empty: this build's
};

struct Setting {
  bool desktop = false;  // on a desktop's buses
  int late_ms = 0;       // the session manager's lateness (DesktopBuses)
  bool loads = false;    // the page loads its record at its start, as a game does
};

int bench_sigterm(e2e::XSession& x, const std::vector<Subject>& subjects, int rounds,
                  const Setting& setting) {
  const bool desktop = setting.desktop, loads = setting.loads;
  test::TempDir root;
  e2e::PageDriver driver;
  const std::string page = driver.page(loads ? "if (window.vantorel) vantorel.api.load();" : "");
  for (const char* sub : {"home", "runtime"}) fs::create_directories(root.path() / "bare" / sub);
  fs::permissions(root.path() / "bare" / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  BareSite site(root.path() / "bare-site", page);
  std::unique_ptr<DesktopBuses> buses;
  std::vector<std::string> bus_env;
  if (desktop) {
    fs::create_directories(root.path() / "buses");
    buses = std::make_unique<DesktopBuses>(root.path() / "buses", setting.late_ms);
    bus_env = buses->env();
  }
  const std::string buses_said =
      !desktop               ? "no desktop buses"
      : setting.late_ms == 0 ? "on a desktop's buses (session manager, logind)"
                             : "on a desktop's buses, the session manager answering a game that lets go " +
                                   std::to_string(setting.late_ms) + " ms late";
  std::printf("== close: SIGTERM to the end of the process, no save on its way, %s, %s (ms)\n",
              buses_said.c_str(),
              loads ? "the page loaded its record at its start" : "the page never called the bridge");
  std::map<std::string, std::vector<double>> ended, gone;
  std::vector<std::string> labels{"bare"};
  for (const Subject& s : subjects) labels.push_back(s.label);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < labels.size(); ++k) {
      std::unique_ptr<test::Child> bare;
      std::unique_ptr<e2e::LauncherRun> run;
      if (k == 0) {
        std::vector<std::string> env = bare_env(x, root.path() / "bare");
        env.insert(env.end(), bus_env.begin(), bus_env.end());
        bare = std::make_unique<test::Child>(
            std::vector<std::string>{VTL_BARE_WEBVIEW_PATH, site.address,
                                     (root.path() / "bare" / "profile").string()},
            env, root.path() / "bare", root.path() / "bare.log");
      } else {
        const Subject& s = subjects[k - 1];
        const fs::path dir = root.path() / ("launcher" + std::to_string(k));
        if (!s.program.empty() && !fs::exists(dir / "app" / "vantorel")) {
          fs::create_directories(dir / "app");
          fs::copy_file(s.program, dir / "app" / "vantorel");
        }
        run = std::make_unique<e2e::LauncherRun>(x, dir, page, std::vector<std::string>{}, bus_env);
      }
      test::Child& child = bare ? *bare : run->process();
      if (!driver.take_report("load", 60s)) {
        std::fprintf(stderr, "%s: the page did not load\n", labels[k].c_str());
        return 1;
      }
      std::this_thread::sleep_for(500ms);  // settled
      const auto asked = Clock::now();
      ::kill(child.pid(), SIGTERM);
      // Finer than Child::wait's steps.
      while (child.running() && Clock::now() < asked + 30s) std::this_thread::sleep_for(500us);
      const double took = ms(Clock::now() - asked);
      const test::Ending ending = child.wait(0s);
      if (!ending.exited || ending.status != 0) {
        std::fprintf(stderr, "%s: did not end by itself with status 0 at SIGTERM\n", labels[k].c_str());
        return 1;
      }
      // The engine's processes (web, network) end after the program.
      e2e::eventually([&] { return !group_alive(child.pid()); }, 10s);
      const double all = ms(Clock::now() - asked);
      ended[labels[k]].push_back(took);
      gone[labels[k]].push_back(all);
      std::printf("  %-3d %-16s %7.1f  (its engine's processes gone: %7.1f)\n", round + 1, labels[k].c_str(),
                  took, all);
      std::fflush(stdout);
      while (driver.take_report("start", 0s)) {
      }
    }
  }
  const double bare = median(ended["bare"]);
  const double bare_gone = median(gone["bare"]);
  std::printf("bare engine: %.1f ms (its processes gone: %.1f ms)\n", bare, bare_gone);
  for (const Subject& s : subjects) {
    std::printf("%-16s %7.1f ms = %.2fx the bare engine (goal <= 1.3); its processes gone: %.1f ms = %.2fx\n",
                s.label.c_str(), median(ended[s.label]), ratio(median(ended[s.label]), bare),
                median(gone[s.label]), ratio(median(gone[s.label]), bare_gone));
  }
  if (subjects.size() > 1) {
    std::printf("ratio (this / other): %.2f\n",
                ratio(median(ended[subjects[0].label]), median(ended[subjects[1].label])));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path other = argc > 2 && argv[2][0] != '\0' ? fs::absolute(argv[2]) : fs::path();
  const std::string what = argc > 3 ? argv[3] : "all";
  if (what != "all" && what != "wm" && what != "sigterm") {
    std::fprintf(stderr, "usage: vtl_close_bench [runs] [other launcher] [wm|sigterm|all]\n");
    return 2;
  }
  e2e::XSession x(e2e::artifacts("close-bench"));
  int status = 0;
  if (what != "sigterm") status = bench_wm_close(x, runs, other);
  std::vector<Subject> subjects{{"this launcher", {}}};
  if (!other.empty()) subjects.push_back({"the other", other});
  const Setting settings[] = {{}, {.desktop = true}, {.desktop = true, .late_ms = 100}, {.loads = true}};
  for (const Setting& setting : settings) {
    if (status == 0 && what != "wm") status = bench_sigterm(x, subjects, runs, setting);
  }
  return status;
}
