// The end of the desktop session as the desktops really do it, with the real
// launcher in the real engine under Xvfb: the session manager's end-of-session
// query and its end, logind's shutdown and sleep (both python3-dbusmock, on
// private buses), the termination signals that logind sends to the launcher
// and to its whole process group, the X server gone, and a close that comes
// before the page has loaded. In each a save is on its way; the page's flush
// must land after it, the inhibitors must be taken and let go, and the
// process must end by itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "tests/e2e/dbus_mock.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "^Vantorel$";
constexpr char kClient[] = "/org/gnome/SessionManager/Client1";

// How many calls a mock's GetMethodCalls lists (each call's arguments, none
// of them empty here, open with "[<").
int count_calls(const std::string& calls) {
  int n = 0;
  for (std::size_t at = calls.find("[<"); at != std::string::npos; at = calls.find("[<", at + 1)) ++n;
  return n;
}

// The session manager (org.gnome.SessionManager, which GNOME and the desktops
// that took its interface run), and logind's manager, on buses of their own.
class Desktop {
 public:
  static constexpr char kManager[] = "org.gnome.SessionManager";
  static constexpr char kManagerPath[] = "/org/gnome/SessionManager";
  static constexpr char kLogind[] = "org.freedesktop.login1";
  static constexpr char kLogindPath[] = "/org/freedesktop/login1";

  explicit Desktop(const fs::path& dir)
      : session_(dir, "session", {kManager, kManagerPath, kManager}),
        system_(dir, "system", {"--template", "logind"}) {
    const auto mock = [&](const std::string& method, const std::vector<std::string>& args) {
      return session_.call(kManager, kManagerPath, "org.freedesktop.DBus.Mock." + method, args);
    };
    if (!eventually([&] { return mock("GetCalls", {}).rfind("(", 0) == 0; }, 20s))
      throw std::runtime_error("no session manager");
    mock("AddMethod", {"'org.gnome.SessionManager'", "'RegisterClient'", "'ss'", "'o'",
                       std::string("\"ret = '") + kClient + "'\""});
    mock("AddMethod", {"'org.gnome.SessionManager'", "'UnregisterClient'", "'o'", "''", "''"});
    mock("AddMethod", {"'org.gnome.SessionManager'", "'Inhibit'", "'susu'", "'u'", "'ret = 42'"});
    mock("AddMethod", {"'org.gnome.SessionManager'", "'Uninhibit'", "'u'", "''", "''"});
    mock("AddObject", {std::string("'") + kClient + "'", "'org.gnome.SessionManager.ClientPrivate'",
                       "@a{sv} {}", "[('EndSessionResponse', 'bs', '', '')]"});
    if (!eventually([&] { return logind_held().rfind("(", 0) == 0; }, 20s))
      throw std::runtime_error("no logind");
  }

  std::vector<std::string> env() const { return {session_.env(), system_.env()}; }
  void end_session_bus() { session_.end_bus(); }

  std::string manager_calls(const std::string& method) const {
    return session_.call(kManager, kManagerPath, "org.freedesktop.DBus.Mock.GetMethodCalls",
                         {"'" + method + "'"});
  }
  std::string client_calls(const std::string& method) const {
    return session_.call(kManager, kClient, "org.freedesktop.DBus.Mock.GetMethodCalls", {"'" + method + "'"});
  }
  void client_signal(const std::string& name, const std::string& signature, const std::string& args) const {
    session_.call(
        kManager, kClient, "org.freedesktop.DBus.Mock.EmitSignal",
        {"'org.gnome.SessionManager.ClientPrivate'", "'" + name + "'", "'" + signature + "'", args});
  }
  void logind_signal(const std::string& name, bool start) const {
    system_.call(
        kLogind, kLogindPath, "org.freedesktop.DBus.Mock.EmitSignal",
        {"'org.freedesktop.login1.Manager'", "'" + name + "'", "'b'", start ? "[<true>]" : "[<false>]"});
  }
  // logind's inhibitors now held.
  std::string logind_held() const {
    return system_.call(kLogind, kLogindPath, "org.freedesktop.login1.Manager.ListInhibitors");
  }
  // The game's delay of `what` ("shutdown" or "sleep"), held apart.
  bool delay_held(const std::string& what) const {
    return logind_held().find("('" + what + "', 'org.vantorel.Vantorel', 'Saving your progress', 'delay'") !=
           std::string::npos;
  }
  bool delays_held() const { return delay_held("shutdown") && delay_held("sleep"); }
  bool any_delay_held() const { return delay_held("shutdown") || delay_held("sleep"); }
  // logind refuses the next `times` delays of sleep, as while a sleep is
  // under way (OperationInProgress); any other is the template's own.
  void refuse_sleep_delays(int times) const {
    system_.call(kLogind, kLogindPath, "org.freedesktop.DBus.Mock.AddMethod",
                 {"'org.freedesktop.login1.Manager'", "'Inhibit'", "'ssss'", "'h'",
                  "'import dbusmock.templates.logind as t\n"
                  "self.refused = getattr(self, \"refused\", 0)\n"
                  "if \"sleep\" in args[0].split(\":\") and self.refused < " +
                      std::to_string(times) +
                      ":\n"
                      "    self.refused += 1\n"
                      "    raise dbus.exceptions.DBusException(\"busy\", "
                      "name=\"org.freedesktop.login1.OperationInProgress\")\n"
                      "ret = t.Inhibit(self, *args)'"});
  }
  // How many delays of sleep were asked for.
  int sleep_delays_asked() const {
    const std::string calls =
        system_.call(kLogind, kLogindPath, "org.freedesktop.DBus.Mock.GetMethodCalls", {"'Inhibit'"});
    int n = 0;
    for (auto at = calls.find("<'sleep'>"); at != std::string::npos; at = calls.find("<'sleep'>", at + 1))
      ++n;
    return n;
  }

