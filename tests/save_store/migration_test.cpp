// First-run adoption and migrate_legacy on real files, run as start-up runs them.

#include <gtest/gtest.h>

#include "fault_fs.h"
#include "save_store/files.h"
#include "save_store/migration.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

// Runs adoption and then migration over a save file and two legacy saves written as real files. It
// compares whole texts, so key order and the spelling of numbers count as well as values. lay_out
// sets the scene, start_up runs the two steps in their order, and damaged collects what was kept
// aside. The table holds the outcomes; the tests after it cover a second start, both legacy paths
// naming one file, and file operations that fail through FaultFs.
class Migration : public StoreTest {
 protected:
  // Lays out the save file and both legacy saves; nullptr leaves a file out.
  void lay_out(const char* save, const char* here, const char* appdata) {
    // Emptying the folder also clears damaged files of the previous row, which damaged() would
    // otherwise count again.
    fs::remove_all(save_folder());
    fs::create_directories(save_folder());
    const fs::path files[] = {SAVE_PATH(), LEGACY_PATHS()[0], LEGACY_PATHS()[1]};
    const char* texts[] = {save, here, appdata};
    for (int i = 0; i < 3; ++i) {
      fs::remove(files[i]);
      if (texts[i]) write_bytes(files[i], texts[i]);
    }
    for (int i = 1; i <= 3; ++i) fs::remove(_backup_path(i));
  }
  // The texts of the damaged files kept aside.
  std::vector<std::string> damaged() const {
    std::vector<std::string> texts;
    if (!fs::exists(save_folder())) return texts;
    for (const auto& entry : fs::directory_iterator(save_folder())) {
      if (is_damaged_name(entry.path().filename().string())) texts.push_back(*read_bytes(entry.path()));
    }
    return texts;
  }
  static void start_up() {
    // Adoption goes first because it needs the save file to be absent. Were migration first, it
    // would build a file from the counters alone, and a key such as "x": "y" of the legacy record
    // would not be carried over.
    adopt_legacy();
    migrate_legacy();
  }
};

