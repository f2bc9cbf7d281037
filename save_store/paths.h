#pragma once
// The save folder and every fixed save path, settled once at program load.

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vtl::store {

inline constexpr int BACKUP_COUNT = 3;

// The per-user application-data folder: APPDATA when set and not empty,
// otherwise the user's home folder. Read afresh at each call.
std::filesystem::path appdata_dir();

// The legacy save in the application-data folder: appdata_dir()/Vantorel/save.json,
// formed afresh at each call.
std::filesystem::path appdata_legacy_path();

// The save-folder probe: the first candidate (VTL_SAVE_DIR, the drive-D roots
// where drive letters exist, the application-data folder) whose "Vantorel"
// folder can be created and written and is the player's own (folder_access.h:
// one that someone else owns or may write in is passed over); the home
// folder's "Vantorel" otherwise. Never fails.
std::filesystem::path save_dir();

struct SavePaths {
  std::filesystem::path SAVE_PATH;
  std::filesystem::path PROFILE_PATH;
  std::array<std::filesystem::path, 2> LEGACY_PATHS;
  // The save folders that the probe did not settle on: every other candidate's
  // (those tried before and failed, those never tried) and the home folder's
  // fallback, in the probe's order, none of them created. Progress made in one
  // of them (while the first candidate was full or read-only, or drive D was
  // absent) is the player's all the same.
  std::vector<std::filesystem::path> other_folders;
};

// Runs the probe and settles the paths: SAVE_PATH, PROFILE_PATH, then
// LEGACY_PATHS. The launcher calls it once at program load, right after
// settling HTML_FILE, before any other thread exists; tests call it again
// after changing the environment.
void settle_paths();

// The settled paths. Read-only once settled; any thread may read them.
const SavePaths& paths();
inline const std::filesystem::path& SAVE_PATH() {
  return paths().SAVE_PATH;
}
inline const std::filesystem::path& PROFILE_PATH() {
  return paths().PROFILE_PATH;
}
inline const std::array<std::filesystem::path, 2>& LEGACY_PATHS() {
  return paths().LEGACY_PATHS;
}

// Backup number i (1..BACKUP_COUNT) beside SAVE_PATH: GameData.bak<i>.json.
std::filesystem::path _backup_path(int i);

// Beside SAVE_PATH: the lock file that writers of the save file take in turn
// (GameData.lock).
std::filesystem::path _lock_path();

// Beside SAVE_PATH, where a save file that holds no record is kept aside:
// GameData.damaged.<UTC time>.json, the time as 20240501T123456Z, with "-<n>"
// after it (n from 2) for a second one in the same second.
std::filesystem::path _damaged_path(const std::string& utc_time, int n = 1);
// Whether `name` is a file name that _damaged_path gives; `order` then sorts
// such names oldest first.
bool is_damaged_name(const std::string& name, std::pair<std::string, int>* order = nullptr);
inline constexpr int kDamagedKept = 5;

}  // namespace vtl::store