 private:
  MockService session_;
  MockService system_;
};

// The processes of process group `group`, from /proc.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') found.push_back(std::stoi(id));
  }
  return found;
}

// A process that inherited the environment entry `mark` (the launcher and
// whatever it started): its name and the signals it keeps blocked.
struct Marked {
  pid_t pid;
  std::string name;
  unsigned long long blocked;
};
std::vector<Marked> marked_processes(const std::string& mark) {
  std::vector<Marked> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = test::read_file(entry.path() / "environ");
    if (("\0" + environment).find(std::string("\0") + mark + '\0') == std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    Marked m{std::stoi(id), "", 0};
    bool zombie = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) m.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      if (line.starts_with("SigBlk:")) m.blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    if (!zombie && !m.name.empty()) found.push_back(m);
  }
  return found;
}
constexpr unsigned long long kTerminationSignals =
    (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1));

std::string listed(const std::vector<Marked>& processes) {
  std::ostringstream out;
  for (const Marked& m : processes)
    out << m.pid << " " << m.name << " SigBlk " << std::hex << m.blocked << "\n";
  return out.str();
}

// Whether the save file holds the flush's record, after the big save (its blob kept).
::testing::AssertionResult flush_landed(const fs::path& save_file, std::size_t blob) {
  const auto saved = json::parse(test::read_file(save_file));
  if (!saved) return ::testing::AssertionFailure() << "no readable save file";
  const json::Value* max = json::member(*saved, "max");
  const json::Value* game = json::member(*saved, "gameData");
  const json::Value* flushed = game ? json::member(*game, "flushed") : nullptr;
  if (!max || *max != json::Value(11) || !flushed || !flushed->is_string() || flushed->as_string() != "yes")
    return ::testing::AssertionFailure() << "the flush's record is not in the save file";
  if (blob > 0) {
    const json::Value* b = json::member(*game, "blob");
    if (!b || !b->is_string() || b->as_string().size() != blob)
      return ::testing::AssertionFailure() << "the big save before the flush is not in the save file";
  }
  return ::testing::AssertionSuccess();
}

constexpr std::size_t kBlob = 5u << 20;
constexpr char kFlush[] =
    "window.__flushNow = () => { vantorel.api.save_game_data("
    "{max: 11, gameData: {vtl_prog_v2: '11', flushed: 'yes'}}); };";
// A flush still at work for longer than the quiet second, sending nothing.
constexpr char kSlowFlush[] =
    "window.__flushNow = () => new Promise(done => setTimeout(done, 3000)).then(() => "
    "vantorel.api.save_game_data({max: 11, gameData: {vtl_prog_v2: '11', flushed: 'yes'}}));";

class Session : public testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure())
      std::cerr << "--- launcher output ---\n" << test::read_file(dir_.path() / "launcher.log") << "---\n";
    run_.reset();
  }

  fs::path save_file() const { return dir_.path() / "saves" / "Vantorel" / "GameData.json"; }

  // Starts the game on the driver's page in `x`, with the desktop's buses.
  void start(const XSession& x, const Desktop& desktop, const char* flush = kFlush) {
    fs::remove_all(dir_.path() / "saves");
    run_ = std::make_unique<LauncherRun>(x, dir_.path(), driver_.page(flush), std::vector<std::string>{},
                                         desktop.env());
  }
  bool loaded() { return driver_.take_report("load", 30s).has_value(); }
  // A big save on its way: started, and given a moment to be under way.
  void save_in_flight() {
    EXPECT_EQ(
        driver_.eval("vantorel.api.save_game_data({max: 10, gameData: {vtl_prog_v2: '10', blob: 'x'.repeat(" +
                     std::to_string(kBlob) + ")}}); return 'started'"),
        "ok:started");
    std::this_thread::sleep_for(300ms);
  }
  // The process ends by itself with status 0, and none of its engine's
  // processes outlives it.
  void ends_well(std::chrono::milliseconds within = 45s) {
    const pid_t group = run_->process().pid();
    const test::Ending ending = run_->process().wait(within);
    EXPECT_TRUE(ending.exited) << "did not end by itself";
    EXPECT_EQ(ending.status, 0);
    EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }, 10s))
        << "an engine process outlived the launcher: " << [&] {
             std::string names;
             for (const pid_t member : group_members(group))
               names += test::read_file(fs::path("/proc") / std::to_string(member) / "comm");
             return names;
           }();
  }

  test::TempDir dir_;
  test::TempDir bus_dir_;
  PageDriver driver_;
  std::unique_ptr<LauncherRun> run_;
};

