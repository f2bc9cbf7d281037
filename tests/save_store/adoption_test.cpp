// The record of another save folder brought in at start-up, on real files:
// higher progress brings a record in, a higher vesk count alone only the count,
// and no session's page data are lost when the player goes back and forth.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_writer.h"
#include "save_store/files.h"
#include "save_store/migration.h"
#include "save_store/operations.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

class Adoption : public StoreTest {
 protected:
  fs::path appdata_folder() const { return root_ / "appdata" / "Vantorel"; }
  fs::path home_folder() const { return root_ / "home" / "Vantorel"; }

  static void put(const fs::path& file, const char* text) {
    std::error_code ec;
    fs::remove(file, ec);
    if (text) write_bytes(file, text);
  }
};

TEST_F(Adoption, HigherProgressBringsARecordInAndAHigherVeskCountOnlyTheCount) {
  struct Case {
    const char* name;
    const char* here;     // the save file; nullptr: none
    const char* appdata;  // the application-data folder's save file
    const char* home;     // the home folder's
    const char* after;    // the save file afterwards
    const char* from;     // the folder reported, under the root; "" for none
  };
  const Case cases[] = {
      {"vesk count alone higher: the page data here stay",
       R"({"max": 10, "vesk": 20, "gameData": {"vtl_prog_v2": "10", "vtl_vesk_v1": "20", "inventory": "NEW", "quests": [1]}})",
       R"({"max": 3, "vesk": 50, "gameData": {"vtl_prog_v2": "3", "vtl_vesk_v1": "50", "inventory": "OLD"}})",
       nullptr,
       R"({"max": 10, "vesk": 50, "gameData": {"vtl_prog_v2": "10", "vtl_vesk_v1": "50", "inventory": "NEW", "quests": [1]}})",
       "appdata/Vantorel"},
      {"higher progress: brought in, the gameData keys it lacks stay",
       R"({"max": 3, "vesk": 50, "gameData": {"vtl_prog_v2": "3", "vtl_vesk_v1": "50", "inventory": "OLD", "pet": "cat"}, "top": 1})",
       R"({"max": 10, "vesk": 20, "gameData": {"vtl_prog_v2": "10", "vtl_vesk_v1": "20", "inventory": "NEW"}})",
       nullptr,
       R"({"max": 10, "vesk": 50, "gameData": {"vtl_prog_v2": "10", "vtl_vesk_v1": "50", "inventory": "NEW", "pet": "cat"}})",
       "appdata/Vantorel"},
      {"progress from one folder, the vesk count from another", R"({"max": 1, "gameData": {"a": 1}})",
       R"({"max": 7, "vesk": 1, "gameData": {"b": 2}})", R"({"max": 0, "vesk": 30})",
       R"({"max": 7, "vesk": 30, "gameData": {"b": 2, "vtl_prog_v2": "7", "vtl_vesk_v1": "30", "a": 1}})",
       "appdata/Vantorel"},
      {"no record here: the best elsewhere comes in whole", nullptr, R"({"max": 2, "x": 1})",
       R"({"max": 1, "vesk": 9})",
       R"({"max": 2, "x": 1, "vesk": 9, "gameData": {"vtl_prog_v2": "2", "vtl_vesk_v1": "9"}})",
       "appdata/Vantorel"},
      {"nothing higher elsewhere: nothing written", R"({"max": 5, "vesk": 5})",
       R"({"max": 5, "vesk": 4, "y": 1})", R"({"max": 4, "vesk": 5})", R"({"max": 5, "vesk": 5})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(save_folder());
    fs::create_directories(save_folder());
    put(SAVE_PATH(), c.here);
    put(appdata_folder() / "GameData.json", c.appdata);
    put(home_folder() / "GameData.json", c.home);

    const fs::path from = adopt_from_other_folders(platform_fs());
    EXPECT_EQ(from, *c.from ? root_ / c.from : fs::path());
    EXPECT_EQ(save_text(), c.after);
    // The save file it replaced is the newest backup.
    const bool wrote = std::string(c.after) != (c.here ? c.here : "");
    EXPECT_EQ(backup_text(1), wrote && c.here ? std::optional<std::string>(c.here) : std::nullopt);
    // Nothing elsewhere changes.
    EXPECT_EQ(read_bytes(appdata_folder() / "GameData.json"),
              c.appdata ? std::optional<std::string>(c.appdata) : std::nullopt);
    EXPECT_EQ(read_bytes(home_folder() / "GameData.json"),
              c.home ? std::optional<std::string>(c.home) : std::nullopt);
  }
}

// The player goes back and forth between two save folders (the first was
// read-only for a while) after each had a session of its own: the save
// folder's newer page data against an older record with more vesk elsewhere.
// Every session's keys stay in one of the save files or backups, however many
// saves each session makes.
TEST_F(Adoption, TwoFoldersTakenInTurnKeepEverySessionsKeys) {
  // The application-data folder is the home folder's: the probe's two places
  // are the save folder and the home folder's fallback.
  set_env("APPDATA", nullptr);
  const fs::path first = save_folder();
  const fs::path second = home_folder();
  write_bytes(
      first / "GameData.json",
      R"({"max": 10, "vesk": 20, "gameData": {"vtl_prog_v2": "10", "vtl_vesk_v1": "20", "s0": "first"}})");
  write_bytes(
      second / "GameData.json",
      R"({"max": 3, "vesk": 50, "gameData": {"vtl_prog_v2": "3", "vtl_vesk_v1": "50", "s1": "second"}})");
  std::vector<std::string> keys = {"s0", "s1"};

  for (int session = 2; session < 8; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    const bool in_first = session % 2 == 0;
    // A folder where the write test's file should be makes the first place fail the probe.
    if (in_first) {
      fs::remove_all(first / ".write_test");
    } else {
      fs::create_directories(first / ".write_test");
    }
    settle_paths();
    ASSERT_EQ(SAVE_PATH().parent_path(), in_first ? first : second);
    ASSERT_TRUE(run_startup_save_steps().ran);

    // The page loads, then saves its whole state a few times: in the first
    // folder it makes progress, in the second it earns vesk.
    const auto loaded = store().load();
    ASSERT_TRUE(loaded);
    std::int64_t max = json::member(*loaded, "max")->as_int();
    std::int64_t vesk = json::member(*loaded, "vesk")->as_int();
    const std::string key = "s" + std::to_string(session);
    keys.push_back(key);
    for (int save = 0; save < 4; ++save) {
      (in_first ? max : vesk) += 1;
      const std::string text = R"({"max": )" + std::to_string(max) + R"(, "vesk": )" + std::to_string(vesk) +
                               R"(, "gameData": {"vtl_prog_v2": ")" + std::to_string(max) +
                               R"(", "vtl_vesk_v1": ")" + std::to_string(vesk) + R"(", ")" + key +
                               R"(": 1}})";
      ASSERT_TRUE(store().save_game_data(J(text)));
    }
  }

  std::string kept;
  for (const fs::path& folder : {first, second}) {
    for (const char* name :
         {"GameData.json", "GameData.bak1.json", "GameData.bak2.json", "GameData.bak3.json"})
      kept += read_bytes(folder / name).value_or("");
  }
  for (const std::string& key : keys) EXPECT_NE(kept.find('"' + key + '"'), std::string::npos) << key;
}

}  // namespace
}  // namespace vtl::store::testing
