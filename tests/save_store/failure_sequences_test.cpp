// Sequences of failures on real files: saves that fail one after another at any
// step, a start-up recovery that cannot write, a damaged save file at save time,
// odd things standing at the save paths. Each sequence ends as a player's might:
// an editor writes into GameData.json in place, and the game starts again.
// Whatever came before, a save that answered false changed no file, no backup
// shares its data with the save file, and the start finds the highest progress
// still on disk.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <array>
#include <fstream>
#include <set>

#include "fault_fs.h"
#include "save_store/files.h"
#include "save_store/migration.h"
#include "save_store/operations.h"
#include "save_store/record.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

using namespace std::chrono_literals;

std::string record_text(int n) {
  const std::string c = std::to_string(n);
  return R"({"max": )" + c + R"(, "vesk": )" + c + R"(, "gameData": {"vtl_prog_v2": ")" + c +
         R"(", "vtl_vesk_v1": ")" + c + R"(", "page": "level )" + c + R"("}})";
}

class FailureSequence : public StoreTest {
 protected:
  using Files = std::array<std::optional<std::string>, BACKUP_COUNT + 1>;  // save file, backups 1..3

  Files files() const {
    Files f;
    f[0] = save_text();
    for (int i = 1; i <= BACKUP_COUNT; ++i) f[i] = backup_text(i);
    return f;
  }
  // A fresh save folder after `saves` good saves: the save file holds the last,
  // the backups the ones before.
  void after_good_saves(int saves) {
    fs::remove_all(save_folder());
    fs::create_directories(save_folder());
    for (int n = 1; n <= saves; ++n) ASSERT_TRUE(store().save_game_data(J(record_text(n))));
    ASSERT_TRUE(store().wait_for_saves(10s));
  }
  // An editor that saves into the file it opened: the same file, new bytes.
  void write_in_place(const std::string& bytes) const {
    std::ofstream out(SAVE_PATH(), std::ios::binary | std::ios::out | std::ios::trunc);
    out << bytes;
  }
  // No backup is another name of the save file.
  void expect_no_backup_shares_the_save_file() const {
    for (int i = 1; i <= BACKUP_COUNT; ++i) {
      std::error_code ec;
      EXPECT_FALSE(fs::exists(SAVE_PATH()) && fs::exists(_backup_path(i)) &&
                   fs::equivalent(SAVE_PATH(), _backup_path(i), ec))
          << "backup " << i << " shares the save file's data";
    }
  }
  // The highest progress among the records that the backups hold.
  std::int64_t best_in_backups() const {
    std::int64_t best = 0;
    for (int i = 1; i <= BACKUP_COUNT; ++i) {
      const auto record = read_json(_backup_path(i));
      if (record && record->root().is_object()) best = std::max(best, _prog_of(*record));
    }
    return best;
  }
  // The start as the launcher makes it: the start-up steps, then the progress
  // that goes into the page's address.
  std::int64_t start() {
    run_startup_save_steps();
    const auto record = store().load();
    return record ? _prog_of(*record) : 0;
  }
  std::vector<std::string> damaged_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(save_folder())) {
      const std::string name = entry.path().filename().string();
      if (is_damaged_name(name)) names.push_back(name);
    }
    return names;
  }
};

// One, two and three saves in a row, each failing at the same call, for every
// call of a save; then an editor damages the save file in place, and the game
// starts. The backups that were there before the failures are still there,
// byte for byte, and the start finds the best of them.
TEST_F(FailureSequence, FailedSavesInARowChangeNothingAndTheStartFindsTheBestBackup) {
  after_good_saves(3);
  FaultFs counting;
  Store counted(counting);
  ASSERT_TRUE(counted.save_game_data(J(record_text(4))));
  ASSERT_TRUE(counted.wait_for_saves(10s));
  const int calls = counting.calls();

  for (int failures = 1; failures <= 3; ++failures) {
    for (int n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::to_string(failures) + " saves failing at call " + std::to_string(n));
      after_good_saves(3);
      for (int k = 0; k < failures; ++k) {
        const Files before = files();
        FaultFs faults;
        faults.fail_with(std::errc::no_space_on_device);
        faults.fail_call(n);
        Store failing(faults);
        const bool answered = failing.save_game_data(J(record_text(4 + k)));
        ASSERT_TRUE(failing.wait_for_saves(10s));  // the save's after-work uses `faults`
        if (!answered) {
          EXPECT_EQ(files(), before) << "a save that answered false changed a file";
        }
        expect_no_backup_shares_the_save_file();
        EXPECT_EQ(faults.open_files(), 0);
      }
      const Files before_start = files();
      const std::int64_t best = best_in_backups();
      write_in_place(R"({"max": 1, "gameDa)");
      EXPECT_EQ(start(), best);
      for (int i = 1; i <= BACKUP_COUNT; ++i) EXPECT_EQ(backup_text(i), before_start[i]) << "backup " << i;
      if (HasFailure()) return;
    }
  }
}