// Every way the desktop ends the session while a big save is on its way.
TEST_F(Session, TheFlushLandsAfterTheSaveOnItsWayHoweverTheSessionEnds) {
  enum class End { query_end, shutdown, sleep, signals, group_signals, display_lost, bus_gone, early_signal };
  struct Case {
    const char* name;
    End end;
    const char* flush = kFlush;
  };
  const Case cases[] = {
      {"the session manager's end-of-session query, then its end", End::query_end},
      {"logind's PrepareForShutdown, then SIGTERM and SIGHUP to the group", End::shutdown},
      {"logind's PrepareForSleep, the wake, then the player's quit", End::sleep},
      {"SIGTERM then SIGHUP to the launcher", End::signals},
      {"SIGTERM then SIGHUP, the flush a Promise that saves after 3 s", End::signals, kSlowFlush},
      {"SIGTERM then SIGHUP to the launcher's process group", End::group_signals},
      {"the X server gone", End::display_lost},
      {"the session bus gone", End::bus_gone},
      {"SIGTERM right after the start", End::early_signal},
  };
  Desktop shared_desktop(bus_dir_.path());
  XSession shared_x(artifacts("session-x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<XSession> own_x;
    if (c.end == End::display_lost) own_x = std::make_unique<XSession>(artifacts("session-x-lost"));
    const XSession& x = own_x ? *own_x : shared_x;
    // A case that ends the session bus has buses of its own.
    std::unique_ptr<test::TempDir> own_bus_dir;
    std::unique_ptr<Desktop> own_desktop;
    if (c.end == End::bus_gone) {
      own_bus_dir = std::make_unique<test::TempDir>();
      own_desktop = std::make_unique<Desktop>(own_bus_dir->path());
    }
    Desktop& desktop = own_desktop ? *own_desktop : shared_desktop;
    const int registered = count_calls(desktop.manager_calls("RegisterClient"));
    start(x, desktop, c.flush);
    const pid_t pid = run_->process().pid();

    if (c.end == End::early_signal) {
      // As soon as the launcher runs (its save folder is there), long before
      // its page has loaded.
      ASSERT_TRUE(eventually([&] { return fs::exists(save_file().parent_path()); }, 10s));
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      ASSERT_EQ(kill(pid, SIGHUP), 0);
      ends_well();
      EXPECT_TRUE(flush_landed(save_file(), 0)) << "the page that loaded during the close was not flushed";
      continue;
    }

    ASSERT_TRUE(loaded()) << "the page did not load";
    ASSERT_TRUE(x.wait_window(kTitle, 10s));
    ASSERT_TRUE(eventually([&] { return desktop.delays_held(); }, 10s)) << "no delays of shutdown and sleep";
    ASSERT_TRUE(
        eventually([&] { return count_calls(desktop.manager_calls("RegisterClient")) > registered; }, 10s))
        << "not registered with the session manager";
    const int uninhibits = count_calls(desktop.manager_calls("Uninhibit"));
    const int unregisters = count_calls(desktop.manager_calls("UnregisterClient"));
    const int responses = count_calls(desktop.client_calls("EndSessionResponse"));
    // The display case: a save handed over that waits for the save lock,
    // which another program holds until the display has gone.
    int lock = -1;
    if (c.end == End::display_lost) {
      lock = open((save_file().parent_path() / "GameData.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
      EXPECT_EQ(driver_.eval("vantorel.api.save_game_data({max: 10, gameData: {vtl_prog_v2: '10', handed: "
                             "'over'}}); return 'started'"),
                "ok:started");
      std::this_thread::sleep_for(1s);
    } else {
      save_in_flight();
    }

    switch (c.end) {
      case End::query_end: {
        desktop.client_signal("QueryEndSession", "u", "[<uint32 0>]");
        // The log-out is held with the reason, and let go once the saves are
        // written; the game goes on meanwhile.
        EXPECT_TRUE(eventually(
            [&] { return count_calls(desktop.client_calls("EndSessionResponse")) > responses; }, 10s));
        const std::string inhibit = desktop.manager_calls("Inhibit");
        EXPECT_NE(inhibit.find("Saving your progress"), std::string::npos) << inhibit;
        ASSERT_TRUE(
            eventually([&] { return count_calls(desktop.manager_calls("Uninhibit")) > uninhibits; }, 40s))
            << "the log-out was never let go";
        EXPECT_TRUE(flush_landed(save_file(), kBlob))
            << "the log-out was let go before the saves were written";
        EXPECT_TRUE(run_->process().running()) << "the query alone ended the game";
        desktop.client_signal("EndSession", "u", "[<uint32 0>]");
        ends_well();
        EXPECT_GT(count_calls(desktop.client_calls("EndSessionResponse")), responses + 1)
            << "no answer to the end of the session";
        break;
      }
      case End::shutdown:
      case End::sleep: {
        const std::string what = c.end == End::shutdown ? "shutdown" : "sleep";
        desktop.logind_signal(c.end == End::shutdown ? "PrepareForShutdown" : "PrepareForSleep", true);
        ASSERT_TRUE(eventually([&] { return !desktop.delay_held(what); }, 40s))
            << "the delay was never let go";
        EXPECT_TRUE(flush_landed(save_file(), kBlob)) << "the delay was let go before the saves were written";
        EXPECT_TRUE(desktop.delay_held(c.end == End::shutdown ? "sleep" : "shutdown"))
            << "the other delay went too";
        EXPECT_TRUE(run_->process().running());
        if (c.end == End::shutdown) {
          ASSERT_EQ(kill(-pid, SIGTERM), 0);
          ASSERT_EQ(kill(-pid, SIGHUP), 0);
        } else {
          desktop.logind_signal("PrepareForSleep", false);
          EXPECT_TRUE(eventually([&] { return desktop.delay_held("sleep"); }, 10s))
              << "the delay was not taken again";
          EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
        }
        ends_well();
        break;
      }
      case End::signals:
      case End::group_signals: {
        const pid_t target = c.end == End::signals ? pid : -pid;
        ASSERT_EQ(kill(target, SIGTERM), 0);
        ASSERT_EQ(kill(target, SIGHUP), 0);
        ends_well();
        EXPECT_TRUE(flush_landed(save_file(), kBlob));
        // Told without waiting for the manager's answer, and still heard.
        EXPECT_TRUE(eventually(
            [&] { return count_calls(desktop.manager_calls("UnregisterClient")) > unregisters; }, 10s))
            << "the session manager never heard that the game is done";
        break;
      }
      case End::display_lost: {
        own_x->end_server();
        std::this_thread::sleep_for(1s);
        close(lock);  // the save's turn
        ends_well();
        // The page is gone with its display: the save it handed over lands.
        const auto saved = json::parse(test::read_file(save_file()));
        EXPECT_TRUE(saved && *json::member(*saved, "max") == json::Value(10))
            << "the handed-over save is lost";
        break;
      }
      case End::bus_gone: {
        // Under dbus-run-session the bus's end is the only sign of the
        // session's: the game closes as the player's close does.
        desktop.end_session_bus();
        ends_well();
        EXPECT_TRUE(flush_landed(save_file(), kBlob));
        break;
      }
      case End::early_signal:
        break;
    }
    EXPECT_FALSE(desktop.any_delay_held()) << "a delay outlived the game";
  }
}

// logind refuses a delay while a sleep is under way (here the next two of
// sleep): the delay of shutdown is held meanwhile, and the refused one is
// asked for again until it is held.
TEST_F(Session, ARefusedDelayIsAskedForAgain) {
  Desktop desktop(bus_dir_.path());
  desktop.refuse_sleep_delays(2);
  XSession x(artifacts("session-x-refused"));
  start(x, desktop);
  ASSERT_TRUE(loaded()) << "the page did not load";
  EXPECT_TRUE(eventually([&] { return desktop.delay_held("shutdown"); }, 10s)) << desktop.logind_held();
  EXPECT_TRUE(eventually([&] { return desktop.delay_held("sleep"); }, 30s))
      << "the refused delay was not asked for again: " << desktop.logind_held();
  EXPECT_EQ(desktop.sleep_delays_asked(), 3);
  EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
  ends_well();
  EXPECT_FALSE(desktop.any_delay_held()) << "a delay outlived the game";
}

// Only the engine's processes keep the termination signals blocked: without
// a session bus, the accessibility bridge has one started through
// dbus-launch (and through it the accessibility bus), which outlives the
// game, as it should, but must end at the session's SIGTERM.
TEST_F(Session, NothingTheGameStartedOutlivesItWithTheSignalsBlocked) {
  XSession x(artifacts("session-x-spawn"));
  const std::string mark = "VTL_E2E_MARK=" + std::to_string(getpid()) + "-" + dir_.path().filename().string();
  run_ = std::make_unique<LauncherRun>(x, dir_.path(), driver_.page(), std::vector<std::string>{},
                                       std::vector<std::string>{mark, "NO_AT_BRIDGE=0"});
  const pid_t launcher = run_->process().pid();
  ASSERT_TRUE(loaded()) << "the page did not load";
  const auto started = [&] {
    std::vector<Marked> others;
    for (const Marked& m : marked_processes(mark))
      if (m.pid != launcher) others.push_back(m);
    return others;
  };
  const auto is_engine = [](const Marked& m) { return m.name.starts_with("WebKit"); };
  ASSERT_TRUE(eventually(
      [&] {
        const auto others = started();
        return std::any_of(others.begin(), others.end(), is_engine) &&
               std::any_of(others.begin(), others.end(),
                           [](const Marked& m) { return m.name == "dbus-daemon"; });
      },
      20s))
      << "no engine process or no session bus started:\n"
      << listed(started());
  for (const Marked& m : started()) {
    SCOPED_TRACE(std::to_string(m.pid) + " " + m.name);
    EXPECT_EQ(m.blocked & kTerminationSignals, is_engine(m) ? kTerminationSignals : 0);
  }

  EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
  const test::Ending ending = run_->process().wait(30s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  // The engine's processes end with the game; what stays (the buses) ends at
  // the session's SIGTERM.
  EXPECT_TRUE(eventually(
      [&] {
        const auto others = started();
        return std::none_of(others.begin(), others.end(), is_engine);
      },
      10s))
      << listed(started());
  const std::vector<Marked> left = started();
  EXPECT_EQ(listed(left).find(" SigBlk 4003"), std::string::npos) << listed(left);
  for (const Marked& m : left) kill(m.pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return started().empty(); }, 10s)) << "ignored SIGTERM:\n"
                                                                  << listed(started());
  for (const Marked& m : started()) kill(m.pid, SIGKILL);
}

// GNOME's own session manager, gnome-session 43 (its built-in start-up, no
// systemd user units), on an X display with a private session bus, and the
// real systemd-logind on a private system bus; python3-dbusmock stands in
// only for systemd1, which logind asks for units and the power-off. Its
// debug log says what it heard, in order.
class GnomeSession {
 public:
  explicit GnomeSession(const fs::path& dir, const XSession& x)
      : system_(dir, "system",
                {"--system", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                 "org.freedesktop.systemd1.Manager"}),
        session_(dir, "session", {}),
        log_(dir / "gnome-session.log"),
        home_(dir / "home") {
    logind_ = std::make_unique<test::Child>(std::vector<std::string>{"/lib/systemd/systemd-logind"},
                                            std::vector<std::string>{"PATH=/usr/bin:/bin", system_.env()},
                                            "/", dir / "logind.log");
    if (!eventually([&] { return logind_held().rfind("(", 0) == 0; }, 20s))
      throw std::runtime_error("no logind");
    // A session of no components but the game, and no autostart programs.
    test::write_file(dir / "data" / "gnome-session" / "sessions" / "vtl.session",
                     "[GNOME Session]\nName=vtl\nRequiredComponents=\n");
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
    manager_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/libexec/gnome-session-binary", "--builtin", "--session=vtl",
                                 "--debug"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                 "DISPLAY=" + x.display(),
                                 "XDG_DATA_DIRS=" + (dir / "data").string() + ":/usr/share",
                                 "XDG_CONFIG_DIRS=" + (dir / "config").string(), "XDG_CURRENT_DESKTOP=GNOME",
                                 session_.env(), system_.env()},
        "/", log_);
    if (!eventually([&] { return log().find("starting phase RUNNING") != std::string::npos; }, 30s))
      throw std::runtime_error("gnome-session did not start");
  }

  // The launcher's environment: both buses, and the manager's XSMP address,
  // which gnome-session also serves.
  std::vector<std::string> env() const {
    std::vector<std::string> env{session_.env(), system_.env()};
    const std::string text = log();
    const auto at = text.find("SESSION_MANAGER=");
    if (at != std::string::npos) env.push_back(text.substr(at, text.find('\n', at) - at));
    env.push_back("ICEAUTHORITY=" + (home_ / ".ICEauthority").string());
    return env;
  }
  std::string log() const { return test::read_file(log_); }
  std::string logind_held() const {
    return system_.call("org.freedesktop.login1", "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager.ListInhibitors");
  }
  // gnome-session-quit, as the player's log-out without a prompt.
  void log_out() const {
    test::capture("env DBUS_SESSION_BUS_ADDRESS=" + shell_quote(session_.address()) +
                  " /usr/bin/gnome-session-quit --logout --no-prompt 2>&1");
  }
  test::Child& manager() { return *manager_; }

 private:
  MockService system_;
  MockService session_;
  fs::path log_;
  fs::path home_;
  std::unique_ptr<test::Child> logind_;
  std::unique_ptr<test::Child> manager_;
};