// Keeps a missing file (nullopt) apart from an empty one (""); building a std::string from nullptr
// would be undefined.
std::optional<std::string> text_or_none(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

// A counter ends at the highest of the save file's top-level value, its gameData mirror and the
// top-level values of both legacy saves. Keys already there keep their place, and new ones are
// appended in the order gameData, max, vesk. The file is rewritten only when something rises.
TEST_F(Migration, RaisesTheSaveFileToTheBestCounters) {
  struct Case {
    const char* name;
    const char* save;     // the save file; nullptr: none
    const char* here;     // legacy save in the save folder
    const char* appdata;  // legacy save in the application-data folder
    const char* after;    // the save file afterwards; nullptr: none
    const char* backup1;  // backup 1 afterwards; nullptr: none
  };
  // In the row "adoption, then migration" the application-data save with max 4 is copied first.
  // Migration then finds max 6 in the other legacy save, raises max and its mirror to 6 and adds
  // the vesk mirror "1". Backup 1 is therefore the adopted text, still with max 4. A legacy save
  // in the save folder alone is not adopted, so its x does not reach the file built from the
  // counters.
  const Case cases[] = {
      {"top level rises to the mirror", R"({"max": 5, "gameData": {"vtl_prog_v2": "7"}})", nullptr, nullptr,
       R"({"max": 7, "gameData": {"vtl_prog_v2": "7"}})", R"({"max": 5, "gameData": {"vtl_prog_v2": "7"}})"},
      {"mirrors created", R"({"max": 9, "vesk": 2})", nullptr, nullptr,
       R"({"max": 9, "vesk": 2, "gameData": {"vtl_prog_v2": "9", "vtl_vesk_v1": "2"}})",
       R"({"max": 9, "vesk": 2})"},
      {"number mirror counts as its string", R"({"max": 3, "gameData": {"vtl_prog_v2": 3}})", nullptr,
       nullptr, R"({"max": 3, "gameData": {"vtl_prog_v2": 3}})", nullptr},
      {"mirror \"3.0\" reads as 0", R"({"max": 3, "gameData": {"vtl_prog_v2": "3.0"}})", nullptr, nullptr,
       R"({"max": 3, "gameData": {"vtl_prog_v2": "3"}})",
       R"({"max": 3, "gameData": {"vtl_prog_v2": "3.0"}})"},
      {"negative max rises to 0", R"({"max": -5})", nullptr, nullptr, R"({"max": 0, "gameData": {}})",
       R"({"max": -5})"},
      {"gameData's max and top-level mirrors are not read",
       R"({"vesk": 3, "gameData": {"vtl_vesk_v1": "3", "max": 9}, "vtl_prog_v2": 9})", nullptr, nullptr,
       R"({"vesk": 3, "gameData": {"vtl_vesk_v1": "3", "max": 9}, "vtl_prog_v2": 9})", nullptr},
      {"nothing to raise: gameData \"x\" stays", R"({"max": 0, "gameData": "x"})", nullptr, nullptr,
       R"({"max": 0, "gameData": "x"})", nullptr},
      {"gameData \"x\" replaced when something rises", R"({"max": 2, "gameData": "x"})", nullptr, nullptr,
       R"({"max": 2, "gameData": {"vtl_prog_v2": "2"}})", R"({"max": 2, "gameData": "x"})"},
      {"string max raised by a legacy string", R"({"max": "5", "gameData": {"vtl_prog_v2": "5"}})",
       R"({"max": "12"})", nullptr, R"({"max": 12, "gameData": {"vtl_prog_v2": "12"}})",
       R"({"max": "5", "gameData": {"vtl_prog_v2": "5"}})"},
      {"string max kept when not raised", R"({"max": "5", "gameData": {"vtl_prog_v2": "5"}})", nullptr,
       nullptr, R"({"max": "5", "gameData": {"vtl_prog_v2": "5"}})", nullptr},
      {"both legacy saves count",
       R"({"max": 6, "vesk": 1, "gameData": {"vtl_prog_v2": "6", "vtl_vesk_v1": "1", "x": 3}})",
       R"({"max": 8})", R"({"vesk": 4})",
       R"({"max": 8, "vesk": 4, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "4", "x": 3}})",
       R"({"max": 6, "vesk": 1, "gameData": {"vtl_prog_v2": "6", "vtl_vesk_v1": "1", "x": 3}})"},
      {"legacy gameData is not read", R"({"max": 10, "gameData": {"vtl_prog_v2": "10", "vtl_vesk_v1": "0"}})",
       R"({"max": 12, "gameData": {"vtl_prog_v2": "20"}})", nullptr,
       R"({"max": 12, "gameData": {"vtl_prog_v2": "12", "vtl_vesk_v1": "0"}})",
       R"({"max": 10, "gameData": {"vtl_prog_v2": "10", "vtl_vesk_v1": "0"}})"},
      {"no save file: built from the counters alone", nullptr, R"({"max": 4, "vesk": 2, "x": 1})", nullptr,
       R"({"gameData": {"vtl_prog_v2": "4", "vtl_vesk_v1": "2"}, "max": 4, "vesk": 2})", nullptr},
      {"no save file, legacy counters 0: nothing written", nullptr, R"({"max": 0})", nullptr, nullptr,
       nullptr},
      {"adoption, then migration", nullptr, R"({"max": 6})", R"({"max": 4, "vesk": 1, "x": "y"})",
       R"({"max": 6, "vesk": 1, "x": "y", "gameData": {"vtl_prog_v2": "6", "vtl_vesk_v1": "1"}})",
       R"({"max": 4, "vesk": 1, "x": "y"})"},
      {"adoption alone when nothing rises", nullptr, nullptr,
       R"({"max": 2, "vesk": 0, "gameData": {"vtl_prog_v2": "2", "vtl_vesk_v1": "0"}})",
       R"({"max": 2, "vesk": 0, "gameData": {"vtl_prog_v2": "2", "vtl_vesk_v1": "0"}})", nullptr},
      {"damaged save file: no adoption, rebuilt, kept aside", "{oops", nullptr, R"({"max": 3})",
       R"({"gameData": {"vtl_prog_v2": "3"}, "max": 3})", nullptr},
      {"empty save file: no adoption", "", nullptr, R"({"max": 2})",
       R"({"gameData": {"vtl_prog_v2": "2"}, "max": 2})", nullptr},
      {"damaged save file, nothing to raise: left as it is", "{oops", nullptr, nullptr, "{oops", nullptr},
      {"legacy array: neither adopted nor read", nullptr, "[1, 2]", R"([{"max": 9}])", nullptr, nullptr},
      {"damaged legacy saves are skipped", R"({"max": 1, "gameData": {"vtl_prog_v2": "1"}})", "{\"max\": 9",
       "\xEF\xBB\xBF\xEF\xBB\xBF{\"max\": 9}", R"({"max": 1, "gameData": {"vtl_prog_v2": "1"}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out(c.save, c.here, c.appdata);
    start_up();
    EXPECT_EQ(save_text(), text_or_none(c.after));
    EXPECT_EQ(backup_text(1), text_or_none(c.backup1));
    // A save file that held no record and was written over is kept aside.
    const auto record = c.save ? json::parse(c.save) : std::nullopt;
    // With "{oops" and a legacy max of 3 the file is rebuilt, so the old text must be kept aside;
    // with nothing to raise, after equals save and no copy is expected. c.save is tested first so
    // that a null pointer is not compared as a string.
    const bool kept = c.save && !(record && record->root().is_object()) && text_or_none(c.after) != c.save;
    EXPECT_EQ(damaged(), kept ? std::vector<std::string>{c.save} : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp_path()));
    // Legacy saves are only read.
    EXPECT_EQ(read_bytes(LEGACY_PATHS()[0]), text_or_none(c.here));
    EXPECT_EQ(read_bytes(LEGACY_PATHS()[1]), text_or_none(c.appdata));
  }
}

TEST_F(Migration, AdoptionCopiesTheObjectInTheTextForm) {
  // One leading byte-order mark is accepted, while the table's last row has two and counts as
  // damaged. The record is parsed and written anew: the mark, the extra spaces and the line break
  // go, and the escaped é becomes the two UTF-8 bytes C3 A9.
  lay_out(nullptr, nullptr, "\xEF\xBB\xBF{ \"name\" : \"Caf\\u00e9\",\n \"max\": 0 }");
  adopt_legacy();
  EXPECT_EQ(save_text(), "{\"name\": \"Caf\xC3\xA9\", \"max\": 0}");
  EXPECT_FALSE(fs::exists(tmp_path()));
  EXPECT_FALSE(fs::exists(_backup_path(1)));
}

TEST_F(Migration, SecondStartWritesNothing) {
  lay_out(R"({"max": 2})", R"({"max": 5, "vesk": 1})", nullptr);
  start_up();
  const auto first = save_text();
  // The time stamp shows a rewrite that the text alone would hide, since the same bytes could be
  // written again.
  const auto written_at = fs::last_write_time(SAVE_PATH());
  ASSERT_EQ(first, R"({"max": 5, "gameData": {"vtl_prog_v2": "5", "vtl_vesk_v1": "1"}, "vesk": 1})");
  start_up();
  EXPECT_EQ(save_text(), first);
  EXPECT_EQ(fs::last_write_time(SAVE_PATH()), written_at);
  EXPECT_EQ(backup_text(1), R"({"max": 2})");
  // A second write would have moved {"max": 2} on to backup 2.
  EXPECT_FALSE(fs::exists(_backup_path(2)));
}

TEST_F(Migration, SaveFolderInTheApplicationDataFolderAdoptsItsOwnLegacySave) {
  // Without this variable the save folder is the application-data folder, so both legacy paths
  // name one file. That file is adopted with its key a, unlike a save found through the first
  // legacy path alone.
  set_env("VTL_SAVE_DIR", nullptr);
  settle_paths();
  ASSERT_EQ(SAVE_PATH(), root_ / "appdata" / "Vantorel" / "GameData.json");
  ASSERT_EQ(LEGACY_PATHS()[0], LEGACY_PATHS()[1]);
  write_bytes(LEGACY_PATHS()[0], R"({"max": 4, "a": 1})");
  start_up();
  EXPECT_EQ(save_text(), R"({"max": 4, "a": 1, "gameData": {"vtl_prog_v2": "4"}})");
  EXPECT_EQ(backup_text(1), R"({"max": 4, "a": 1})");
}

// The adoption's copy cannot leave a half-written save file, whichever of its file
// operations fails.
TEST_F(Migration, FailedAdoptionLeavesNoPartialSaveFile) {
  // Already in the written form, so a whole copy equals it byte for byte and a cut one shows as a
  // difference.
  const std::string legacy = R"({"max": 4, "x": ")" + std::string(10000, 'y') + "\"}";
  // Round n lets call n fail. The first round that ends without a failure shows that the calls ran
  // out, and it must leave the full copy.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    lay_out(nullptr, nullptr, legacy.c_str());
    FaultFs faults;
    faults.fail_call(n);
    adopt_legacy(faults);
    EXPECT_EQ(faults.open_files(), 0);
    const auto saved = save_text();
    if (saved) {
      EXPECT_EQ(*saved, legacy);
    }
    if (!faults.failed()) {
      EXPECT_EQ(saved, legacy);
      break;
    }
    ASSERT_LT(n, 50);
  }
}

TEST_F(Migration, FailedWriteIsMadeAgainAtTheNextStart) {
  lay_out(R"({"max": 2})", R"({"max": 5})", nullptr);
  FaultFs faults;
  faults.fail_every(Op::replace, SAVE_PATH());
  migrate_legacy(faults);
  EXPECT_EQ(save_text(), R"({"max": 2})");
  EXPECT_FALSE(fs::exists(_backup_path(1))) << "a failed write makes no backup";
  // The legacy save was only read, so its max of 5 is still there to raise the save file from 2.
  migrate_legacy();
  EXPECT_EQ(save_text(), R"({"max": 5, "gameData": {"vtl_prog_v2": "5"}})");
}

}  // namespace
}  // namespace vtl::store::testing
