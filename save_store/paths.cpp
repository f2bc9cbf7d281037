#include "save_store/paths.h"

#include <string>
#include <system_error>
#include <vector>

#include "save_store/fs.h"

namespace vtl::store {
namespace {

// Never destroyed: threads that outlive main may still read the paths.
SavePaths& settled() {
  static SavePaths* const paths = new SavePaths;
  return *paths;
}

// The write test: the folder can be created (or is there), and a small file can be
// made in it, written, closed and removed. Leaves behind whatever it made before a
// failure.
bool passes_write_test(const std::filesystem::path& folder, Fs& fs) {
  if (fs.create_dirs(folder)) return false;
  const std::filesystem::path probe = folder / ".write_test";
  FileHandle file;
  if (fs.open_for_write(probe, file)) return false;
  const std::error_code written = fs.write(file, "ok");
  const std::error_code closed = fs.close(file);
  if (written || closed) return false;
  return !fs.remove(probe);
}

// A relative candidate names a place inside the working folder at program load.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(p, ec);
  return ec ? p : absolute;
}

}  // namespace

std::filesystem::path appdata_dir() {
  if (auto appdata = env_path("APPDATA"); !appdata.empty()) return appdata;
  return home_dir();
}

std::filesystem::path appdata_legacy_path() {
  return resolved(appdata_dir() / "Vantorel" / "save.json");
}

std::filesystem::path save_dir() {
  // Every candidate is known before the first one is tried.
  std::vector<std::filesystem::path> candidates;
  candidates.push_back(env_path("VTL_SAVE_DIR"));
  for (const auto& root : drive_candidates()) candidates.push_back(root);
  candidates.push_back(appdata_dir());

  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    const std::filesystem::path trial = resolved(candidate / "Vantorel");
    if (passes_write_test(trial, platform_fs())) return trial;
  }
  // Neither created nor tested; writes into it fail until something creates it.
  return resolved(home_dir() / "Vantorel");
}

void settle_paths() {
  const std::filesystem::path folder = save_dir();
  SavePaths& p = settled();
  p.SAVE_PATH = folder / "GameData.json";
  p.PROFILE_PATH = folder / "webview_profile";
  p.LEGACY_PATHS = {folder / "save.json", appdata_legacy_path()};
}

const SavePaths& paths() {
  return settled();
}

std::filesystem::path _backup_path(int i) {
  return SAVE_PATH().parent_path() / ("GameData.bak" + std::to_string(i) + ".json");
}

}  // namespace vtl::store
