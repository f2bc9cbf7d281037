#include "save_store/migration.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "json/number_format.h"
#include "save_store/files.h"
#include "save_store/folder_access.h"
#include "save_store/fs.h"
#include "save_store/operations.h"
#include "save_store/paths.h"
#include "save_store/record.h"
#include "save_store/save_lock.h"

namespace vtl::store {

using json::Document;
using json::Value;

namespace {

// Raises `record`'s counters (top level and gameData mirrors) to at least
// `progress` and `vesk`, each where it reads lower; true when it changed.
bool raise_counters(Document& doc, std::int64_t progress, std::int64_t vesk) {
  Value& record = doc.root();
  bool changed = false;
  if (progress > _num(record.find("max"))) {
    doc.set(record, "max", progress);
    changed = true;
  }
  if (vesk > _num(record.find("vesk"))) {
    doc.set(record, "vesk", vesk);
    changed = true;
  }
  Value* g = record.find("gameData");
  if (g == nullptr || !g->is_object()) {
    g = &doc.set(record, "gameData", Value::empty_object());
    changed = true;
  }
  if (progress > _num(g->find("vtl_prog_v2"))) {
    doc.set(*g, "vtl_prog_v2", doc.string(json::decimal(progress)));
    changed = true;
  }
  if (vesk > _num(g->find("vtl_vesk_v1"))) {
    doc.set(*g, "vtl_vesk_v1", doc.string(json::decimal(vesk)));
    changed = true;
  }
  return changed;
}

// Whether a record kept beside `file` may be the player's word: a folder that
// someone else owns could hold anyone's. One of the player's that others may
// write in (an older launcher made it with the player's umask) holds the
// player's own progress, and is read.
bool in_players_folder(const std::filesystem::path& file) {
  return is_players_own(file.parent_path());
}

// The record kept in another save folder: its save file's, else its newest
// backup's. Reads only; creates nothing.
std::optional<Document> record_in(const std::filesystem::path& folder, Fs& fs) {
  if (!is_players_own(folder)) return std::nullopt;
  const std::string names[] = {"GameData.json", "GameData.bak1.json", "GameData.bak2.json",
                               "GameData.bak3.json"};
  for (const std::string& name : names) {
    std::optional<Document> record = read_json(folder / name, fs);
    if (record && record->root().is_object()) return record;
  }
  return std::nullopt;
}

}  // namespace

int recover_damaged(Fs& fs, std::filesystem::path* kept_as) {
  try {
    if (const auto stored = read_json(SAVE_PATH(), fs); stored && stored->root().is_object()) return 0;
    FileKind kind = FileKind::missing;
    if (fs.kind(SAVE_PATH(), kind) || kind == FileKind::missing) return 0;
    if (kind == FileKind::regular) {
      // Only a file whose bytes can be read is damaged; one that cannot be read
      // now (no access) may be whole, and stays.
      FileHandle file;
      std::uint64_t size = 0;
      if (fs.open_for_read(SAVE_PATH(), file, size)) return 0;
      (void)fs.close(file);
    }
    auto backup = newest_backup_record(fs);
    if (!backup) return 0;
    // Nothing that was on disk is lost: the damaged file goes aside, and the
    // backups make no turn.
    SaveFileWrite write(fs);
    write.stage();
    write.keep_save_aside();
    if (write_temporary_json(SAVE_PATH(), backup->first.root(), fs) || write.finish()) return 0;
    if (kept_as != nullptr) *kept_as = write.aside_path();
    return backup->second;
  } catch (...) {
    return 0;
  }
}

std::filesystem::path adopt_from_other_folders(Fs& fs, bool* count_only) {
  try {
    if (count_only != nullptr) *count_only = false;
    std::optional<Document> here = read_json(SAVE_PATH(), fs);
    const bool holds_record = here && here->root().is_object();
    const std::int64_t progress = holds_record ? _prog_of(here->root()) : 0;
    const std::int64_t vesk = holds_record ? _vesk_of(here->root()) : 0;
    // The record elsewhere with the highest progress (then vesk count), and
    // the highest vesk count anywhere.
    std::optional<Document> best;
    std::pair<std::int64_t, std::int64_t> best_counters;
    std::int64_t best_vesk = vesk;
    std::filesystem::path from;
    std::filesystem::path vesk_from;
    for (const auto& folder : paths().other_folders) {
      std::optional<Document> record = record_in(folder, fs);
      if (!record) continue;
      const std::pair counters{_prog_of(record->root()), _vesk_of(record->root())};
      if (counters.second > best_vesk) {
        best_vesk = counters.second;
        vesk_from = folder;
      }
      if (!best || counters > best_counters) {
        best = std::move(record);
        best_counters = counters;
        from = folder;
      }
    }
    if (!best) return {};
    // Only higher progress makes a record elsewhere the newer one: it comes in
    // as a save_game_data of it would, so that the gameData keys of the record
    // here that it lacks stay. A higher vesk count alone says nothing about
    // which page data are newer: the count is raised, and the data here stay.
    Document record;
    if (!holds_record || best_counters.first > progress) {
      record = std::move(*best);
      if (holds_record) (void)merge_game_data(record, std::move(*here));
    } else if (best_vesk > vesk) {
      record = std::move(*here);
      from = vesk_from;
      if (count_only != nullptr) *count_only = true;
    } else {
      return {};
    }
    (void)raise_counters(record, std::max(progress, best_counters.first), best_vesk);
    if (write_save_file(record.root(), holds_record, fs)) return {};
    return from;
  } catch (...) {
    return {};
  }
}

bool adopt_legacy(Fs& fs) {
  try {
    const std::filesystem::path legacy = appdata_legacy_path();
    bool present = true;
    if (fs.exists(SAVE_PATH(), present) || present) return false;
    if (fs.exists(legacy, present) || !present || !in_players_folder(legacy)) return false;
    const std::optional<Document> record = read_json(legacy, fs);
    if (!record || !record->root().is_object()) return false;
    // The object goes in as read; reconciling its counters is migrate_legacy's work.
    return !write_save_file(record->root(), true, fs);
  } catch (...) {
    return false;
  }
}

bool migrate_legacy(Fs& fs) {
  try {
    std::optional<Document> stored = read_json(SAVE_PATH(), fs);
    const bool holds_record = stored && stored->root().is_object();
    Document working = holds_record ? std::move(*stored) : Document(Value::empty_object());
    Value& record = working.root();
    {
      const Value* g = record.find("gameData");
      if (g == nullptr || !g->is_object()) working.set(record, "gameData", Value::empty_object());
    }
    std::int64_t best_progress =
        std::max(_num(record.find("max")), _num(json::member(*record.find("gameData"), "vtl_prog_v2")));
    std::int64_t best_vesk =
        std::max(_num(record.find("vesk")), _num(json::member(*record.find("gameData"), "vtl_vesk_v1")));
    bool changed = false;

    for (const auto& path : LEGACY_PATHS()) {
      try {
        if (!in_players_folder(path)) continue;
        const std::optional<Document> legacy = read_json(path, fs);
        if (!legacy || !legacy->root().is_object()) continue;
        if (const std::int64_t p = _num(legacy->root().find("max")); p > best_progress) {
          best_progress = p;
          changed = true;
        }
        if (const std::int64_t v = _num(legacy->root().find("vesk")); v > best_vesk) {
          best_vesk = v;
          changed = true;
        }
      } catch (...) {  // this legacy save is skipped
      }
    }

    // Top level first: appending there may move gameData in memory.
    if (best_progress > _num(record.find("max"))) {
      working.set(record, "max", best_progress);
      changed = true;
    }
    if (best_vesk > _num(record.find("vesk"))) {
      working.set(record, "vesk", best_vesk);
      changed = true;
    }
    Value& game_data = *record.find("gameData");
    if (best_progress > _num(game_data.find("vtl_prog_v2"))) {
      working.set(game_data, "vtl_prog_v2", working.string(json::decimal(best_progress)));
      changed = true;
    }
    if (best_vesk > _num(game_data.find("vtl_vesk_v1"))) {
      working.set(game_data, "vtl_vesk_v1", working.string(json::decimal(best_vesk)));
      changed = true;
    }

    if (!changed) return false;
    // A failed write is made again at the next start. A save file without a
    // record goes aside rather than into the backups.
    return !write_save_file(working.root(), holds_record, fs);
  } catch (...) {
    return false;
  }
}

StartupReport run_startup_save_steps(Fs& fs) {
  StartupReport report;
  try {
    const SaveLock lock(fs);
    if (!lock.held()) return report;
    report.ran = true;
    report.recovered_from = recover_damaged(fs, &report.kept_as);
    report.adopted_from = adopt_from_other_folders(fs, &report.adopted_vesk_only);
    report.adopted_legacy = adopt_legacy(fs);
    report.migrated = migrate_legacy(fs);
  } catch (...) {
  }
  return report;
}

StartupReport run_startup_save_steps() {
  return run_startup_save_steps(platform_fs());
}
bool adopt_legacy() {
  return adopt_legacy(platform_fs());
}
bool migrate_legacy() {
  return migrate_legacy(platform_fs());
}

}  // namespace vtl::store
