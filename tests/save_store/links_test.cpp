// Links planted at the save names, as another program of the machine would
// plant them: real symbolic links on the real disk, to a file of the player's
// elsewhere and to a name where nothing is yet. No save name is followed: the
// saves, loads and start-up steps neither read nor write through a link,
// create nothing where one points, and go on as if it were any odd file.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "save_store/migration.h"
#include "save_store/paths.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

// A file of the player's outside the save folder, holding a record that
// would show in the saves had it been read through a link.
constexpr char kElsewhere[] = R"({"max": 99, "vesk": 99, "gameData": {"from": "elsewhere"}})";

class PlantedLinks : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    outside_ = root_ / "outside";
  }
  std::vector<std::string> outside_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The damaged files beside the save file that are links to `target`.
  int kept_aside_links_to(const fs::path& target) const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(save_folder())) {
      if (is_damaged_name(entry.path().filename().string()) && fs::is_symlink(entry.symlink_status()) &&
          fs::read_symlink(entry.path()) == target)
        ++n;
    }
    return n;
  }
  fs::path outside_;
};

TEST_F(PlantedLinks, AreNeitherFollowedNorWrittenThroughAndTheSavesGoOn) {
  struct Case {
    const char* name;  // where the link is planted, in the save folder
    bool kept_aside;   // kept aside as a damaged file (a backup slot is passed over instead)
  };
  const Case cases[] = {
      {"GameData.json.tmp", true},   {"GameData.lock", true},       {"GameData.json", true},
      {"GameData.bak1.json", false}, {"GameData.bak2.json", false}, {"GameData.bak1.json.tmp", false},
      {"save.json", false},          {".write_test", false},
  };
  for (const Case& c : cases) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (dangling ? ", to where nothing is" : ", to a file of the player's"));
      for (const char* folder : {"saves", "appdata", "outside"}) fs::remove_all(root_ / folder);
      write_bytes(outside_ / "precious.json", kElsewhere);
      settle_paths();
      ASSERT_TRUE(store().save_game_data(J(R"({"max": 1})")));
      ASSERT_TRUE(store().save_game_data(J(R"({"max": 2})")));
      const fs::path target = outside_ / (dangling ? "made-through-the-link" : "precious.json");
      const fs::path planted = save_folder() / c.name;
      fs::remove(planted);
      fs::create_symlink(target, planted);

      // A start (the probe and the start-up steps), saves, loads.
      settle_paths();
      (void)run_startup_save_steps();
      ASSERT_TRUE(store().save_game_data(J(R"({"max": 3, "gameData": {"level": "3"}})")));
      ASSERT_TRUE(store().save(J(R"({"max": 4, "gameData": {"level": "4"}})")));
      const std::optional<json::Document> loaded = store().load();

      EXPECT_EQ(read_bytes(outside_ / "precious.json"), kElsewhere) << "written through the link";
      EXPECT_EQ(outside_names(), std::vector<std::string>{"precious.json"}) << "made through the link";
      ASSERT_TRUE(loaded);
      const std::string text = json::to_text(*loaded);
      EXPECT_EQ(*json::member(loaded->root(), "max"), json::Value(4)) << text;
      EXPECT_EQ(text.find("elsewhere"), std::string::npos) << "read through the link: " << text;
      const std::string stored = save_text().value_or("");
      EXPECT_EQ(stored.find("elsewhere"), std::string::npos) << stored;
      EXPECT_EQ(SAVE_PATH(), root_ / "saves" / "Vantorel" / "GameData.json");
      if (c.kept_aside) {
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(planted)));
        EXPECT_EQ(kept_aside_links_to(target), 1);
      }
    }
  }
}

}  // namespace
}  // namespace vtl::store::testing
