// The real launcher as a native Wayland client (GDK_BACKEND=wayland) of real
// compositors on their headless backends, weston and GNOME's mutter: the
// game's course from the start, full screen, to the small window and back,
// to its close with the page's last save. A Wayland client cannot be seen
// from outside as an X window can: the page reports its own size.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "json/json_reader.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A Wayland compositor on a headless backend with one output of 1280 x 800,
// in a runtime folder of its own; it stops with the object. `Kind` says
// which: weston with its desktop shell, or mutter, GNOME's own.
template <class Kind>
class Compositor {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 800;

  explicit Compositor(const fs::path& logs) : runtime_(logs / "runtime") {
    fs::remove_all(runtime_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    process_ = std::make_unique<test::Child>(
        Kind::command(kSocket, kWidth, kHeight),
        std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "HOME=" + logs.string()},
        "/", logs / "compositor.log");
    if (!eventually([&] { return fs::exists(socket()); }, 20s))
      throw std::runtime_error(std::string(Kind::kName) + " did not start");
  }

  // What names the compositor to a client, whatever its own XDG_RUNTIME_DIR.
  std::vector<std::string> display() const {
    return {"WAYLAND_DISPLAY=" + socket().string(), "GDK_BACKEND=wayland"};
  }
  // Ends the compositor at once, as a crash or the session's end does.
  void end() { process_.reset(); }

 private:
  inline static const std::string kSocket = "vantorel-e2e";
  fs::path socket() const { return runtime_ / kSocket; }

  fs::path runtime_;
  std::unique_ptr<test::Child> process_;
};

struct Weston {
  static constexpr char kName[] = "weston";
  static std::vector<std::string> command(const std::string& socket, int width, int height) {
    return {"/usr/bin/weston",
            "--backend=headless-backend.so",
            "--socket=" + socket,
            "--width=" + std::to_string(width),
            "--height=" + std::to_string(height),
            "--idle-time=0"};
  }
};

// mutter wants a session bus of its own; without X, as GNOME on Wayland.
struct Mutter {
  static constexpr char kName[] = "mutter";
  static std::vector<std::string> command(const std::string& socket, int width, int height) {
    return {"/usr/bin/dbus-run-session",
            "--",
            "/usr/bin/mutter",
            "--headless",
            "--wayland",
            "--no-x11",
            "--wayland-display=" + socket,
            "--virtual-monitor",
            std::to_string(width) + "x" + std::to_string(height)};
  }
};

template <class Kind>
class Wayland : public OnDisplay<Compositor<Kind>> {
 protected:
  void start_game(const std::string& extra) {
    this->run_ = std::make_unique<LauncherRun>(this->display_->display(), this->dir_.path(),
                                               this->driver_.page(extra));
    ASSERT_TRUE(this->driver_.take_report("load", 30s)) << "the page did not load";
  }

  // The page's own size, as "<width>x<height>".
  bool page_is(const std::string& size) {
    return eventually(
        [&] { return this->driver_.eval("return innerWidth + 'x' + innerHeight", 5s) == "ok:" + size; }, 10s);
  }
};

struct CompositorName {
  template <class Kind>
  static std::string GetName(int) {
    return Kind::kName;
  }
};
using Compositors = testing::Types<Weston, Mutter>;
TYPED_TEST_SUITE(Wayland, Compositors, CompositorName);

TYPED_TEST(Wayland, StartsFullScreenGoesSmallAndBackAndClosesWithTheFlush) {
  struct Case {
    const char* name;
    bool by_signal;  // SIGTERM, as the session's end sends it; else the bridge's exit()
  };
  const Case cases[] = {{"exit()", false}, {"SIGTERM", true}};
  const std::string full =
      std::to_string(Compositor<TypeParam>::kWidth) + "x" + std::to_string(Compositor<TypeParam>::kHeight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->start_game("window.__flushNow = () => vantorel.api.save({max: 5, flushed: 'yes'});");
    EXPECT_TRUE(this->page_is(full)) << "not full screen";
    EXPECT_EQ(this->driver_.eval("return await vantorel.api.set_small(true)"), "ok:true");
    EXPECT_TRUE(this->page_is("560x460"))
        << "not the small window: " << this->driver_.eval("return innerWidth + 'x' + innerHeight");
    EXPECT_EQ(this->driver_.eval("return await vantorel.api.set_small(false)"), "ok:false");
    EXPECT_TRUE(this->page_is(full)) << "not full screen again: "
                                     << this->driver_.eval("return innerWidth + 'x' + innerHeight");

    if (c.by_signal) {
      ::kill(this->run_->process().pid(), SIGTERM);
    } else {
      EXPECT_EQ(this->driver_.eval("return await vantorel.api.exit()"), "ok:true");
    }
    const test::Ending ending = this->run_->process().wait(15s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    const auto saved = json::parse(test::read_file(this->run_->save_file()));
    ASSERT_TRUE(saved) << "no readable save file";
    EXPECT_EQ(*json::member(*saved, "max"), json::Value(5));
    EXPECT_EQ(json::member(*saved, "flushed")->as_string(), "yes") << "the flush's save was lost";
    fs::remove(this->run_->save_file());
  }
}

// The compositor gone under the game (it crashed, or the session ended
// without asking) while a save handed over waits for the save lock, which
// another program holds until the compositor has gone: the game closes as
// the player's close does, the save lands, and the process ends with
// status 0 and its word, never with GTK's status 1.
TYPED_TEST(Wayland, TheCompositorGoneWritesTheSavesHandedOverAndEndsWell) {
  Compositor<TypeParam> own(artifacts(std::string(TypeParam::kName) + "-gone-display"));
  this->run_ = std::make_unique<LauncherRun>(own.display(), this->dir_.path(), this->driver_.page());
  ASSERT_TRUE(this->driver_.take_report("load", 30s)) << "the page did not load";
  const int lock =
      open((this->run_->save_folder() / "GameData.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  EXPECT_EQ(this->driver_.eval("vantorel.api.save_game_data({max: 10, gameData: {vtl_prog_v2: '10', "
                               "handed: 'over'}}); return 'started'"),
            "ok:started");
  std::this_thread::sleep_for(1s);
  own.end();
  std::this_thread::sleep_for(1s);
  close(lock);  // the save's turn
  const test::Ending ending = this->run_->process().wait(45s);
  EXPECT_TRUE(ending.exited) << "did not end by itself";
  EXPECT_EQ(ending.status, 0);
  EXPECT_NE(this->log().find("the display has gone"), std::string::npos) << "no word of the launcher's";
  const auto saved = json::parse(test::read_file(this->run_->save_file()));
  ASSERT_TRUE(saved) << "no readable save file";
  EXPECT_EQ(*json::member(*saved, "max"), json::Value(10)) << "the handed-over save is lost";
}

}  // namespace
}  // namespace vtl::e2e
