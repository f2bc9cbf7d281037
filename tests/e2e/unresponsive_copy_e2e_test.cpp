// One running copy per save folder when that copy cannot answer, in the real
// engine under Xvfb with openbox: a later start tells the player that the
// game runs but does not respond, and can end it and start; a folder or a
// pipe at the lock's name does not turn the guard off.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "^Vantorel$";

class UnresponsiveCopy : public OnXSession<> {
 protected:
  void TearDown() override {
    OnXSession<>::TearDown();
    if (first_) ::kill(first_->process().pid(), SIGCONT);  // so that it can be ended
  }

  fs::path profile() const { return dir_.path() / "saves" / "Vantorel" / "webview_profile"; }

  // Starts a copy of the game and waits for its page and its window.
  std::unique_ptr<LauncherRun> start_game() {
    auto run = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page());
    EXPECT_TRUE(driver_.take_report("load", 60s)) << "the page did not load";
    EXPECT_TRUE(display_->wait_window(kTitle, 10s)) << "no window";
    return run;
  }

  // The dialog box of the game on the screen, when there is one.
  std::optional<std::string> dialog() const {
    for (const std::string& window : display_->windows(kTitle)) {
      if (display_->x("xprop -id " + window + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
          std::string::npos)
        return window;
    }
    return std::nullopt;
  }

  // Waits for the dialog and answers it with `key`.
  void answer_dialog(const std::string& key) {
    std::optional<std::string> box;
    ASSERT_TRUE(eventually([&] { return (box = dialog()).has_value(); }, 60s)) << "the player was not told";
    display_->x("xdotool windowactivate --sync " + *box);
    display_->key(key);
  }

  std::unique_ptr<LauncherRun> first_;
};

TEST_F(UnresponsiveCopy, AStoppedCopyIsReportedAndTheGameStartsOnceThePlayerEndsIt) {
  first_ = start_game();
  ASSERT_EQ(::kill(first_->process().pid(), SIGSTOP), 0);

  // Cancel: the later start ends, and the stopped copy is left alone.
  {
    LauncherRun later(*display_, dir_.path(), driver_.page());
    answer_dialog("Escape");
    const test::Ending ending = later.process().wait(30s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    EXPECT_TRUE(first_->process().running());
  }

  // Starts in a row fill its queue of requests, which it takes no more: the
  // next start cannot even ask. End it: the stopped copy ends, and the later
  // start runs the game.
  std::vector<int> queued;
  const std::string channel = (profile() / "instance.sock").string();
  ASSERT_LT(channel.size(), sizeof(sockaddr_un::sun_path));
  for (bool full = false; !full && queued.size() < 1000;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, channel.c_str(), channel.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      queued.push_back(fd);
    } else {
      full = errno == EAGAIN;
      ::close(fd);
      ASSERT_TRUE(full) << std::strerror(errno);
    }
  }
  LauncherRun later(*display_, dir_.path(), driver_.page());
  answer_dialog("Return");
  EXPECT_FALSE(first_->process().wait(30s).timed_out) << "the stopped copy was not ended";
  for (const int fd : queued) ::close(fd);
  EXPECT_TRUE(driver_.take_report("load", 60s)) << "the later start did not show the game";
  EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 1u && !dialog(); }, 10s));
  EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
  const test::Ending ending = later.process().wait(30s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
}

TEST_F(UnresponsiveCopy, SomethingElseAtTheLockIsMovedAsideAndTheGuardHolds) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"a folder",
       [](const fs::path& at) {
         fs::create_directories(at);
         test::write_file(at / "inside", "kept");
       }},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile());
    fs::create_directories(profile());
    c.make(profile() / "instance.lock");
    first_ = start_game();

    LauncherRun later(*display_, dir_.path(), driver_.page());
    const test::Ending ending = later.process().wait(30s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 1u; }, 5s))
        << display_->windows(kTitle).size() << " windows";
    EXPECT_EQ(driver_.take_report("load", 1s), std::nullopt) << "a second copy started";
    EXPECT_TRUE(fs::is_regular_file(profile() / "instance.lock"));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(profile())) {
      if (entry.path().filename().string().starts_with("instance.lock.aside.")) ++aside;
    }
    EXPECT_EQ(aside, 1);

    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    EXPECT_TRUE(first_->process().wait(30s).exited);
    first_.reset();
  }
}

}  // namespace
}  // namespace vtl::e2e
