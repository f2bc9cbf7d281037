// The start of the page and what it may load, in the real engine: starts that
// reach the page whatever the engine does on the way, the cross-origin
// isolation the game's files ask for (and the caches that must not keep it),
// other origins' resources, and developer mode's lines for failed loads.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Start : public testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new XSession(artifacts("x-session-isolation")); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  void TearDown() override {
    if (HasFailure()) {
      x_->screenshot(artifacts(testing::UnitTest::GetInstance()->current_test_info()->name()) /
                     "failure.png");
      std::cerr << "--- launcher output ---\n" << test::read_file(dir_.path() / "launcher.log") << "---\n";
    }
    run_.reset();
  }

  fs::path app() const { return dir_.path() / "app"; }

  // Starts the launcher on the driver's page with `environment` ("NAME=value")
  // added to its own; the page's load report, or nullopt.
  std::optional<std::string> start(const std::vector<std::string>& environment, const std::string& extra = "",
                                   std::chrono::milliseconds timeout = 60s) {
    run_.reset();
    std::vector<std::string> wrapper{"/usr/bin/env"};
    wrapper.insert(wrapper.end(), environment.begin(), environment.end());
    run_ = std::make_unique<LauncherRun>(*x_, dir_.path(), driver_.page(extra), wrapper);
    return driver_.take_report("load", timeout);
  }

  // Ends the game through the bridge and waits for the process.
  void quit() {
    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    const test::Ending ending = run_->process().wait(15s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    while (driver_.take_report("start", 0s)) {
    }
  }

  std::string log() const { return test::read_file(dir_.path() / "launcher.log"); }

  static XSession* x_;
  test::TempDir dir_;
  PageDriver driver_;
  std::unique_ptr<LauncherRun> run_;
};

XSession* Start::x_ = nullptr;

// The web process's messages 20 ms late: the engine's answer to the page's
// isolation headers (a new web process for the page) can overtake the first
// process's word that the load has begun, and the engine then drops the load.
// Every start reaches the page all the same.
TEST_F(Start, IsolatedStartsReachThePageWhenTheWebProcessIsSlowToSpeak) {
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    const auto loaded = start({"LD_PRELOAD=" VTL_IPC_DELAY_PATH, "VTL_CROSS_ORIGIN_ISOLATION=1"}, "", 60s);
    ASSERT_EQ(loaded, "?max=0") << "the page never loaded";
    EXPECT_EQ(driver_.eval("return String(crossOriginIsolated)", 20s), "ok:true");
    quit();
  }
}

// The launcher's first load of the page cancelled before its commit, as the
// engine itself may do: the page comes back, isolated or not.
TEST_F(Start, ALoadCancelledBeforeItsCommitComesBack) {
  for (const char* isolation : {"1", "0"}) {
    SCOPED_TRACE(std::string("VTL_CROSS_ORIGIN_ISOLATION=") + isolation);
    const auto loaded = start({"LD_PRELOAD=" VTL_IPC_DELAY_PATH, "VTL_TEST_CANCEL_FIRST_LOAD=1",
                               std::string("VTL_CROSS_ORIGIN_ISOLATION=") + isolation},
                              "", 30s);
    ASSERT_EQ(loaded, "?max=0") << "the page never loaded";
    quit();
  }
}

}  // namespace
}  // namespace vtl::e2e
