// A save folder on a small, full disk (a real tmpfs of 256 KiB): a save that does
// not fit answers false and changes nothing that matters, and the next start, which
// cannot use that folder any more, still finds the player's progress.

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

TEST_F(DiskFull, SaveThatDoesNotFitKeepsEveryFileAndTheNextStartKeepsTheProgress) {
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(save_game_data(padded_record(n, 8000 * n)));
  const auto before = save_text();
  std::optional<std::string> backups[4];
  for (int i = 1; i <= 3; ++i) backups[i] = backup_text(i);
  fill_disk();

  EXPECT_FALSE(save_game_data(padded_record(5, 200000)));
  ASSERT_TRUE(wait_for_saves(std::chrono::seconds(5)))
      << "the room of the backup it dropped comes back after";
  EXPECT_EQ(save_text(), before);
  EXPECT_FALSE(fs::exists(tmp_path()));
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("backup " + std::to_string(i));
    const auto text = backup_text(i);
    ASSERT_TRUE(text.has_value());
    // Whole: one of the generations that were there, shifted by the rotation.
    EXPECT_TRUE(text == before || text == backups[1] || text == backups[2] || text == backups[3]);
  }

  // The next start, with the disk still full (the failed save gave back the
  // room its temporary file took): the write test fails there, the probe settles
  // on the application-data folder, and the progress comes along.
  fill_disk();
  settle_paths();
  ASSERT_EQ(SAVE_PATH(), root_ / "appdata" / "Vantorel" / "GameData.json");
  run_startup_save_steps();
  const auto record = load();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(_prog_of(*record), 4);
  EXPECT_EQ(save_text(), before);                                       // adopted whole
  EXPECT_EQ(read_bytes(disk_ / "Vantorel" / "GameData.json"), before);  // and left where it was
}

}  // namespace
}  // namespace vtl::store::testing
