// Power loss at every step of every writer of the save file: after each crash
// point, and in each state the device may come back in, the save file and every
// backup that exists hold a whole record that was there before or was being
// written, and no counter that a save answered true for is lower.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "power_loss_fs.h"
#include "save_store/files.h"
#include "save_store/migration.h"
#include "save_store/operations.h"
#include "save_store/record.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

using State = PowerLossFs::State;

class PowerLoss : public StoreTest {
 protected:
  std::string save_key() const { return SAVE_PATH().string(); }
  std::string backup_key(int i) const { return _backup_path(i).string(); }

  // Runs `op` on a device holding `files`, once for each call at which the power
  // can go, and hands `check` every state the device may come back in. The last
  // run is the one that was not cut short.
  void crash_everywhere(const State& files, bool links, const std::function<void(Fs&)>& op,
                        const std::function<void(const State&)>& check) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("power lost at call " + std::to_string(n) + (links ? "" : ", no hard links"));
      PowerLossFs disk;
      for (const auto& [path, bytes] : files) disk.put(path, bytes);
      if (!links) disk.without_links();
      disk.crash_at(n);
      op(disk);
      disk.after_crash([&](const State& s) {
        check(s);
        return !HasFailure();
      });
      if (HasFailure() || !disk.crashed()) return;
      ASSERT_LT(n, 500);
    }
  }

  // The file at `key` holds one of `allowed`; a missing file passes when `may_miss`.
  static void expect_one_of(const State& s, const std::string& key, const std::set<std::string>& allowed,
                            bool may_miss = true) {
    auto it = s.find(key);
    if (it == s.end()) {
      EXPECT_TRUE(may_miss) << key << " is gone";
      return;
    }
    EXPECT_TRUE(allowed.count(it->second)) << key << " holds " << it->second.substr(0, 200);
  }

  static std::int64_t progress_in(const State& s, const std::string& key) {
    auto it = s.find(key);
    if (it == s.end()) return INT64_MIN;
    const auto value = json::parse(it->second);
    return value && value->root().is_object() ? _prog_of(*value) : INT64_MIN;
  }
};

std::string record_text(int n) {
  const std::string c = std::to_string(n);
  return R"({"max": )" + c + R"(, "vesk": )" + c + R"(, "gameData": {"vtl_prog_v2": ")" + c +
         R"(", "vtl_vesk_v1": ")" + c + R"(", "page": "level )" + c + R"("}})";
}

// Two saves in a row from a save file at 5: the first (to 6) answers true before
// the second (to 7) starts. Wherever the power goes, every file is whole and the
// save file never holds less than the last save that answered true.
TEST_F(PowerLoss, SavesNeverLeaveATornFileOrLoseAnAnsweredSave) {
  struct Case {
    const char* name;
    std::vector<int> backups;  // the generations present before, by number (1..3) -> record
  };
  const Case cases[] = {
      {"three backups", {4, 3, 2}},
      {"no backups", {}},
      {"backup 1 missing, backup 2 present", {0, 3}},
  };
  for (const Case& c : cases) {
    for (bool links : {true, false}) {
      for (bool game_data : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (game_data ? ", save_game_data" : ", save"));
        State files{{save_key(), record_text(5)}};
        std::set<std::string> texts = {record_text(5), record_text(6), record_text(7)};
        for (std::size_t i = 0; i < c.backups.size(); ++i) {
          if (c.backups[i] == 0) continue;
          files[backup_key(static_cast<int>(i) + 1)] = record_text(c.backups[i]);
          texts.insert(record_text(c.backups[i]));
        }
        bool first_answered = false;
        bool second_answered = false;
        const auto op = [&](Fs& fs) {
          Store store(fs);
          const auto write = [&](int n) {
            json::Document v = J(record_text(n));
            return game_data ? store.save_game_data(std::move(v)) : store.save(std::move(v));
          };
          first_answered = write(6);
          second_answered = first_answered && write(7);
        };
        crash_everywhere(files, links, op, [&](const State& s) {
          expect_one_of(s, save_key(), texts, false);
          for (int i = 1; i <= BACKUP_COUNT; ++i) expect_one_of(s, backup_key(i), texts);
          EXPECT_GE(progress_in(s, save_key()), second_answered ? 7 : first_answered ? 6 : 5);
        });
        EXPECT_TRUE(second_answered);  // the run that was not cut short saved both
      }
    }
  }
}