// Where `line` first appears in `text` from `from` on (npos when not).
std::size_t line_at(const std::string& text, const std::string& line, std::size_t from = 0) {
  return text.find(line, from);
}

// GNOME's log-out with a save on its way: the game answers the query at
// once, holds the log-out while its saves are written, and after the end of
// the session lets go of nothing (its "Playing" inhibitor included, whose
// removal would end the manager's wait) until its answer has gone, once the
// last save is on disk.
TEST_F(Session, GnomeSessionsLogOutWaitsForTheSaves) {
  struct Case {
    const char* name;
    const char* flush;
  };
  const Case cases[] = {
      {"a flush that saves at once", kFlush},
      {"a flush Promise that saves after 3 s", kSlowFlush},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession x(artifacts("session-gnome-x"));
    test::TempDir desktop_dir;
    GnomeSession gnome(desktop_dir.path(), x);
    fs::remove_all(dir_.path() / "saves");
    run_ = std::make_unique<LauncherRun>(x, dir_.path(), driver_.page(c.flush), std::vector<std::string>{},
                                         gnome.env());
    ASSERT_TRUE(loaded()) << "the page did not load";
    ASSERT_TRUE(eventually([&] { return gnome.log().find("reason=Playing") != std::string::npos; }, 10s))
        << "not registered, or no idle inhibitor";
    // One client to one manager: gnome-session also speaks XSMP, which the
    // game could reach.
    EXPECT_EQ(gnome.log().find("GsmXSMPClient"), std::string::npos) << "an XSMP client as well";
    ASSERT_TRUE(eventually(
        [&] { return gnome.logind_held().find("Saving your progress") != std::string::npos; }, 10s))
        << "no delay of shutdown and sleep: " << gnome.logind_held();
    save_in_flight();
    const std::size_t before = gnome.log().size();
    gnome.log_out();
    ends_well();
    EXPECT_TRUE(flush_landed(save_file(), kBlob));
    EXPECT_TRUE(gnome.manager().wait(20s).exited) << "gnome-session did not end";

    const std::string log = gnome.log().substr(before);
    EXPECT_EQ(log.find("failed to reply before timeout"), std::string::npos) << "the query was answered late";
    // The query's answer, then the log-out held until the saves were written.
    const std::size_t query = line_at(log, "starting phase QUERY_END_SESSION");
    const std::size_t answered = line_at(log, "got EndSessionResponse", query);
    const std::size_t saving = line_at(log, "reason=Saving your progress", query);
    const std::size_t saved = line_at(log, "reason 'Saving your progress'", query);
    const std::size_t end = line_at(log, "starting phase END_SESSION", query);
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(saving, answered) << "the log-out was not held before the answer";
    EXPECT_LT(answered, saved);
    EXPECT_LT(saved, end) << "the session's end came before the query's saves";
    // The end's answer, before anything is let go of; the manager's wait
    // ends with it.
    const std::size_t end_answer = line_at(log, "got EndSessionResponse", end);
    const std::size_t playing = line_at(log, "reason 'Playing'", end);
    const std::size_t over = line_at(log, "ending phase END_SESSION", end);
    EXPECT_NE(end_answer, std::string::npos) << "no answer to the end of the session";
    EXPECT_LT(end_answer, playing) << "the idle inhibitor went before the answer";
    EXPECT_LT(end_answer, over) << "the manager stopped waiting before the answer";
    EXPECT_EQ(gnome.logind_held().find("Saving your progress"), std::string::npos)
        << "the delay outlived the game";
    if (HasFailure()) std::cerr << "--- gnome-session ---\n" << log << "---\n";
    run_.reset();
  }
}

