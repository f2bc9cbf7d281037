#pragma once
// The save folder and every fixed save path, settled once at program load.

#include <array>
#include <filesystem>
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
// folder can be created and written; the home folder's "Vantorel" otherwise.
// Never fails.
std::filesystem::path save_dir();

struct SavePaths {
  std::filesystem::path SAVE_PATH;
  std::filesystem::path PROFILE_PATH;
  std::array<std::filesystem::path, 2> LEGACY_PATHS;
  // The save folders of the candidates that the probe tried before the one it
  // settled on and that failed the write test (read-only, full, refused), in
  // the order tried. A save file there is the player's progress all the same.
  std::vector<std::filesystem::path> passed_over;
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
// (GameData.lock), and where a damaged save file is kept aside when a backup is
// put back in its place (GameData.damaged.json).
std::filesystem::path _lock_path();
std::filesystem::path _damaged_path();

}  // namespace vtl::store
