#include "save_store/operations.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "save_store/files.h"
#include "save_store/fs.h"
#include "save_store/number_format.h"
#include "save_store/paths.h"
#include "save_store/record.h"
#include "save_store/save_lock.h"

namespace vtl::store {
namespace {

using json::Document;
using json::Value;

// Lets wait_for_saves see whether a save is still on its way, and
// wait_for_writes whether one is inside its write.
struct SaveGate {
  std::mutex count_mutex;
  std::condition_variable idle;
  int running = 0;  // saves called and not yet answered, those waiting for their turn included
  int writing = 0;  // saves that hold the save lock: reading, rotating or writing
};

// Never destroyed: bridge calls on detached threads may still save at exit.
SaveGate& gate() {
  static SaveGate* const g = new SaveGate;
  return *g;
}

// Counts one save in `counter` for as long as it lives.
class Counted {
 public:
  explicit Counted(int SaveGate::*counter) : counter_(counter) {
    std::lock_guard lock(gate().count_mutex);
    ++(gate().*counter_);
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    std::lock_guard lock(gate().count_mutex);
    if (--(gate().*counter_) == 0) gate().idle.notify_all();
  }

 private:
  int SaveGate::*counter_;
};

bool wait_until_none(int SaveGate::*counter, std::chrono::milliseconds timeout) {
  try {
    std::unique_lock lock(gate().count_mutex);
    return gate().idle.wait_for(lock, timeout, [counter] { return gate().*counter == 0; });
  } catch (...) {
    return false;
  }
}

// The argument as a record, or nullopt when it cannot be one. Empty-ish values
// stand for an empty record; an array must be a list of [string, value] pairs.
std::optional<Document> to_record(Document&& data) {
  const Value& v = data.root();
  switch (v.kind()) {
    case Value::Kind::null:
      return Document(Value::empty_object());
    case Value::Kind::boolean:
      if (!v.as_bool()) return Document(Value::empty_object());
      return std::nullopt;
    case Value::Kind::integer:
      if (v.as_int() == 0) return Document(Value::empty_object());
      return std::nullopt;
    case Value::Kind::big_integer:  // never zero
      return std::nullopt;
    case Value::Kind::real:
      if (v.as_real() == 0.0) return Document(Value::empty_object());  // NaN is not zero
      return std::nullopt;
    case Value::Kind::string:
      if (v.as_string().empty()) return Document(Value::empty_object());
      return std::nullopt;
    case Value::Kind::array: {
      for (const Value& pair : v.as_array()) {
        if (!pair.is_array() || pair.size() != 2 || !pair.as_array()[0].is_string()) return std::nullopt;
      }
      Value record = data.object(v.size());
      for (const Value& pair : v.as_array()) {
        // A repeated key keeps its first place.
        data.set(record, pair.as_array()[0].as_string(), pair.as_array()[1]);
      }
      data.root() = record;
      return std::move(data);
    }
    case Value::Kind::object:
      return std::move(data);
  }
  return std::nullopt;
}

// The record's gameData, replaced in place (or appended) by an empty object when
// it is missing or not an object.
Value& game_data_of(Document& doc, Value& record) {
  Value* g = record.find("gameData");
  if (g == nullptr || !g->is_object()) g = &doc.set(record, "gameData", Value::empty_object());
  return *g;
}

// Raises a counter's mirror to `value`, in decimal form, when it reads lower.
void raise_mirror(Document& doc, Value& game_data, std::string_view key, std::int64_t value) {
  if (value > _num(game_data.find(key))) doc.set(game_data, key, doc.string(json::decimal(value)));
}

bool is_null_like(const Value* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->as_string() == "null");
}

// save: the old record's keys that the argument lacks come over; both counters are
// always written at the top level; the mirrors follow the old record.
void merge_save(Document& doc, const Value& old) {
  Value& next = doc.root();
  for (const json::Member& m : old.members()) {
    if (next.find(m.key.as_string()) == nullptr) doc.set(next, m.key.as_string(), m.value);
  }
  const std::int64_t progress = std::max(_prog_of(old), _prog_of(next));
  const std::int64_t vesk = std::max(_vesk_of(old), _vesk_of(next));
  doc.set(next, "max", progress);
  doc.set(next, "vesk", vesk);
  Value& game_data = game_data_of(doc, next);
  raise_mirror(doc, game_data, "vtl_prog_v2", _prog_of(old));
  raise_mirror(doc, game_data, "vtl_vesk_v1", _vesk_of(old));
}

// save_game_data: the argument replaces the record; the top-level counters never
// read below the old top-level ones; the mirrors follow the best of both records;
// gameData keys that the argument lacks or holds as null or "null" come from the old.
void merge_save_game_data(Document& doc, const Value& old) {
  Value& next = doc.root();
  const std::int64_t progress = std::max(_prog_of(old), _prog_of(next));
  const std::int64_t vesk = std::max(_vesk_of(old), _vesk_of(next));
  for (const char* key : {"max", "vesk"}) {
    const std::int64_t stored = _num(json::member(old, key));
    if (_num(next.find(key)) < stored) doc.set(next, key, stored);
  }
  Value& game_data = game_data_of(doc, next);
  raise_mirror(doc, game_data, "vtl_prog_v2", progress);
  raise_mirror(doc, game_data, "vtl_vesk_v1", vesk);
  if (const Value* old_game_data = json::member(old, "gameData");
      old_game_data && old_game_data->is_object()) {
    for (const json::Member& m : old_game_data->members()) {
      if (is_null_like(game_data.find(m.key.as_string()))) doc.set(game_data, m.key.as_string(), m.value);
    }
  }
}

// Merges `old` into the record held by `doc`. The old record's values join the
// record as they are: `doc` takes over their storage first.
using Merge = void (*)(Document& doc, const Value& old);

bool merge_and_write(Document&& data, Fs& fs, Merge merge) {
  try {
    const Counted running(&SaveGate::running);
    std::optional<Document> record = to_record(std::move(data));
    if (!record) return false;

    // From the read of the save file to the end of the write, no other writer,
    // in this process or another, may read, rotate or write.
    const SaveLock lock(fs);
    if (!lock.held()) return false;
    const Counted writing(&SaveGate::writing);
    if (std::optional<Document> old = read_json(SAVE_PATH(), fs); old && old->root().is_object()) {
      const Value old_root = old->root();
      record->adopt(std::move(*old));
      merge(*record, old_root);
    }
    rotate_backups(fs);
    return !atomic_write_json(SAVE_PATH(), record->root(), fs);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<Document> load(Fs& fs) {
  try {
    if (auto record = read_json(SAVE_PATH(), fs); record && record->root().is_object()) return record;
    for (const auto& legacy : LEGACY_PATHS()) {
      if (auto record = read_json(legacy, fs); record && record->root().is_object()) return record;
    }
  } catch (...) {
  }
  return std::nullopt;
}

bool save(Document data, Fs& fs) {
  return merge_and_write(std::move(data), fs, merge_save);
}
bool save_game_data(Document data, Fs& fs) {
  return merge_and_write(std::move(data), fs, merge_save_game_data);
}

std::optional<Document> load() {
  return load(platform_fs());
}
bool save(Document data) {
  return save(std::move(data), platform_fs());
}
bool save_game_data(Document data) {
  return save_game_data(std::move(data), platform_fs());
}

bool wait_for_saves(std::chrono::milliseconds timeout) {
  return wait_until_none(&SaveGate::running, timeout);
}

bool wait_for_writes(std::chrono::milliseconds timeout) {
  return wait_until_none(&SaveGate::writing, timeout);
}

}  // namespace vtl::store