// The value of `name` in the environment that process `pid` started with.
std::string environment_value(pid_t pid, const std::string& name) {
  const std::string text = test::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  const std::string key = name + "=";
  for (std::size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) {
    if (text.compare(at, key.size(), key) == 0)
      return text.substr(at + key.size(), text.find('\0', at) - at - key.size());
    if (text.find('\0', at) == std::string::npos) break;
  }
  return {};
}

// A desktop's own processes, marked in their environment; whatever of them is
// still there at the end is ended by its process id.
class MarkedDesktop {
 public:
  explicit MarkedDesktop(const fs::path& dir) : mark_("VTL_E2E_DESKTOP=" + dir.filename().string()) {}
  ~MarkedDesktop() {
    for (const Marked& m : marked_processes(mark_)) kill(m.pid, SIGKILL);
  }
  const std::string& mark() const { return mark_; }
  // The first of them whose environment has `name`, and its value.
  std::string found(const std::string& name) const {
    for (const Marked& m : marked_processes(mark_)) {
      std::string value = environment_value(m.pid, name);
      if (!value.empty()) return value;
    }
    return {};
  }
  bool runs(const std::string& name) const {
    const auto all = marked_processes(mark_);
    return std::any_of(all.begin(), all.end(), [&](const Marked& m) { return m.name == name; });
  }

