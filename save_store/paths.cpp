#include "save_store/paths.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/no_destructor.h"
#include "product.h"
#include "save_store/folder_access.h"
#include "save_store/fs.h"

namespace vtl::store {
namespace {

// Never destroyed: threads that outlive main may still read the paths.
SavePaths& settled() {
  static NoDestructor<SavePaths> paths;
  return *paths;
}

// The write test: the folder can be created (or is there), and a small file can be
// made in it, written, closed and removed. Leaves behind whatever it made before a
// failure. A folder that someone else owns fails before anything in it is
// changed; one of the player's that others may write in (an older launcher
// made it with the player's umask, or on a shared drive) is given back to the
// player alone, as one made here is, before it is used: its saves are the
// player's.
bool passes_write_test(const std::filesystem::path& folder, Fs& fs) {
  bool present = false;
  if (fs.exists(folder, present)) return false;
  if (present && !is_players_folder(folder) &&
      !(is_players_own(folder) && make_players_folder(folder) && is_players_folder(folder)))
    return false;
  if (fs.create_dirs(folder)) return false;
  // Made meanwhile by someone else, or not made the player's: no better.
  if (!present && !(make_players_folder(folder) && is_players_folder(folder))) return false;
  const std::filesystem::path probe = folder / ".write_test";
  FileHandle file;
  if (fs.open_for_write(probe, file)) {
    // A link (or a pipe) at the test file's name is never followed: it goes,
    // and the file is made again. A folder there fails the test.
    FileKind kind = FileKind::missing;
    if (fs.kind(probe, kind) || kind != FileKind::other || fs.remove(probe) || fs.open_for_write(probe, file))
      return false;
  }
  const std::error_code written = fs.write(file, "ok");
  const std::error_code closed = fs.close(file);
  if (written || closed) return false;
  // Another copy of the program probing the same folder at the same moment may
  // have removed the file already: gone is what the test wants.
  const std::error_code removed = fs.remove(probe);
  return !removed || removed == std::errc::no_such_file_or_directory;
}

// A relative candidate names a place inside the working folder at program load.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(p, ec);
  return ec ? p : absolute;
}

// A twin probing the same folder can hold the test file open for a moment (on
// Windows that refuses a second open): a folder that exists gets two more tries
// before the probe moves on.
bool passes_write_test_with_retries(const std::filesystem::path& folder, Fs& fs) {
  auto pause = std::chrono::milliseconds(10);
  for (int attempt = 0;; ++attempt) {
    if (passes_write_test(folder, fs)) return true;
    bool present = false;
    if (attempt == 2 || fs.exists(folder, present) || !present || !is_players_folder(folder)) return false;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// The folder's name, as the game was built with it ("Vantorel" unless set).
std::filesystem::path save_folder_name() {
  const std::string_view name = product::SAVE_FOLDER_NAME;
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

// The probe itself; `others` receives every candidate's folder but the one it
// settles on, and the fallback, in order, each once.
std::filesystem::path run_probe(std::vector<std::filesystem::path>& others) {
  // Every candidate is known before the first one is tried.
  std::vector<std::filesystem::path> candidates;
  candidates.push_back(env_path("VTL_SAVE_DIR"));
  for (const auto& root : drive_candidates()) candidates.push_back(root);
  candidates.push_back(appdata_dir());

  std::vector<std::filesystem::path> folders;
  for (const auto& candidate : candidates) {
    if (!candidate.empty()) folders.push_back(resolved(candidate / save_folder_name()));
  }
  // Neither created nor tested; writes into it fail until something creates it.
  folders.push_back(resolved(home_dir() / save_folder_name()));

  std::size_t settled = folders.size() - 1;
  for (std::size_t i = 0; i + 1 < folders.size(); ++i) {
    if (passes_write_test_with_retries(folders[i], platform_fs())) {
      settled = i;
      break;
    }
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& f = folders[i];
    if (f == folders[settled] || std::find(others.begin(), others.end(), f) != others.end()) continue;
    others.push_back(f);
  }
  return folders[settled];
}

}  // namespace

std::filesystem::path appdata_dir() {
  if (auto appdata = env_path("APPDATA"); !appdata.empty()) return appdata;
  return home_dir();
}

std::filesystem::path appdata_legacy_path() {
  return resolved(appdata_dir() / save_folder_name() / "save.json");
}

std::filesystem::path save_dir() {
  std::vector<std::filesystem::path> others;
  return run_probe(others);
}

void settle_paths() {
  std::vector<std::filesystem::path> others;
  const std::filesystem::path folder = run_probe(others);
  SavePaths& p = settled();
  p.other_folders = std::move(others);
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

std::filesystem::path _lock_path() {
  return SAVE_PATH().parent_path() / "GameData.lock";
}

namespace {
constexpr std::string_view kDamagedHead = "GameData.damaged.";
constexpr std::string_view kDamagedTail = ".json";
constexpr std::size_t kStampLength = 16;  // 20240501T123456Z
}  // namespace

std::filesystem::path _damaged_path(const std::string& utc_time, int n) {
  std::string name(kDamagedHead);
  name += utc_time;
  if (n > 1) name += "-" + std::to_string(n);
  name += kDamagedTail;
  return SAVE_PATH().parent_path() / name;
}

bool is_damaged_name(const std::string& name, std::pair<std::string, int>* order) {
  const std::string_view n(name);
  if (n.size() < kDamagedHead.size() + kStampLength + kDamagedTail.size() || !n.starts_with(kDamagedHead) ||
      !n.ends_with(kDamagedTail))
    return false;
  const std::string_view middle =
      n.substr(kDamagedHead.size(), n.size() - kDamagedHead.size() - kDamagedTail.size());
  const std::string_view stamp = middle.substr(0, kStampLength);
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const char c = stamp[i];
    const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  int count = 1;
  if (middle.size() > kStampLength) {
    const std::string_view rest = middle.substr(kStampLength);
    if (rest.size() < 2 || rest.size() > 6 || rest[0] != '-' || rest[1] == '0') return false;
    count = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
      count = count * 10 + (c - '0');
    }
  }
  if (order != nullptr) *order = {std::string(stamp), count};
  return true;
}

}  // namespace vtl::store
