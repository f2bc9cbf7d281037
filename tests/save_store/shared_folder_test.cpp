// A save folder must be the player's: one that another user made in a shared
// place (a sticky world-writable folder, as /tmp is), or one that others may
// write in, is passed over, left as it is and never read for a record; the
// probe goes on to the next place. A folder the probe makes is 0700.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "save_store/migration.h"
#include "save_store/paths.h"
#include "store_fixture.h"
#include "tests/support/second_account.h"

namespace vtl::store::testing {
namespace {

struct Seen {
  unsigned mode = 0;
  uid_t owner = 0;
  std::set<std::string> names;
  bool operator==(const Seen&) const = default;
};

Seen seen(const fs::path& folder) {
  Seen s;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return s;
  s.mode = st.st_mode & 07777;
  s.owner = st.st_uid;
  for (const auto& entry : fs::directory_iterator(folder)) s.names.insert(entry.path().filename().string());
  return s;
}

class SharedFolder : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A shared place as /tmp is: sticky and writable by all.
    std::string pattern = (fs::temp_directory_path() / "vtl-shared-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    shared_ = pattern;
    fs::permissions(shared_, fs::perms(01777));
    set_env("VTL_SAVE_DIR", shared_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(shared_, ec);
    StoreTest::TearDown();
  }
  // A start and a save, as the launcher makes them.
  void start_and_save() {
    settle_paths();
    (void)run_startup_save_steps();
    EXPECT_TRUE(store().save_game_data(J(R"({"max": 1})")));
  }
  fs::path players_fallback() const { return root_ / "appdata" / "Vantorel" / "GameData.json"; }

  fs::path shared_;
};

TEST_F(SharedFolder, AnotherUsersFolderIsPassedOverAndLeftAsItIs) {
  if (!test::have_second_account()) GTEST_SKIP() << "needs root, to be a second user of the machine";
  const fs::path theirs = shared_ / "Vantorel";
  // What they left for the player: progress to lower or raise, a legacy save
  // to migrate, and a link at the temporary file's name.
  const std::string plant = "cd '" + shared_.string() +
                            "' && mkdir -m MODE Vantorel && cd Vantorel && "
                            "echo '{\"max\": 99, \"gameData\": {\"planted\": \"1\"}}' > GameData.json && "
                            "echo '{\"max\": 98}' > save.json && ln -s ../elsewhere GameData.json.tmp";
  struct Case {
    const char* name;
    const char* mode;
  };
  const Case cases[] = {
      {"writable by all", "0777"},
      {"closed to others", "0755"},
      {"private to them", "0700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(theirs);
    fs::remove_all(root_ / "appdata");
    std::string command = plant;
    command.replace(command.find("MODE"), 4, c.mode);
    ASSERT_TRUE(test::as_second_account(command));
    const Seen before = seen(theirs);

    start_and_save();

    EXPECT_EQ(SAVE_PATH(), players_fallback()) << "the probe did not go on to the next place";
    EXPECT_EQ(seen(theirs), before) << "their folder was changed";
    EXPECT_EQ(read_bytes(theirs / "GameData.json"), "{\"max\": 99, \"gameData\": {\"planted\": \"1\"}}\n");
    const std::string saved = save_text().value_or("");
    EXPECT_EQ(saved.find("planted"), std::string::npos) << "a record of their folder came in: " << saved;
    EXPECT_EQ(saved.find("99"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("98"), std::string::npos) << saved;
    EXPECT_FALSE(fs::exists(shared_ / "elsewhere"));
  }
}

// A folder of the player's own that others may write in (an older launcher
// made it with the player's umask 002, or the player opened it) holds the
// player's progress: it is used, once closed to everyone else.
TEST_F(SharedFolder, AFolderOfThePlayersThatOthersMayWriteInIsClosedAndUsed) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool used;
  };
  const Case cases[] = {
      {"none there: made, 0700", fs::perms::none, true},
      {"the player's, 0700", fs::perms(0700), true},
      {"the player's, open to read: used and closed", fs::perms(0755), true},
      {"the player's, writable by all: used and closed", fs::perms(0777), true},
      {"the player's, writable by its group: used and closed", fs::perms(0770), true},
      {"the player's, writable by others: used and closed", fs::perms(0703), true},
  };
  const fs::path folder = shared_ / "Vantorel";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove_all(root_ / "appdata");
    if (c.mode != fs::perms::none) {
      fs::create_directory(folder);
      fs::permissions(folder, c.mode);
    }

    start_and_save();

    EXPECT_EQ(SAVE_PATH(), c.used ? folder / "GameData.json" : players_fallback());
    if (c.used) {
      EXPECT_EQ(seen(folder).mode, 0700u);
    } else {
      EXPECT_EQ(seen(folder), (Seen{static_cast<unsigned>(c.mode), ::geteuid(), {}}));
    }
  }
}

}  // namespace
}  // namespace vtl::store::testing
