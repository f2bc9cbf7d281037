// One running copy per save folder, and an origin that stays, in the real
// engine under Xvfb with openbox: a second start brings the running window
// forward and ends; the page's storage follows the remembered port, which a
// port held by another program for one start does not move.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "^Vantorel$";

// The page counts its starts in localStorage, which the engine keeps per
// origin: a count that goes on means the same origin and the same storage.
constexpr char kCountStarts[] =
    "const starts = Number(localStorage.getItem('starts') || 0) + 1;"
    "localStorage.setItem('starts', String(starts)); report('starts', starts);";

// Whether process `pid` has a file named `name` open.
bool holds(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(fd.path(), error).filename() == name) return true;
  }
  return false;
}

class SingleCopy : public OnXSession<> {
 protected:
  // The game's first start finds this port remembered.
  void SetUp() override {
    const std::uint16_t port = quiet_port();
    ASSERT_NE(port, 0);
    test::write_file(port_file(), std::to_string(port) + "\n");
  }

  fs::path port_file() const {
    return dir_.path() / "saves" / "Vantorel" / "webview_profile" / "server_port";
  }

  // Starts the game and waits for its page and its window; the page's count
  // of its starts.
  std::string start_game() {
    run_.reset();
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(kCountStarts));
    EXPECT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
    window_ = display_->wait_window(kTitle, 10s).value_or("");
    EXPECT_NE(window_, "") << "no window";
    return driver_.take_report("starts", 10s).value_or("(no count)");
  }

  std::string port() { return driver_.eval("return location.port"); }

  void quit() {
    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    const test::Ending ending = run_->process().wait(15s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
  }

  std::string active_window() const {
    std::string active = display_->x("xdotool getactivewindow");
    while (!active.empty() && (active.back() == '\n' || active.back() == ' ')) active.pop_back();
    return active;
  }

  bool minimised(const std::string& window) const {
    return display_->x("xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") !=
           std::string::npos;
  }

  std::string window_;
};

TEST_F(SingleCopy, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  struct Case {
    const char* name;
    bool minimise;  // else another program's window goes in front of the game
  };
  const Case cases[] = {{"behind another window", false}, {"minimised", true}};
  int starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(start_game(), std::to_string(++starts));
    const std::string remembered = test::read_file(port_file());
    const std::string game = window_;

    std::unique_ptr<test::Child> other;
    if (c.minimise) {
      display_->x("xdotool windowminimize " + game);
      ASSERT_TRUE(eventually([&] { return minimised(game); }, 5s));
    } else {
      other =
          std::make_unique<test::Child>(std::vector<std::string>{"/usr/bin/xmessage", "-center", "in front"},
                                        std::vector<std::string>{"DISPLAY=" + display_->display()}, "/");
      ASSERT_TRUE(display_->wait_window("^xmessage$", 10s));
      ASSERT_TRUE(eventually([&] { return active_window() != game; }, 5s));
    }
    ASSERT_NE(active_window(), game);

    LauncherRun second(*display_, dir_.path(), driver_.page(kCountStarts));
    const test::Ending ending = second.process().wait(15s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    EXPECT_TRUE(eventually([&] { return active_window() == game && !minimised(game); }, 5s))
        << "active: " << active_window();
    // One window: a second copy's would stay. xdotool's search can miss a
    // window while the window manager restacks it, hence the wait.
    EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 1u; }, 5s))
        << display_->windows(kTitle).size() << " windows";
    EXPECT_EQ(driver_.take_report("load", 1s), std::nullopt);  // the running page went on, no second one
    EXPECT_EQ(test::read_file(port_file()), remembered);
    other.reset();
    quit();
  }
  // Storage goes on once the first copy has quit.
  EXPECT_EQ(start_game(), std::to_string(++starts));
  quit();
}

// A start while the running copy closes (its window gone, its last save still
// on its way) is not swallowed: it waits for that copy to end and then starts,
// with the storage of the same origin.
TEST_F(SingleCopy, AStartWhileTheGameClosesWaitsForItAndThenStarts) {
  ASSERT_EQ(start_game(), "1");
  ASSERT_EQ(driver_.eval("window.__flushNow = () => vantorel.api.save({max: 3}); return 1"), "ok:1");
  // The test holds the save lock: the last save waits for it, and with it the
  // first copy's end.
  const fs::path lock_file = dir_.path() / "saves" / "Vantorel" / "GameData.lock";
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  display_->close(window_);
  ASSERT_TRUE(eventually([&] { return display_->windows(kTitle).empty(); }, 10s));

  LauncherRun second(*display_, dir_.path(), driver_.page(kCountStarts));

  // Another start, and a termination signal (a log-out) while it waits: it
  // ends at once and quietly, the first copy still closing.
  LauncherRun third(*display_, dir_.path(), driver_.page(kCountStarts));
  ASSERT_TRUE(eventually([&] { return holds(third.process().pid(), "instance.lock"); }, 10s));
  ::kill(third.process().pid(), SIGTERM);
  const test::Ending stopped = third.process().wait(10s);
  EXPECT_TRUE(stopped.exited);
  EXPECT_EQ(stopped.status, 0);
  EXPECT_TRUE(run_->process().running());

  const test::Ending first = run_->process().wait(30s);
  ::close(lock);
  EXPECT_TRUE(first.exited);
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(second.process().running()) << "the start during the close ended";
  EXPECT_TRUE(driver_.take_report("load", 30s)) << "the start during the close never showed the game";
  EXPECT_EQ(driver_.take_report("starts", 10s), "2");
  EXPECT_TRUE(display_->wait_window(kTitle, 10s));
  EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
  EXPECT_TRUE(second.process().wait(15s).exited);
}

TEST_F(SingleCopy, ARememberedPortHeldForOneStartKeepsTheOriginForTheNext) {
  ASSERT_EQ(start_game(), "1");
  const std::string first_port = port();
  const std::string remembered = test::read_file(port_file());
  ASSERT_EQ("ok:" + remembered, first_port + "\n");
  quit();

  // Another program listens on the remembered port for one start: the game
  // runs elsewhere, with the storage of that origin (none), and remembers
  // nothing of it.
  // Kept from the launcher and its engine's processes, which would otherwise
  // hold the port after the holder closes it, for as long as they outlive the
  // launcher.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;  // the port's connections of the last run linger
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(remembered)));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 5), 0);
  EXPECT_EQ(start_game(), "1");
  EXPECT_NE(port(), first_port);
  EXPECT_EQ(test::read_file(port_file()), remembered);
  quit();
  close(holder);

  // The port is free again: the old origin, and its storage, are back.
  EXPECT_EQ(start_game(), "2");
  EXPECT_EQ(port(), first_port);
  quit();
}

// A port file that is not a regular file would hold a start that opened it
// plainly (a named pipe waits for a writer): it counts as no remembered port.
TEST_F(SingleCopy, APortFileThatIsNotARegularFileNeverHoldsTheStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool replaced;  // by the port of this start
  };
  const Case cases[] = {
      {"a named pipe", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, true},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(port_file());
    fs::create_directories(port_file().parent_path());
    c.make(port_file());
    ASSERT_NE(start_game(), "(no count)");
    const std::string here = port();
    EXPECT_EQ(fs::is_regular_file(port_file()), c.replaced);
    if (c.replaced) {
      EXPECT_EQ("ok:" + test::read_file(port_file()), here + "\n");
    }
    quit();
  }
}

}  // namespace
}  // namespace vtl::e2e
