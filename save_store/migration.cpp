#include "save_store/migration.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "json/number_format.h"
#include "save_store/files.h"
#include "save_store/fs.h"
#include "save_store/paths.h"
#include "save_store/record.h"
#include "save_store/save_lock.h"

namespace vtl::store {

using json::Document;
using json::Value;

void recover_damaged(Fs& fs) {
  try {
    if (const auto stored = read_json(SAVE_PATH(), fs); stored && stored->root().is_object()) return;
    // Only a file whose bytes can be read is damaged; a missing one is not, and
    // one that cannot be read now (no access) may be whole, and stays.
    std::string bytes;
    if (fs.read_file(SAVE_PATH(), bytes)) return;
    for (int i = 1; i <= BACKUP_COUNT; ++i) {
      const std::optional<Document> backup = read_json(_backup_path(i), fs);
      if (!backup || !backup->root().is_object()) continue;
      // Nothing that was on disk is lost: the damaged bytes go aside first, and
      // no rotation runs, so every backup stays as it is.
      if (replace_with_copy(SAVE_PATH(), _damaged_path(), fs)) return;
      (void)atomic_write_json(SAVE_PATH(), backup->root(), fs);
      return;
    }
  } catch (...) {
  }
}

void adopt_passed_over(Fs& fs) {
  try {
    bool present = true;
    if (fs.exists(SAVE_PATH(), present) || present) return;
    for (const auto& folder : paths().passed_over) {
      const std::optional<Document> record = read_json(folder / SAVE_PATH().filename(), fs);
      if (!record || !record->root().is_object()) continue;
      (void)atomic_write_json(SAVE_PATH(), record->root(), fs);
      return;
    }
  } catch (...) {
  }
}

void adopt_legacy(Fs& fs) {
  try {
    const std::filesystem::path legacy = appdata_legacy_path();
    bool present = true;
    if (fs.exists(SAVE_PATH(), present) || present) return;
    if (fs.exists(legacy, present) || !present) return;
    const std::optional<Document> record = read_json(legacy, fs);
    if (!record || !record->root().is_object()) return;
    // The object goes in as read; reconciling its counters is migrate_legacy's work.
    (void)atomic_write_json(SAVE_PATH(), record->root(), fs);
  } catch (...) {
  }
}

void migrate_legacy(Fs& fs) {
  try {
    std::optional<Document> stored = read_json(SAVE_PATH(), fs);
    Document working =
        stored && stored->root().is_object() ? std::move(*stored) : Document(Value::empty_object());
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

    if (!changed) return;
    rotate_backups(fs);
    // A failed write is made again at the next start.
    (void)atomic_write_json(SAVE_PATH(), working.root(), fs);
  } catch (...) {
  }
}

void run_startup_save_steps(Fs& fs) {
  try {
    const SaveLock lock(fs);
    if (!lock.held()) return;
    recover_damaged(fs);
    adopt_passed_over(fs);
    adopt_legacy(fs);
    migrate_legacy(fs);
  } catch (...) {
  }
}

void run_startup_save_steps() {
  run_startup_save_steps(platform_fs());
}
void adopt_legacy() {
  adopt_legacy(platform_fs());
}
void migrate_legacy() {
  migrate_legacy(platform_fs());
}

}  // namespace vtl::store