// A save whose merge changes the record (counters below the stored ones, no
// mirrors, a key of the old record carried over), cut short anywhere: the
// temporary file may hold the record as it came before the merge's text
// replaces it, yet the save file only ever holds the old record or the merged
// one, whole.
TEST_F(PowerLoss, AMergedSaveLeavesTheOldRecordOrTheMergedOne) {
  const std::string page_5 =
      R"({"max": 7, "vesk": 7, "gameData": {"vtl_prog_v2": "7", "vtl_vesk_v1": "7", "page": "level 5"}})";
  struct Case {
    const char* name;
    bool game_data;
    std::string sent;
    std::string merged;
  };
  const Case cases[] = {
      {"save_game_data, counters below the stored", true, record_text(5), page_5},
      {"save_game_data, no mirrors", true, R"({"max": 8, "vesk": 8, "gameData": {"page": "x"}})",
       R"({"max": 8, "vesk": 8, "gameData": {"page": "x", "vtl_prog_v2": "8", "vtl_vesk_v1": "8"}})"},
      {"save, a key of the old record carried over", false,
       R"({"max": 8, "vesk": 8, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "8"}})",
       R"({"max": 8, "vesk": 8, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "8"}, "extra": 1})"},
  };
  const std::string stored =
      R"({"max": 7, "vesk": 7, "gameData": {"vtl_prog_v2": "7", "vtl_vesk_v1": "7", "page": "level 7"}, )"
      R"("extra": 1})";
  for (const Case& c : cases) {
    for (bool links : {true, false}) {
      SCOPED_TRACE(c.name);
      bool answered = false;
      crash_everywhere(
          {{save_key(), stored}}, links,
          [&](Fs& fs) {
            Store store(fs);
            answered = c.game_data ? store.save_game_data(J(c.sent)) : store.save(J(c.sent));
          },
          [&](const State& s) {
            expect_one_of(s, save_key(),
                          answered ? std::set<std::string>{c.merged} : std::set{stored, c.merged}, false);
            expect_one_of(s, backup_key(1), {stored});
          });
      EXPECT_TRUE(answered);
    }
  }
}

// A save over a save file that holds no record, cut short anywhere: the damaged
// bytes are kept (in the save file or aside), the backups that hold records are
// never touched, and once the save has answered true the save file holds at
// least the newest backup's progress, though the page sent less.
TEST_F(PowerLoss, ASaveOverADamagedSaveFileLosesNothing) {
  const std::string damaged = R"({"max": 9, "gam)";
  const State files{{save_key(), damaged}, {backup_key(1), record_text(4)}, {backup_key(2), record_text(3)}};
  for (bool links : {true, false}) {
    bool answered = false;
    crash_everywhere(
        files, links, [&](Fs& fs) { answered = Store(fs).save_game_data(J(record_text(2))); },
        [&](const State& s) {
          EXPECT_EQ(s.at(backup_key(1)), record_text(4));
          EXPECT_EQ(s.at(backup_key(2)), record_text(3));
          EXPECT_FALSE(s.count(backup_key(3)));
          bool kept = s.at(save_key()) == damaged;
          for (const auto& [path, bytes] : s)
            kept = kept || (is_damaged_name(fs::path(path).filename().string()) && bytes == damaged);
          EXPECT_TRUE(kept) << "the damaged save file is gone";
          if (answered || s.at(save_key()) != damaged) {
            EXPECT_GE(progress_in(s, save_key()), 4);
          }
        });
    EXPECT_TRUE(answered);
  }
}

// The start-up steps, each cut short anywhere: recovery of a damaged save file,
// adoption from a folder the probe passed over, first-run adoption of the legacy
// save, and the migration of legacy counters.
TEST_F(PowerLoss, StartupStepsNeverLeaveATornFile) {
  const std::string damaged = R"({"max": 9, "vesk": 9, "gameDa)";
  const std::string legacy_9 = R"({"max": 9, "vesk": 2})";
  const std::string migrated_9 =
      R"({"max": 9, "vesk": 5, "gameData": {"vtl_prog_v2": "9", "vtl_vesk_v1": "5", )"
      R"("page": "level 5"}})";
  const std::string appdata_legacy = appdata_legacy_path().string();
  struct Case {
    const char* name;
    State files;
    std::set<std::string> save_may_hold;  // besides, each backup keeps its bytes
    bool save_may_miss;
  };
  const Case cases[] = {
      {"recovery from backup 1",
       {{save_key(), damaged}, {backup_key(1), record_text(4)}, {backup_key(2), record_text(3)}},
       {damaged, record_text(4)},
       false},
      {"migration of a legacy save",
       {{save_key(), record_text(5)},
        {backup_key(1), record_text(4)},
        {LEGACY_PATHS()[0].string(), legacy_9}},
       {record_text(5), migrated_9},
       false},
      {"first-run adoption", {{appdata_legacy, record_text(3)}}, {record_text(3)}, true},
  };
  for (const Case& c : cases) {
    for (bool links : {true, false}) {
      SCOPED_TRACE(c.name);
      crash_everywhere(
          c.files, links, [](Fs& fs) { run_startup_save_steps(fs); },
          [&](const State& s) {
            expect_one_of(s, save_key(), c.save_may_hold, c.save_may_miss);
            std::set<std::string> generations = c.save_may_hold;
            for (int i = 1; i <= BACKUP_COUNT; ++i) {
              if (auto b = c.files.find(backup_key(i)); b != c.files.end()) generations.insert(b->second);
            }
            for (int i = 1; i <= BACKUP_COUNT; ++i) expect_one_of(s, backup_key(i), generations);
            // The damaged bytes are never lost: once the save file no longer
            // holds them, a damaged file holds them whole.
            if (c.files.count(save_key()) && c.files.at(save_key()) == damaged &&
                (!s.count(save_key()) || s.at(save_key()) != damaged)) {
              bool kept = false;
              for (const auto& [path, bytes] : s)
                kept = kept || (is_damaged_name(fs::path(path).filename().string()) && bytes == damaged);
              EXPECT_TRUE(kept) << "the damaged save file is gone";
            }
            // Whatever happened, the progress on disk stays reachable.
            if (c.files.count(save_key()) && s.at(save_key()) != damaged) {
              EXPECT_GE(progress_in(s, save_key()), progress_in(c.files, save_key()));
            }
          });
    }
  }
}

}  // namespace
}  // namespace vtl::store::testing
