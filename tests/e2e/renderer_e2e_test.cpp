// A window that stays blank recovers by itself, in the real engine under Xvfb
// with openbox. The failure of a real graphics stack (NVIDIA's driver, KWin)
// cannot be had here: the launcher's test seam makes its check of the first
// page see nothing drawn while a named renderer draws.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/test_switches.h"
#include "json/json_reader.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The page's own colour, all over the window.
constexpr char kBlue[] = "srgb(48,96,192)";
constexpr char kPaintBlue[] = "document.documentElement.style.background = '#3060c0';";
// The default renderer draws nothing, as on a stack where it fails.
constexpr char kDmabufDrawsNothing[] = "VTL_TEST_BLANK_RENDERER=dmabuf";

// An answer on 127.0.0.1 that comes only once the test lets it: the page
// that waits for it shows nothing until then, its process idle and
// answering.
class HeldAnswer {
 public:
  HeldAnswer() {
    listener_ = listen_on_loopback(8, port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldAnswer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held.css"; }
  void release() { released_ = true; }
  bool asked() const { return asked_; }

 private:
  void serve() {
    std::vector<int> held;
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) held.push_back(fd);
        asked_ = true;
      }
      if (!released_) continue;
      for (const int fd : held) {
        constexpr char kAnswer[] =
            "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nConnection: close\r\n\r\n"
            "html { background: #3060c0; }\n";
        // The request read first: closing on unread input would reset the
        // connection and lose the answer.
        char request[4096];
        (void)recv(fd, request, sizeof request, MSG_DONTWAIT);
        (void)send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        close(fd);
      }
      held.clear();
    }
    for (const int fd : held) close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false}, released_{false}, asked_{false};
  std::thread thread_;
};

class Renderer : public OnXSession<> {
 protected:
  void SetUp() override {
    if (!test_switches::built_in()) GTEST_SKIP() << "the launcher was built without the tests' switches";
  }
  void start(bool developer_mode = false, bool isolated = false) {
    run_.reset();
    fs::remove(dir_.path() / "launcher.log");
    std::vector<std::string> wrapper = {"/usr/bin/env", kDmabufDrawsNothing};
    if (isolated) wrapper.push_back("VTL_CROSS_ORIGIN_ISOLATION=1");
    if (developer_mode) wrapper.push_back("VTL_DEVTOOLS=1");
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(kPaintBlue), wrapper);
    ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
  }

  std::string pixel_in_the_middle() { return pixel_at(640, 512); }

  std::string pixel_at(int x, int y, const std::string& name = "screen.png") {
    const fs::path shot = shots() / name;
    display_->screenshot(shot);
    return test::capture("convert '" + shot.string() + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                         std::to_string(y) + "}]' info:");
  }
};

