// A window that stays blank recovers by itself, in the real engine under Xvfb
// with openbox. The failure of a real graphics stack (NVIDIA's driver, KWin)
// cannot be had here: the launcher's test seam makes its check of the first
// page see nothing drawn while a named renderer draws.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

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

class Renderer : public OnXSession<> {
 protected:
  void SetUp() override {
    if (!test_switches::built_in()) GTEST_SKIP() << "the launcher was built without the tests' switches";
  }
  void start(bool developer_mode = false) {
    run_.reset();
    fs::remove(dir_.path() / "launcher.log");
    std::vector<std::string> wrapper = {"/usr/bin/env", kDmabufDrawsNothing};
    if (developer_mode) wrapper.push_back("VTL_DEVTOOLS=1");
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(kPaintBlue), wrapper);
    ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
  }

  std::string pixel_in_the_middle() {
    const fs::path shot = shots() / "screen.png";
    display_->screenshot(shot);
    return test::capture("convert '" + shot.string() + "' -format '%[pixel:p{640,512}]' info:");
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

}  // namespace
}  // namespace vtl::e2e
