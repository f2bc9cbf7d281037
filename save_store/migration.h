#pragma once
// Start-up steps that carry legacy saves into the save file. Both run on the
// main thread before the window exists, and let no failure out.

namespace vtl::store {

class Fs;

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
