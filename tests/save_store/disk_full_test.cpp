// A save folder on a small, full disk (a real tmpfs of 256 KiB): a save that does
// not fit answers false and changes nothing, and the next start, which cannot use
// that folder any more, still finds the player's progress.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "save_store/files.h"
#include "save_store/migration.h"
#include "save_store/operations.h"
#include "save_store/record.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

json::Document padded_record(int n, std::size_t pad) {
  const std::string c = std::to_string(n);
  return json::Object{{"max", n},
                      {"gameData", json::Object{{"vtl_prog_v2", c}, {"pad", std::string(pad, 'p')}}}};
}

class DiskFull : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "mounting a small tmpfs needs root; the fault-injecting tests cover the rest";
    disk_ = root_ / "disk";
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "this system does not let the test mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
    set_env("VTL_SAVE_DIR", disk_);
    settle_paths();
    ASSERT_EQ(SAVE_PATH(), disk_ / "Vantorel" / "GameData.json");
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    StoreTest::TearDown();
  }

  // Writes a file until the disk refuses more.
  void fill_disk() {
    std::ofstream filler(disk_ / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }

  fs::path disk_;
  bool mounted_ = false;
};

// Three good saves, then the disk fills up: three saves in a row answer false
// and change nothing, the backups stay files of their own, and after an editor
// damages the save file in place, the next start (which cannot use that folder
// any more) still finds the progress of the backups.
TEST_F(DiskFull, SavesThatDoNotFitChangeNothingAndTheNextStartKeepsTheProgress) {
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(store().save_game_data(padded_record(n, 8000 * n)));
  const auto before = save_text();
  std::optional<std::string> backups[4];
  for (int i = 1; i <= 3; ++i) backups[i] = backup_text(i);
  fill_disk();

  for (int n = 4; n <= 6; ++n) {
    SCOPED_TRACE("save " + std::to_string(n));
    EXPECT_FALSE(store().save_game_data(padded_record(n, 200000)));
    ASSERT_TRUE(store().wait_for_saves(std::chrono::seconds(5)));
    EXPECT_EQ(save_text(), before);
    EXPECT_FALSE(fs::exists(tmp_path()));
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(backup_text(i), backups[i]) << "backup " << i;
      if (fs::exists(_backup_path(i))) {
        EXPECT_EQ(fs::hard_link_count(_backup_path(i)), 1u) << "backup " << i;
      }
    }
  }
  // An editor saves into the file in place (a shorter text fits a full disk).
  std::ofstream(SAVE_PATH(), std::ios::binary | std::ios::trunc) << "{\"max\": 3, \"gam";
  EXPECT_EQ(backup_text(1), backups[1]);

  // The next start, with the disk still full: the write test fails there, the
  // probe settles on the application-data folder, and the progress comes along
  // from the newest backup that holds a record.
  fill_disk();
  settle_paths();
  ASSERT_EQ(SAVE_PATH(), root_ / "appdata" / "Vantorel" / "GameData.json");
  run_startup_save_steps();
  const auto record = store().load();
  ASSERT_TRUE(record.has_value());
  EXPECT_GE(_prog_of(*record), 2);
  EXPECT_EQ(save_text(), backups[1]);                                            // adopted whole
  EXPECT_EQ(read_bytes(disk_ / "Vantorel" / "GameData.bak1.json"), backups[1]);  // and left where it was
}

}  // namespace
}  // namespace vtl::store::testing