TEST_F(Renderer, ABlankWindowStartsAgainOnTheNextRendererAndTheNextStartGoesStraightThere) {
  start();
  // Handed over before the switch: a save, and the page's storage.
  EXPECT_EQ(driver_.eval("localStorage.setItem('kept', 'before'); return await vantorel.api.save({max: 7})"),
            "ok:true");

  // The check's bound passes with nothing drawn: the game closes, its saves
  // written, and comes back in the same process on shared memory.
  const auto reloaded = driver_.take_report("load", 60s);
  ASSERT_TRUE(reloaded) << "no second start";
  EXPECT_EQ(*reloaded, "?max=7") << "the save was on disk when the game came back";
  const auto saved = json::parse(test::read_file(run_->save_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*json::member(*saved, "max"), json::Value(7));
  EXPECT_EQ(driver_.eval("return localStorage.getItem('kept')"), "ok:before")
      << "the same origin and storage";
  std::string seen;
  EXPECT_TRUE(eventually([&] { return (seen = pixel_in_the_middle()) == kBlue; }, 20s)) << seen;
  EXPECT_EQ(test::read_file(run_->profile_folder() / "renderer").substr(0, 14), "shared-memory\n");
  EXPECT_NE(log().find("drawn nothing with the dmabuf renderer"), std::string::npos) << log();
  EXPECT_NE(log().find("drawn with shared memory (WEBKIT_DISABLE_DMABUF_RENDERER=1)"), std::string::npos);

  EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
  const test::Ending ending = run_->process().wait(20s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);

  // The next start: shared memory at once, and no second start after the
  // check's bound. Developer mode names the renderer in the page's console.
  start(true);
  EXPECT_TRUE(eventually([&] { return pixel_in_the_middle() == kBlue; }, 20s));
  EXPECT_EQ(driver_.take_report("load", 10s), std::nullopt) << "the game started again";
  EXPECT_NE(log().find("drawn with shared memory"), std::string::npos) << log();
  EXPECT_NE(log().find("console.info: vantorel: the page is drawn with shared memory"), std::string::npos);
  EXPECT_EQ(log().find("drawn nothing"), std::string::npos) << log();
}

// A page that takes its time to draw, on a machine that is busy, is never
// taken for a renderer that shows nothing: its first script waits for an
// answer that comes only after the old six-second bound (and the second
// look) have long passed, while the launcher and its engine share one processor
// with two loops that keep it busy. It draws on the renderer it started
// with, that renderer is remembered, and the game is never started again.
TEST_F(Renderer, ASlowPageOnABusyMachineThatDrawsIsNeverSwitched) {
  HeldAnswer sheet;
  const std::string cpu = std::to_string(std::thread::hardware_concurrency() - 1);
  std::vector<std::unique_ptr<test::Child>> load;
  for (int i = 0; i < 2; ++i) {
    // One process each (taskset runs the shell in its place), ending by
    // itself a minute on should the test not end it first.
    load.push_back(std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/taskset", "-c", cpu, "/bin/sh", "-c",
                                 "end=$(($(date +%s) + 60)); while [ $(date +%s) -lt $end ]; do :; done"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.path()));
  }
  const std::string hold = "document.write('<link rel=\"stylesheet\" href=\"" + sheet.address() + "\">');";
  run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(hold),
                                       std::vector<std::string>{"/usr/bin/taskset", "-c", cpu});
  ASSERT_TRUE(eventually([&] { return sheet.asked(); }, 60s)) << "the page never asked for its style sheet";
  // Longer than the bound, the second look and a second start together.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(log().find("drawn nothing"), std::string::npos) << log();
  sheet.release();
  ASSERT_TRUE(driver_.take_report("load", 60s)) << "the page did not load";
  std::string seen;
  EXPECT_TRUE(eventually([&] { return (seen = pixel_in_the_middle()) == kBlue; }, 30s)) << seen;
  EXPECT_EQ(driver_.take_report("load", 2s), std::nullopt) << "the game started again";
  EXPECT_TRUE(eventually([&] { return fs::exists(run_->profile_folder() / "renderer"); }, 10s));
  EXPECT_EQ(test::read_file(run_->profile_folder() / "renderer").substr(0, 7), "dmabuf\n");
  EXPECT_EQ(log().find("drawn nothing"), std::string::npos) << log();
}

// After the switch to shared memory the page is drawn over the whole window
// again when the small window goes back to full screen, not in a corner of
// the small window's size: looked at where only a full-screen page reaches,
// beyond 560 x 460.
TEST_F(Renderer, BackFromTheSmallWindowTheWholeScreenIsDrawn) {
  start(false, true);
  const auto reloaded = driver_.take_report("load", 60s);
  ASSERT_TRUE(reloaded) << "no second start";
  ASSERT_TRUE(eventually([&] { return pixel_in_the_middle() == kBlue; }, 20s));
  const auto window = display_->wait_window("Vantorel", 10s);
  ASSERT_TRUE(window);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(true)"), "ok:true");
    EXPECT_TRUE(eventually([&] { return !display_->fullscreen(*window); }, 10s));
    EXPECT_TRUE(eventually([&] { return pixel_at(40 + 280, 40 + 300) == kBlue; }, 10s));
    EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(false)"), "ok:false");
    EXPECT_TRUE(eventually([&] { return display_->fullscreen(*window); }, 10s));
    EXPECT_TRUE(eventually(
        [&] { return driver_.eval("return innerWidth + 'x' + innerHeight") == "ok:1280x1024"; }, 10s));
    struct Spot {
      int x, y;
    };
    for (const Spot spot : {Spot{640, 512}, Spot{1200, 980}, Spot{1200, 100}, Spot{100, 980}}) {
      SCOPED_TRACE(std::to_string(spot.x) + "," + std::to_string(spot.y));
      std::string seen;
      EXPECT_TRUE(eventually([&] { return (seen = pixel_at(spot.x, spot.y, "full.png")) == kBlue; }, 10s))
          << seen;
    }
  }
}

}  // namespace
}  // namespace vtl::e2e
