#pragma once
// The start-up steps that write the save file: recovery of a damaged save file,
// adoption of the progress left in a save folder that the probe passed over,
// adoption of the legacy save, and the migration of legacy counters. They run on
// the main thread before the window exists (and from the save tool), and let no
// failure out.

namespace vtl::store {

class Fs;

// All the steps below, in order, under the save lock; without the lock (another
// writer held it for the whole wait) none of them runs.
void run_startup_save_steps();
void run_startup_save_steps(Fs& fs);

// When the save file exists but holds no record (damaged, truncated, not an
// object) and a backup holds one: keeps the damaged file aside as
// GameData.damaged.json (replacing an older one) and writes the newest backup that
// holds a record as the save file. A save file that cannot be read at all (no
// access) is left alone.
void recover_damaged(Fs& fs);

// When there is no save file and a save folder that the probe passed over (it was
// read-only or full) holds one with a record: writes that record as the save file,
// so the game does not start over. Nothing is removed from the other folder.
void adopt_passed_over(Fs& fs);

// First-run adoption: copies the application-data folder's legacy save into a
// missing save file, through a temporary file and a one-step replace, so that a
// crash never leaves a half-written save file.
void adopt_legacy();

// Raises the save file's counters (top level and gameData mirrors) to the best
// found in the save file and both legacy saves.
void migrate_legacy();

// The same steps over a given file layer; the ones above use the platform's.
void adopt_legacy(Fs& fs);
void migrate_legacy(Fs& fs);

}  // namespace vtl::store