 private:
  std::string mark_;
};

// Xfce's session manager, xfce4-session 4.18, which speaks XSMP only, with its
// window manager xfwm4 (its one client in a session of its own) and its
// settings, xfconfd, which its session bus starts, on an X display of the
// test's own; nothing of the desktop's autostart list.
class XsmpDesktop : public MarkedDesktop {
 public:
  using MarkedDesktop::MarkedDesktop;
  virtual ~XsmpDesktop() = default;
  // What the game needs to reach the manager (its address, its ICE
  // authority, the session bus where there is one).
  virtual std::vector<std::string> env() const = 0;
  // The player's log-out, by the manager's own means.
  virtual void log_out() const = 0;
  virtual test::Child& manager() = 0;
};

class XfceSession : public XsmpDesktop {
 public:
  XfceSession(const fs::path& dir, const XSession& x) : XsmpDesktop(dir), dir_(dir), display_(x.display()) {
    const fs::path home = dir / "home";
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    test::write_file(home / ".config/xfce4/xfconf/xfce-perchannel-xml/xfce4-session.xml",
                     R"(<?xml version="1.0"?>
<channel name="xfce4-session" version="1.0">
  <property name="general" type="empty">
    <property name="FailsafeSessionName" type="string" value="Failsafe"/>
    <property name="SaveOnExit" type="bool" value="false"/>
  </property>
  <property name="startup" type="empty">
    <property name="ssh-agent" type="empty"><property name="enabled" type="bool" value="false"/></property>
    <property name="gpg-agent" type="empty"><property name="enabled" type="bool" value="false"/></property>
  </property>
  <property name="sessions" type="empty"><property name="Failsafe" type="empty">
    <property name="IsFailsafe" type="bool" value="true"/>
    <property name="Count" type="int" value="1"/>
    <property name="Client0_Command" type="array"><value type="string" value="xfwm4"/></property>
    <property name="Client0_Priority" type="int" value="15"/>
    <property name="Client0_PerScreen" type="bool" value="false"/>
  </property></property>
</channel>
)");
    for (const auto& entry : fs::directory_iterator("/etc/xdg/autostart"))
      test::write_file(home / ".config/autostart" / entry.path().filename(),
                       "[Desktop Entry]\nHidden=true\n");
    const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                       "XDG_RUNTIME_DIR=" + runtime.string(), "DISPLAY=" + display_, mark()};
    const fs::path socket = dir / "session_bus";
    bus_address_ = "unix:path=" + socket.string();
    test::write_file(dir / "session_bus.conf",
                     "<busconfig><type>session</type><listen>" + bus_address_ +
                         "</listen><servicedir>/usr/share/dbus-1/services</servicedir><policy "
                         "context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
                         "eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy>"
                         "</busconfig>");
    bus_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon",
                                 "--config-file=" + (dir / "session_bus.conf").string(), "--nofork",
                                 "--nopidfile"},
        env, "/", dir / "session_bus.log");
    if (!eventually([&] { return fs::exists(socket); }, 10s)) throw std::runtime_error("no session bus");
    std::vector<std::string> manager_env = env;
    manager_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    manager_ = std::make_unique<test::Child>(std::vector<std::string>{"/usr/bin/xfce4-session"}, manager_env,
                                             "/", dir / "xfce4-session.log");
    if (!eventually([&] { return runs("xfwm4") && !found("SESSION_MANAGER").empty(); }, 30s))
      throw std::runtime_error("xfce4-session did not start its window manager:\n" +
                               test::read_file(dir / "xfce4-session.log"));
  }

  // The ICE authority is in the session's runtime folder.
  std::vector<std::string> env() const override {
    return {"DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "SESSION_MANAGER=" + found("SESSION_MANAGER"),
            "ICEAUTHORITY=" + (dir_ / "runtime" / "ICEauthority").string()};
  }
  // Without the session saved for the next log-in.
  void log_out() const override {
    test::capture("env DISPLAY=" + display_ + " DBUS_SESSION_BUS_ADDRESS=" + shell_quote(bus_address_) +
                  " /usr/bin/xfce4-session-logout --logout --fast 2>&1");
  }
  test::Child& manager() override { return *manager_; }

 private:
  fs::path dir_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<test::Child> bus_;
  std::unique_ptr<test::Child> manager_;
};

