#pragma once
// The start-up steps that write the save file: recovery of a damaged save file,
// adoption of the progress made in another save folder, adoption of the legacy
// save, and the migration of legacy counters. They run on the main thread before
// the window exists (and from the save tool), and let no failure out. Each
// writes through write_save_file: a write that fails changes nothing.

#include <filesystem>

namespace vtl::store {

class Fs;

// What the start-up steps did, for the save tool to tell.
struct StartupReport {
  bool ran = false;                    // false: another writer held the save lock for the whole wait
  int recovered_from = 0;              // the backup that replaced a save file holding no record; 0: none
  std::filesystem::path kept_as;       // where that save file was kept aside
  std::filesystem::path adopted_from;  // the save folder whose record (or vesk count) was brought in
  bool adopted_vesk_only = false;      // only the vesk count came from there
  bool adopted_legacy = false;         // the first-run adoption copied the legacy save
  bool migrated = false;               // legacy counters (or the mirrors) raised the save file's
};

// All the steps below, in order, under the save lock; without the lock (another
// writer held it for the whole wait) none of them runs.
StartupReport run_startup_save_steps();
StartupReport run_startup_save_steps(Fs& fs);

// When the save file exists but holds no record (damaged, cut short, not an
// object, a folder or a pipe) and a backup holds one: keeps the damaged file
// aside (keep_aside) and writes the newest backup that holds a record as the save
// file; the backups stay as they are. A regular save file that cannot be opened
// at all (no access) may be whole, and is left alone. The backup's number, 0
// when nothing was recovered; `kept_as` receives where the damaged file went.
int recover_damaged(Fs& fs, std::filesystem::path* kept_as = nullptr);

// Looks at the record of every other save folder of the probe (its save file's,
// else its newest backup's), creating nothing. A record with a higher progress
// value than the save file here (or any, when the save file here holds no
// record) is brought in, the highest: as save_game_data would write it over
// the record here, so that gameData keys that it lacks stay, with the vesk
// count at the best of all. Where only a vesk count elsewhere is higher, the
// record here stays and only its count (and mirror) is raised: which page
// data are newer is not known then. The save file here goes into the backups
// first. Nothing is removed from any folder. The folder the record (or the
// count, and then `count_only` is set) came from, or empty.
std::filesystem::path adopt_from_other_folders(Fs& fs, bool* count_only = nullptr);

// First-run adoption: copies the application-data folder's legacy save into a
// missing save file, through a temporary file and a one-step replace, so that a
// crash never leaves a half-written save file. Whether it did.
bool adopt_legacy();

// Raises the save file's counters (top level and gameData mirrors) to the best
// found in the save file and both legacy saves. Whether it wrote.
bool migrate_legacy();

// The same steps over a given file layer; the ones above use the platform's.
bool adopt_legacy(Fs& fs);
bool migrate_legacy(Fs& fs);

}  // namespace vtl::store
