// The real launcher as a native Wayland client (GDK_BACKEND=wayland) of a
// real compositor, weston on its headless backend: the game's course from the
// start, full screen, to the small window and back, to its close with the
// page's last save. A Wayland client cannot be seen from outside as an X
// window can: the page reports its own size.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "json/json_reader.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// weston on its headless backend with its desktop shell and one output of
// 1280 x 800, in a runtime folder of its own; it stops with the object.
class WestonSession {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 800;

  explicit WestonSession(const fs::path& logs) : runtime_(logs / "weston-runtime") {
    fs::remove_all(runtime_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    weston_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + kSocket,
                                 "--width=" + std::to_string(kWidth), "--height=" + std::to_string(kHeight),
                                 "--idle-time=0"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "HOME=" + logs.string()},
        "/", logs / "weston.log");
    if (!eventually([&] { return fs::exists(socket()); }, 20s))
      throw std::runtime_error("weston did not start");
  }
  ~WestonSession() { weston_.reset(); }

  // What names the compositor to a client, whatever its own XDG_RUNTIME_DIR.
  std::vector<std::string> display() const {
    return {"WAYLAND_DISPLAY=" + socket().string(), "GDK_BACKEND=wayland"};
  }

 private:
  inline static const std::string kSocket = "vantorel-e2e";
  fs::path socket() const { return runtime_ / kSocket; }

  fs::path runtime_;
  std::unique_ptr<test::Child> weston_;
};

class Wayland : public OnDisplay<WestonSession> {
 protected:
  void start_game(const std::string& extra) {
    run_ = std::make_unique<LauncherRun>(display_->display(), dir_.path(), driver_.page(extra));
    ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
  }

  // The page's own size, as "<width>x<height>".
  bool page_is(const std::string& size) {
    return eventually(
        [&] { return driver_.eval("return innerWidth + 'x' + innerHeight", 5s) == "ok:" + size; }, 10s);
  }
};

TEST_F(Wayland, StartsFullScreenGoesSmallAndBackAndClosesWithTheFlush) {
  struct Case {
    const char* name;
    bool by_signal;  // SIGTERM, as the session's end sends it; else the bridge's exit()
  };
  const Case cases[] = {{"exit()", false}, {"SIGTERM", true}};
  const std::string full =
      std::to_string(WestonSession::kWidth) + "x" + std::to_string(WestonSession::kHeight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_game("window.__flushNow = () => vantorel.api.save({max: 5, flushed: 'yes'});");
    EXPECT_TRUE(page_is(full)) << "not full screen";
    EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(true)"), "ok:true");
    EXPECT_TRUE(page_is("560x460")) << "not the small window: "
                                    << driver_.eval("return innerWidth + 'x' + innerHeight");
    EXPECT_EQ(driver_.eval("return await vantorel.api.set_small(false)"), "ok:false");
    EXPECT_TRUE(page_is(full)) << "not full screen again";

    if (c.by_signal) {
      ::kill(run_->process().pid(), SIGTERM);
    } else {
      EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    }
    const test::Ending ending = run_->process().wait(15s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    const auto saved = json::parse(test::read_file(run_->save_file()));
    ASSERT_TRUE(saved) << "no readable save file";
    EXPECT_EQ(*json::member(*saved, "max"), json::Value(5));
    EXPECT_EQ(json::member(*saved, "flushed")->as_string(), "yes") << "the flush's save was lost";
    fs::remove(run_->save_file());
  }
}

}  // namespace
}  // namespace vtl::e2e