// xsm, X.Org's sample session manager (x11-session-utils), with one
// program of its own that is no XSMP client (so that its session has
// something to start), on an X display without a window manager, and a
// session bus of its own, as dbus-launch gives an X session. Its
// log-out is its Shutdown button, with a checkpoint of the session under a
// name: the player's clicks, with xdotool, where its Athena widgets are.
class XsmSession : public XsmpDesktop {
 public:
  XsmSession(const fs::path& dir, const XSession& x)
      : XsmpDesktop(dir), x_(x), home_(dir / "home"), bus_(dir, "session", {}) {
    test::write_file(home_ / ".xsmstartup", "sleep 100000\n");
    manager_ =
        std::make_unique<test::Child>(std::vector<std::string>{"/usr/bin/xsm"},
                                      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_.string(),
                                                               "DISPLAY=" + x.display(), mark()},
                                      "/", dir / "xsm.log");
    if (!eventually([&] { return !found("SESSION_MANAGER").empty() && !window("--name '^xsm: '").empty(); },
                    30s))
      throw std::runtime_error("xsm did not start:\n" + test::read_file(dir / "xsm.log"));
  }

  std::vector<std::string> env() const override {
    return {"SESSION_MANAGER=" + found("SESSION_MANAGER"),
            "ICEAUTHORITY=" + (home_ / ".ICEauthority").string(), bus_.env()};
  }
  // Shutdown, With Checkpoint (its menu), a session name, and the dialog's
  // Shutdown.
  void log_out() const override {
    const std::string main = window("--name '^xsm: '");
    x_.x("xdotool windowraise " + main + " mousemove --window " + main +
         " 137 36 mousedown 1 sleep 0.3 mousemove --window " + main + " 150 56 sleep 0.3 mouseup 1");
    std::string dialog;
    eventually([&] { return !(dialog = window("--classname savePopup")).empty(); }, 10s);
    x_.x("xdotool windowraise " + dialog + " mousemove --window " + dialog + " 164 14 click 1 type vtl");
    x_.x("xdotool mousemove --window " + dialog + " 36 109 click 1");
  }
  test::Child& manager() override { return *manager_; }

 private:
  std::string window(const std::string& search) const {
    const std::string id = x_.x("xdotool search --onlyvisible " + search);
    return id.substr(0, id.find('\n'));
  }

  const XSession& x_;
  fs::path home_;
  MockService bus_;
  std::unique_ptr<test::Child> manager_;
};