// The save file holds no record when a save comes: the floor of the counters,
// and what the merge takes over, come from the newest backup holding a record;
// the damaged file is kept aside rather than pushed into the backups. Also when
// the start before could not put it right (its write failed).
TEST_F(FailureSequence, ADamagedSaveFileNeverBuriesTheGoodBackups) {
  for (bool failed_recovery : {false, true}) {
    SCOPED_TRACE(failed_recovery ? "after a recovery that could not write" : "damaged at save time");
    after_good_saves(3);  // save file 3, backups 2 and 1
    write_in_place("{\"max\": 3, \"gam");
    if (failed_recovery) {
      FaultFs full;
      full.fail_with(std::errc::no_space_on_device);
      full.fail_every(Op::write);
      run_startup_save_steps(full);
      ASSERT_EQ(save_text(), "{\"max\": 3, \"gam");
      const auto loaded = store().load();
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(_prog_of(*loaded), 2) << "the game starts from the newest backup";
    }
    const Files before = files();
    // The page, started from what it could find, sends less than the backups hold.
    ASSERT_TRUE(store().save_game_data(J(R"({"max": 1, "gameData": {"vtl_prog_v2": "1"}})")));
    ASSERT_TRUE(store().wait_for_saves(10s));
    const auto saved = read_json(SAVE_PATH());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(_prog_of(*saved), 2);
    EXPECT_EQ(_vesk_of(*saved), 2);
    EXPECT_EQ(json::member(*json::member(*saved, "gameData"), "page")->as_string(), "level 2")
        << "the merge takes over the backup's page keys";
    for (int i = 1; i <= BACKUP_COUNT; ++i) EXPECT_EQ(backup_text(i), before[i]) << "backup " << i;
    const auto kept = damaged_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_bytes(save_folder() / kept[0]), "{\"max\": 3, \"gam");

    write_in_place("garbage");
    EXPECT_EQ(start(), 2);
    expect_no_backup_shares_the_save_file();
  }
}

// Damaged save files are kept, each under a name of its own, the newest five.
TEST_F(FailureSequence, DamagedFilesAreKeptNewestFiveNeverOverwritten) {
  after_good_saves(2);
  for (int k = 1; k <= 7; ++k) {
    write_in_place("damaged " + std::to_string(k));
    ASSERT_TRUE(store().save_game_data(J(record_text(2))));
  }
  ASSERT_TRUE(store().wait_for_saves(10s));
  std::set<std::string> kept;
  for (const std::string& name : damaged_files()) kept.insert(read_bytes(save_folder() / name).value_or(""));
  EXPECT_EQ(kept, (std::set<std::string>{"damaged 3", "damaged 4", "damaged 5", "damaged 6", "damaged 7"}));
}

#ifndef _WIN32
// Odd things at the paths the saves use: a folder, a named pipe. Saves never
// wait on them, and answer true again after at most one failure; the backups go
// on where they can.
TEST_F(FailureSequence, OddThingsAtTheSavePathsStopNoSaveForGood) {
  enum class Thing { folder, pipe };
  struct Case {
    const char* name;
    const char* file;
    Thing thing;
  };
  const Case cases[] = {
      {"folder as the temporary file", "GameData.json.tmp", Thing::folder},
      {"pipe as the temporary file", "GameData.json.tmp", Thing::pipe},
      {"folder as the save file", "GameData.json", Thing::folder},
      {"pipe as the save file", "GameData.json", Thing::pipe},
      {"folder as backup 1", "GameData.bak1.json", Thing::folder},
      {"pipe as backup 2", "GameData.bak2.json", Thing::pipe},
      {"folder where backup 1 is staged", "GameData.bak1.json.tmp", Thing::folder},
      {"pipe where backup 2 is staged", "GameData.bak2.json.tmp", Thing::pipe},
      {"folder as the lock file", "GameData.lock", Thing::folder},
      {"pipe as the lock file", "GameData.lock", Thing::pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(save_folder());
    fs::create_directories(save_folder());
    const fs::path at = save_folder() / c.file;
    if (std::string_view(c.file) != "GameData.json") {
      ASSERT_TRUE(store().save_game_data(J(record_text(1))));
      ASSERT_TRUE(store().save_game_data(J(record_text(2))));
    }
    fs::remove(at);
    if (c.thing == Thing::folder) {
      fs::create_directories(at / "inside");
    } else {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    int failed = 0;
    for (int n = 3; n <= 6; ++n) failed += store().save_game_data(J(record_text(n))) ? 0 : 1;
    ASSERT_TRUE(store().wait_for_saves(10s));
    EXPECT_LE(failed, 1);
    EXPECT_EQ(save_text(), record_text(6));
    EXPECT_EQ(read_bytes(SAVE_PATH()), record_text(6));
    int backups = 0;
    for (int i = 1; i <= BACKUP_COUNT; ++i) {
      if (const auto text = backup_text(i)) {
        ++backups;
        EXPECT_TRUE(*text == record_text(5) || *text == record_text(4) || *text == record_text(3) ||
                    *text == record_text(2) || *text == record_text(1))
            << "backup " << i;
      }
    }
    EXPECT_GE(backups, 2) << "the backups go on in the slots that are free";
    EXPECT_EQ(backup_text(1) == record_text(5) || backup_text(2) == record_text(5), true);
    EXPECT_EQ(start(), 6);
  }
}
#endif

}  // namespace
}  // namespace vtl::store::testing
