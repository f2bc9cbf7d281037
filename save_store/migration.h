#pragma once
// Start-up steps that carry legacy saves into the save file. Both run on the
// main thread before the window exists, and let no failure out.

namespace vtl::store {

// First-run adoption: copies the application-data folder's legacy save into a
// missing save file.
void adopt_legacy();

// Raises the save file's counters (top level and gameData mirrors) to the best
// found in the save file and both legacy saves.
void migrate_legacy();

}  // namespace vtl::store