// The game's window's leader, as the X session manager sees it: its client
// id and its command.
std::string leader_of(const XSession& x, const std::string& window) {
  const std::string leader = x.x("xprop -id " + window + " WM_CLIENT_LEADER");
  const auto at = leader.rfind(' ');
  if (at == std::string::npos) return {};
  return x.x("xprop -id " + leader.substr(at + 1, leader.find('\n', at) - at - 1) +
             " SM_CLIENT_ID WM_COMMAND");
}

// An XSMP session manager's log-out with a save on its way: the game is its
// client (the window names it), saves when asked to (its saves written
// before it answers), closes when told to die, and ends by itself.
TEST_F(Session, AnXsmpManagersLogOutSavesTheGame) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<XsmpDesktop>(const fs::path&, const XSession&)> start;
  };
  const Case cases[] = {
      {"xfce4-session, xfce4-session-logout --logout --fast",
       [](const fs::path& dir, const XSession& x) { return std::make_unique<XfceSession>(dir, x); }},
      {"xsm, Shutdown with a checkpoint",
       [](const fs::path& dir, const XSession& x) { return std::make_unique<XsmSession>(dir, x); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSession x(artifacts("session-xsmp-x"), XSession::Options{{}, XSession::Wm::none});
    test::TempDir desktop_dir;
    const std::unique_ptr<XsmpDesktop> desktop = c.start(desktop_dir.path(), x);
    fs::remove_all(dir_.path() / "saves");
    run_ = std::make_unique<LauncherRun>(x, dir_.path(), driver_.page(kFlush), std::vector<std::string>{},
                                         desktop->env());
    ASSERT_TRUE(loaded()) << "the page did not load";
    const auto window = x.wait_window(kTitle, 10s);
    ASSERT_TRUE(window);
    const std::string leader = leader_of(x, *window);
    EXPECT_NE(leader.find("SM_CLIENT_ID(STRING) = \""), std::string::npos)
        << "not the manager's client: " << leader;
    EXPECT_NE(leader.find("WM_COMMAND(STRING) = { \"" + (dir_.path() / "app" / "vantorel").string() + "\" }"),
              std::string::npos)
        << leader;
    save_in_flight();
    desktop->log_out();
    ends_well();
    EXPECT_TRUE(flush_landed(save_file(), kBlob));
    EXPECT_TRUE(desktop->manager().wait(20s).exited) << "the session manager did not end";
    run_.reset();
  }
}

}  // namespace
}  // namespace vtl::e2e
