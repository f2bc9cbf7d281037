// The saves are the player's alone: the folders that hold them are 0700 and
// the files in them 0600, whether made now or by an earlier version.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "save_store/files.h"
#include "save_store/fs.h"
#include "save_store/operations.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

using PrivateFiles = StoreTest;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(PrivateFiles, FoldersAndFilesMadeAtStartAndBySavesAreTheUsersAlone) {
  // The fixture's probe made the save folder and its parent.
  EXPECT_EQ(mode_of(save_folder()), 0700u);
  EXPECT_EQ(mode_of(save_folder().parent_path()), 0700u);
  ASSERT_FALSE(platform_fs().create_dirs(PROFILE_PATH()));
  EXPECT_EQ(mode_of(PROFILE_PATH()), 0700u);

  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(store().save_game_data(J(R"({"max": )" + std::to_string(i) + "}")));
  ASSERT_TRUE(store().wait_for_saves(std::chrono::seconds(30)));
  for (const fs::path& file : {SAVE_PATH(), _backup_path(1), _backup_path(2), _lock_path()}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

TEST_F(PrivateFiles, WhatAnEarlierVersionMadeOpenToOthersIsClosed) {
  // Folders made 0755 and a save file 0644, as before.
  fs::permissions(save_folder(), fs::perms(0755));
  fs::create_directories(PROFILE_PATH());
  fs::permissions(PROFILE_PATH(), fs::perms(0755));
  write_bytes(SAVE_PATH(), R"({"max": 1})");
  fs::permissions(SAVE_PATH(), fs::perms(0644));

  settle_paths();
  EXPECT_EQ(mode_of(save_folder()), 0700u);
  ASSERT_FALSE(platform_fs().create_dirs(PROFILE_PATH()));
  EXPECT_EQ(mode_of(PROFILE_PATH()), 0700u);
  ASSERT_TRUE(store().save_game_data(J(R"({"max": 2})")));
  EXPECT_EQ(mode_of(SAVE_PATH()), 0600u);

  // A backup copied where the file system has no hard links takes the
  // owner's bits alone.
  const fs::path copy = save_folder() / "copy.json";
  ASSERT_FALSE(platform_fs().copy_with_times(_backup_path(1), copy));
  EXPECT_EQ(mode_of(copy), 0600u);
}

}  // namespace
}  // namespace vtl::store::testing
