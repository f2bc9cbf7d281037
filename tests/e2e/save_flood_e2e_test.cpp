// A flood of saves in the real launcher, on a slow disk: the saves queued
// behind a write go to the disk together, so the close is never held for
// them and the flush's save lands last; and the saves are the player's alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "json/json_reader.h"
#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SaveFlood : public OnXSession<> {
 protected:
  fs::path save_folder() const { return dir_.path() / "saves" / "Vantorel"; }

  // Starts the game with every sync in the save folder taking `sync_ms`
  // longer, and waits for the page to load.
  void start_on_a_slow_disk(const std::string& extra, int sync_ms) {
    std::string asan = "verify_asan_link_order=0";  // the shim comes before the sanitizer's runtime
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(extra),
                                         std::vector<std::string>{
                                             "/usr/bin/env",
                                             "LD_PRELOAD=" VTL_SLOW_SYNC_PATH,
                                             "VTL_TEST_SLOW_SYNC_DIR=" + save_folder().string(),
                                             "VTL_TEST_SLOW_SYNC_MS=" + std::to_string(sync_ms),
                                             "ASAN_OPTIONS=" + asan,
                                         });
    ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
  }
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// 3,000 saves of 100 KB handed over at once, then SIGTERM, with each sync of
// the save folder 100 ms slower: written one by one they would take minutes,
// and the close would cut them short before the flush's save. Handing 300 MB
// from the page to the launcher takes the engine a while on a busy machine:
// the bound on it is generous.
TEST_F(SaveFlood, TheFlushSaveOfAFloodLandsWithinTheClosesBound) {
  start_on_a_slow_disk(
      "window.__flushNow = () => { vantorel.api.save_game_data("
      "{max: 100000, gameData: {vtl_prog_v2: '100000', flushed: 'yes'}}); };",
      100);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(driver_.eval("const blob = 'x'.repeat(100000);"
                         "for (let i = 1; i <= 3000; i++) vantorel.api.save_game_data("
                         "{max: i, gameData: {vtl_prog_v2: String(i), n: i, blob: blob}}).catch(() => {});"
                         "return 'queued'",
                         300s),
            "ok:queued");
  const auto asked = std::chrono::steady_clock::now();
  std::cout << "handed over in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(asked - began).count() << " ms\n";
  ASSERT_EQ(kill(run_->process().pid(), SIGTERM), 0);
  // The close's own bound is 30 s, and 5 more for a write under way.
  const test::Ending ending = run_->process().wait(60s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  std::cout << "ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                   .count()
            << " ms after SIGTERM\n";

  const auto saved = json::parse(test::read_file(save_folder() / "GameData.json"));
  ASSERT_TRUE(saved) << "no readable save file";
  EXPECT_EQ(*json::member(*saved, "max"), json::Value(100000));
  const json::Value& game = *json::member(*saved, "gameData");
  EXPECT_EQ(json::member(game, "flushed")->as_string(), "yes");
  // The flood's last save came before the flush's: its keys are kept.
  EXPECT_EQ(*json::member(game, "n"), json::Value(3000));

  // What the start and the saves made is the player's alone.
  EXPECT_EQ(mode_of(save_folder()), 0700u);
  EXPECT_EQ(mode_of(save_folder() / "webview_profile"), 0700u);
  for (const char* name : {"GameData.json", "GameData.bak1.json", "GameData.lock"})
    EXPECT_EQ(mode_of(save_folder() / name), 0600u) << name;
}

}  // namespace
}  // namespace vtl::e2e
