// The save-folder probe with real temporary folders and environment variables.

#include <gtest/gtest.h>

#include <vector>

#include "save_store/paths.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

// Points the environment variables at folders under a temporary root, calls settle_paths and
// checks which folder the probe chose and what it left on disk. The candidates are VTL_SAVE_DIR,
// then APPDATA, then the home folder, each with Vantorel appended. The variables have to be set
// before settle_paths, which works the paths out from them.
class SaveFolderProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_root();
    // A regular file in a candidate's path, as in "file/sub", makes creating that folder fail
    // without any change to permissions.
    write_bytes(root_ / "file", "not a folder");
  }
  void TearDown() override {
    // The environment belongs to the whole process and would outlast this test.
    set_env("VTL_SAVE_DIR", nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // nullptr unsets the variable, "" sets it empty, anything else is under root_.
  void point(const char* name, const char* under_root) {
    // An empty value has to be set as it is: joined to root_ it would name the root itself.
    if (under_root == nullptr || *under_root == '\0') {
      set_env(name, under_root);
    } else {
      set_env(name, root_ / under_root);
    }
  }
  fs::path root_;
};

TEST_F(SaveFolderProbe, TakesTheFirstCandidateThatPassesTheWriteTest) {
  struct Case {
    const char* name;
    const char* vtl_save_dir;
    const char* appdata;
    const char* expected;  // the save folder, under root_
    bool created;
  };
  const Case cases[] = {
      {"VTL_SAVE_DIR unset: application-data folder", nullptr, "appdata", "appdata/Vantorel", true},
      {"VTL_SAVE_DIR empty is ignored", "", "appdata", "appdata/Vantorel", true},
      {"VTL_SAVE_DIR names a parent that does not exist yet", "new/parent", "appdata", "new/parent/Vantorel",
       true},
      {"VTL_SAVE_DIR where no folder can be made", "file/sub", "appdata", "appdata/Vantorel", true},
      {"write-test file cannot be made", "blocked", "appdata", "appdata/Vantorel", true},
      {"APPDATA unset: home folder, created and tested", nullptr, nullptr, "home/Vantorel", true},
      {"APPDATA empty: home folder", nullptr, "", "home/Vantorel", true},
      {"every candidate fails: home folder, not created", "file/a", "file/b", "home/Vantorel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders of earlier rows must go, or is_directory below could not tell whether this run
    // created the one it names.
    fs::remove_all(root_ / "appdata");
    fs::remove_all(root_ / "home");
    fs::remove_all(root_ / "new");
    fs::create_directories(root_ / "blocked" / "Vantorel" / ".write_test");  // a folder where the file goes
    point("VTL_SAVE_DIR", c.vtl_save_dir);
    point("APPDATA", c.appdata);
    point(kHomeVariable, "home");

    settle_paths();

    const fs::path folder = root_ / c.expected;
    EXPECT_EQ(SAVE_PATH(), folder / "GameData.json");
    EXPECT_EQ(PROFILE_PATH(), folder / "webview_profile");
    EXPECT_EQ(LEGACY_PATHS()[0], folder / "save.json");
    // The second legacy path follows APPDATA wherever the save folder ends up, with home standing
    // in for an unset or empty value. For "new/parent" the save folder is new/parent/Vantorel, yet
    // this path stays under appdata/Vantorel.
    const fs::path appdata = (c.appdata && *c.appdata) ? root_ / c.appdata : root_ / "home";
    EXPECT_EQ(LEGACY_PATHS()[1], appdata / "Vantorel" / "save.json");
    EXPECT_EQ(fs::is_directory(folder), c.created);
    EXPECT_FALSE(fs::exists(folder / ".write_test"));
  }
}

// Every candidate's folder but the settled one, and the home fallback, in the
// probe's order and each once, is where progress may have been left; naming
// them creates nothing.
TEST_F(SaveFolderProbe, NamesEveryOtherFolderWithoutCreatingIt) {
  struct Case {
    const char* name;
    const char* vtl_save_dir;
    const char* appdata;
    std::vector<const char*> others;  // under root_
  };
  // In the third row APPDATA and home give the same folder, so it is listed once. In the last row
  // home has become the save folder, so only the two failed candidates remain.
  const Case cases[] = {
      {"first candidate passes", "mine", "appdata", {"appdata/Vantorel", "home/Vantorel"}},
      {"first candidate fails", "file/sub", "appdata", {"file/sub/Vantorel", "home/Vantorel"}},
      {"application-data folder is the home folder", "mine", "home", {"home/Vantorel"}},
      {"every candidate fails", "file/a", "file/b", {"file/a/Vantorel", "file/b/Vantorel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check at the end expects the other folders not to exist, so none may be left from an
    // earlier row.
    fs::remove_all(root_ / "appdata");
    fs::remove_all(root_ / "home");
    point("VTL_SAVE_DIR", c.vtl_save_dir);
    point("APPDATA", c.appdata);
    point(kHomeVariable, "home");
    settle_paths();
    std::vector<fs::path> expected;
    for (const char* other : c.others) expected.push_back(root_ / other);
    EXPECT_EQ(paths().other_folders, expected);
    for (const fs::path& other : paths().other_folders) {
      if (other != root_ / c.vtl_save_dir / "Vantorel") {
        EXPECT_FALSE(fs::exists(other)) << other;
      }
    }
  }
}

TEST_F(SaveFolderProbe, VtlSaveDirWinsOverTheApplicationDataFolder) {
  point("VTL_SAVE_DIR", "mine");
  point("APPDATA", "appdata");
  settle_paths();
  EXPECT_EQ(SAVE_PATH(), root_ / "mine" / "Vantorel" / "GameData.json");
  EXPECT_FALSE(fs::exists(root_ / "appdata"));  // never tried
}

TEST_F(SaveFolderProbe, LeftoverWriteTestFileIsOverwrittenAndRemoved) {
  // A regular file of this name is harmless, whereas the folder of this name in the table above
  // makes the candidate fail.
  write_bytes(root_ / "appdata" / "Vantorel" / ".write_test", "from an earlier run");
  set_env("VTL_SAVE_DIR", nullptr);
  point("APPDATA", "appdata");
  settle_paths();
  EXPECT_EQ(SAVE_PATH().parent_path(), root_ / "appdata" / "Vantorel");
  EXPECT_FALSE(fs::exists(root_ / "appdata" / "Vantorel" / ".write_test"));
}

TEST_F(SaveFolderProbe, RelativeCandidatesAreResolvedAgainstTheWorkingFolder) {
  const fs::path before = fs::current_path();
  // Both relative values below now resolve under root_, so "file/sub" runs into the regular file
  // and fails.
  fs::current_path(root_);
  set_env("VTL_SAVE_DIR", "file/sub");  // fails: the next candidate would be drive D
  set_env("APPDATA", "relative");
  settle_paths();
  // Restored before the checks, so the save path must have been made absolute by settle_paths and
  // cannot depend on the working folder later.
  fs::current_path(before);
  EXPECT_EQ(SAVE_PATH(), root_ / "relative" / "Vantorel" / "GameData.json");
  EXPECT_TRUE(fs::is_directory(root_ / "relative" / "Vantorel"));
  // Without drive letters no "D:" folder appears in the working folder.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().find("D:"), std::string::npos) << entry.path();
  }
}

// Backups are counted from 1 and follow the save file into whichever folder was settled on.
TEST_F(SaveFolderProbe, BackupsLieBesideTheSaveFile) {
  point("VTL_SAVE_DIR", "saves");
  settle_paths();
  const fs::path folder = root_ / "saves" / "Vantorel";
  EXPECT_EQ(_backup_path(1), folder / "GameData.bak1.json");
  EXPECT_EQ(_backup_path(2), folder / "GameData.bak2.json");
  EXPECT_EQ(_backup_path(3), folder / "GameData.bak3.json");
}

}  // namespace
}  // namespace vtl::store::testing
