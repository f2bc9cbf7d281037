// The bridge's save operations. A save's life, what runs where and what waits
// for what:
//  1. The calling thread hands the save to the store's queue and goes on
//     (submit_save), or waits for its answer (save, save_game_data).
//  2. The store's writer thread (one, made on first use and ended with the
//     store) takes every save queued at that moment as one batch, and takes
//     the save lock (the store's turn, then the lock file) for the batch's
//     write. Saves that come meanwhile wait for the next batch.
//  3. It hands the store's side thread (one thread, made on first use and
//     ended with the store, its jobs run in order) two jobs: for a record of a
//     megabyte or more, the text of the last record's last part, from a cut
//     in its fullest container; then the backups' turn staged (second names
//     beside their slots, nothing moved yet) and the read of the old record,
//     the save file's or else the newest backup's, only as much of it as the
//     first save's merge uses.
//  4. Meanwhile the writer thread writes the batch's last record as it came
//     to the temporary file, not forced to the device yet: most saves leave
//     the record as it came, so the write, the longer of the two, starts at
//     once. Where the text was shared out, it waits for the side thread's part
//     when it gets there. A record that the merge changes whatever the old
//     record holds (its counters' mirrors missing or below them) is not
//     written yet.
//  5. It waits for the old record and merges the batch's records into it, one
//     after another, in memory: each with what the one before it left, as if
//     each had been written and read back. When the last merge changed the
//     last record (or it was not written yet), the temporary file is written
//     now, over what it held, a big record's text shared out with the side
//     thread again. Then, and only once whatever the merge did, the temporary
//     file is forced to the device.
//  6. The temporary file replaces the save file, the folder is forced to the
//     device, and only then do the staged backups move over their slots. Until
//     then nothing that the store keeps has changed: a write that fails on the
//     way removes what it staged and leaves every file as it was.
//  7. Once the side thread's jobs are done, the lock goes and the write's
//     result answers each save of the batch. The backup that the turn dropped
//     is let go of later, on the side thread; wait_for_saves counts it as a
//     save still running. A load waits for the saves handed over before it.

#include "save_store/operations.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/number_format.h"
#include "save_store/files.h"
#include "save_store/fs.h"
#include "save_store/paths.h"
#include "save_store/record.h"
#include "save_store/save_lock.h"

namespace vtl::store {
namespace {

using json::Document;
using json::Value;

// Lets wait_for_saves see whether a save is still on its way, and
// wait_for_writes whether one is inside its write.
class SaveGate {
 public:
  enum Counter { running, writing };

  void count_in(Counter counter) {
    const std::lock_guard lock(mutex_);
    ++counts_[counter];
  }
  void count_out(Counter counter) noexcept {
    const std::lock_guard lock(mutex_);
    if (--counts_[counter] == 0) idle_.notify_all();
  }
  bool wait_until_none(Counter counter, std::chrono::milliseconds timeout) noexcept {
    try {
      std::unique_lock lock(mutex_);
      return idle_.wait_for(lock, timeout, [&] { return counts_[counter] == 0; });
    } catch (...) {
      return false;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  // running: saves called and not yet answered, those waiting for their turn
  // included; writing: saves that hold the save lock (reading, rotating or
  // writing).
  int counts_[2] = {0, 0};
};

// Counts one save in `counter` for as long as it lives.
class Counted {
 public:
  Counted(SaveGate& gate, SaveGate::Counter counter) : gate_(gate), counter_(counter) {
    gate_.count_in(counter_);
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { gate_.count_out(counter_); }

 private:
  SaveGate& gate_;
  const SaveGate::Counter counter_;
};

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

// The merges below report whether they changed the record: one that did not
// leaves it as it was written beforehand.

// The record's gameData, replaced in place (or appended) by an empty object when
// it is missing or not an object.
Value& game_data_of(Document& doc, Value& record, bool& changed) {
  Value* g = record.find("gameData");
  if (g == nullptr || !g->is_object()) {
    g = &doc.set(record, "gameData", Value::empty_object());
    changed = true;
  }
  return *g;
}

// Raises a counter's mirror to `value`, in decimal form, when it reads lower.
bool raise_mirror(Document& doc, Value& game_data, std::string_view key, std::int64_t value) {
  if (value <= _num(game_data.find(key))) return false;
  doc.set(game_data, key, doc.string(json::decimal(value)));
  return true;
}

// Sets `key` to the whole number `value` unless it holds exactly that.
bool set_whole(Document& doc, Value& object, std::string_view key, std::int64_t value) {
  if (const Value* present = object.find(key); present && present->is_int() && present->as_int() == value) {
    return false;
  }
  doc.set(object, key, value);
  return true;
}

// The member `key` of `object`, looked for at `place` first: pages tend to
// give their keys in the order they were stored.
const Value* member_near(const Value& object, std::size_t place, std::string_view key) {
  const auto members = object.members();
  return place < members.size() && members[place].key.as_string() == key ? &members[place].value
                                                                         : object.find(key);
}

bool is_null_like(const Value* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->as_string() == "null");
}

// save: the old record's keys that the argument lacks come over; both counters are
// always written at the top level; the mirrors follow the old record.
bool merge_save(Document& doc, const Value& old) {
  Value& next = doc.root();
  bool changed = false;
  for (const json::Member& m : old.members()) {
    if (next.find(m.key.as_string()) == nullptr) {
      doc.set(next, m.key.as_string(), m.value);
      changed = true;
    }
  }
  const std::int64_t progress = std::max(_prog_of(old), _prog_of(next));
  const std::int64_t vesk = std::max(_vesk_of(old), _vesk_of(next));
  changed |= set_whole(doc, next, "max", progress);
  changed |= set_whole(doc, next, "vesk", vesk);
  Value& game_data = game_data_of(doc, next, changed);
  changed |= raise_mirror(doc, game_data, "vtl_prog_v2", _prog_of(old));
  changed |= raise_mirror(doc, game_data, "vtl_vesk_v1", _vesk_of(old));
  return changed;
}

// save_game_data: the argument replaces the record; the top-level counters never
// read below the old top-level ones; the mirrors follow the best of both records;
// gameData keys that the argument lacks or holds as null or "null" come from the old.
bool merge_save_game_data(Document& doc, const Value& old) {
  Value& next = doc.root();
  bool changed = false;
  const std::int64_t progress = std::max(_prog_of(old), _prog_of(next));
  const std::int64_t vesk = std::max(_vesk_of(old), _vesk_of(next));
  for (const char* key : {"max", "vesk"}) {
    const std::int64_t stored = _num(json::member(old, key));
    if (_num(next.find(key)) < stored) {
      doc.set(next, key, stored);
      changed = true;
    }
  }
  Value& game_data = game_data_of(doc, next, changed);
  changed |= raise_mirror(doc, game_data, "vtl_prog_v2", progress);
  changed |= raise_mirror(doc, game_data, "vtl_vesk_v1", vesk);
  const Value* old_game_data = json::member(old, "gameData");
  if (old_game_data == nullptr || !old_game_data->is_object()) return changed;
  const auto old_members = old_game_data->members();
  for (std::size_t i = 0; i < old_members.size(); ++i) {
    const std::string_view key = old_members[i].key.as_string();
    if (is_null_like(member_near(game_data, i, key))) {
      doc.set(game_data, key, old_members[i].value);
      changed = true;
    }
  }
  return changed;
}

// Whether the merge changes the record `next` whatever the old record holds:
// what it always writes differs from what the record holds already. False
// tells nothing.

bool save_surely_changes(const Value& next) {
  const Value* g = next.find("gameData");
  if (g == nullptr || !g->is_object()) return true;
  const auto below = [](const Value* counter, std::int64_t value) {
    return counter == nullptr || !counter->is_int() || counter->as_int() < value;
  };
  return below(next.find("max"), _prog_of(next)) || below(next.find("vesk"), _vesk_of(next));
}

bool save_game_data_surely_changes(const Value& next) {
  const Value* g = next.find("gameData");
  if (g == nullptr || !g->is_object()) return true;
  return _prog_of(next) > _num(g->find("vtl_prog_v2")) || _vesk_of(next) > _num(g->find("vtl_vesk_v1"));
}

// What each merge reads of the old record, given the record it goes into: the
// counters' sources and what it may take over. The rest is checked as strictly
// but left out.

json::Picker reads_for_save(const Value& next) {
  return [&next](const std::string_view* outer, std::string_view key) {
    if (outer != nullptr) return is_counter_source(key, true) ? json::Pick::whole : json::Pick::skip;
    const bool taken_over = next.find(key) == nullptr;
    if (key == "gameData") return taken_over ? json::Pick::whole : json::Pick::members;
    return taken_over || is_counter_source(key, false) ? json::Pick::whole : json::Pick::skip;
  };
}

json::Picker reads_for_save_game_data(const Value& next) {
  const Value* game_data = next.find("gameData");
  if (game_data != nullptr && !game_data->is_object()) game_data = nullptr;
  return [game_data, place = std::size_t{0}](const std::string_view* outer, std::string_view key) mutable {
    if (outer == nullptr) {
      if (key == "gameData") return json::Pick::members;
      return is_counter_source(key, false) ? json::Pick::whole : json::Pick::skip;
    }
    const std::size_t at = place++;
    if (is_counter_source(key, true) || game_data == nullptr) return json::Pick::whole;
    return is_null_like(member_near(*game_data, at, key)) ? json::Pick::whole : json::Pick::skip;
  };
}

// Merges `old` into the record held by `doc`, and tells whether that changed
// it. The old record's values join the record as they are: `doc` takes over
// their storage first. `old` was read as `reads` picked for the record.
struct Merge {
  json::Picker (*reads)(const Value& next);
  bool (*apply)(Document& doc, const Value& old);
  bool (*surely_changes)(const Value& next);
};

// A thread of the store's own, made on first use and ended with the store, that
// stages the backups' turn and reads the old record while the saving thread
// writes the save's temporary file, and lets go of the backup that the turn
// dropped once the save has answered. Its jobs run one at a time, in the order
// they came.
class SideThread {
 public:
  SideThread() = default;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  ~SideThread() { stop(); }

  // The thread, made on the first call; nullptr when it cannot be had.
  SideThread* get() noexcept {
    const std::lock_guard lock(mutex_);
    if (state_ == State::unstarted) {
      try {
        thread_ = std::thread([this] { loop(); });
        state_ = State::running;
      } catch (...) {
        state_ = State::unavailable;
      }
    }
    return state_ == State::running ? this : nullptr;
  }

  // Queues `job`, which must not throw; gives the number to wait for it by.
  std::uint64_t post(std::function<void()>&& job) {
    std::uint64_t ticket;
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      ticket = ++posted_;
    }
    changed_.notify_all();
    return ticket;
  }
  // Returns once the job numbered `ticket` has run.
  void wait(std::uint64_t ticket) noexcept {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ >= ticket; });
  }

  // Runs the jobs posted so far and ends the thread; none may be posted after.
  void stop() noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (state_ != State::running) return;
      stopping_ = true;
      state_ = State::unavailable;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void loop() noexcept {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;  // stopping, every job run
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      {
        const std::lock_guard lock(mutex_);
        ++finished_;
      }
      changed_.notify_all();
    }
  }

  enum class State { unstarted, running, unavailable };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
  State state_ = State::unstarted;
  bool stopping_ = false;
  std::thread thread_;
};

// What the store's writes use of it: its file layer, its memory, its count of
// saves, its side thread and its turn at the save lock.
struct WriteParts {
  Fs& fs;
  Buffers& buffers;
  SaveGate& gate;
  SideThread& side;
  SaveTurn& turn;
};

// Lets go of the backup that a save's rotation dropped, on the side thread
// after the save's own jobs there: freeing a big file's data takes a while,
// and the save answers without waiting for it. Until then it counts as a save
// running, for wait_for_saves; the next save's jobs on the side thread come
// after it.
void close_later(const WriteParts& parts, FileHandle held) noexcept {
  if (held.id < 0) return;
  if (SideThread* side = parts.side.get()) {
    bool counted = false;
    try {
      parts.gate.count_in(SaveGate::running);
      counted = true;
      side->post([&fs = parts.fs, &gate = parts.gate, held]() noexcept {
        (void)fs.close(held);
        gate.count_out(SaveGate::running);
      });
      return;
    } catch (...) {  // closed here instead
      if (counted) parts.gate.count_out(SaveGate::running);
    }
  }
  (void)parts.fs.close(held);
}

// Records at least this big share the putting together of their text with the
// side thread, which makes the last kRestPercent of a big container's
// elements, up to kRestUpTo bytes, before it goes on to the read. Half: the
// writer thread, which also hands every byte of both halves to the file, is
// still the busier one, and the side thread's half is made by the time the
// writer reaches it.
constexpr std::size_t kShareFrom = std::size_t{1} << 20;
constexpr std::size_t kRestPercent = 50;
constexpr std::size_t kRestUpTo = std::size_t{8} << 20;

// The side thread's part of a write, from construction (or, without that
// thread, here at once): for a big record to write the end of its text; then
// the staging of the backups' turn and the read of the old record, as much of
// it as the merge of the first record uses. Neither record may change before
// old() has answered; the destructor waits for it all.
class SideWork {
 public:
  // `written` is the record whose text is written while the old record is
  // read, or nullptr when none is.
  SideWork(const WriteParts& parts, const Merge& merge, const Document& first, const Document* written)
      : parts_(parts),
        merge_(merge),
        record_(first.root()),
        pick_(merge.reads(first.root())),
        side_(parts.side.get()),
        write_(parts.fs),
        rest_(&parts.buffers) {
    if (side_ != nullptr) {
      try {
        if (written != nullptr) share_out(*written);
        read_ticket_ = side_->post([this]() noexcept { read(); });
        return;
      } catch (...) {  // done here instead
        wait(rest_ticket_);
        split_.reset();
      }
    }
    read();
  }
  SideWork(const SideWork&) = delete;
  SideWork& operator=(const SideWork&) = delete;
  ~SideWork() {
    wait(rest_ticket_);
    wait(read_ticket_);
    close_later(parts_, dropped_);
  }

  // How the record's text is shared out, or nullptr when it is not.
  const SplitText* split() const { return split_ ? &*split_ : nullptr; }
  // Shares out the text of `written` anew, for a write after the merge; once
  // old() has answered, and neither record may change after.
  void share(const Document& written) noexcept {
    wait(rest_ticket_);
    split_.reset();
    if (side_ == nullptr) return;
    try {
      share_out(written);
    } catch (...) {  // not shared then
      wait(rest_ticket_);
      split_.reset();
    }
  }

  // The old record, once it has been read: the save file's, else the newest
  // backup's.
  std::optional<Document>& old() {
    wait(read_ticket_);
    return old_;
  }
  // Whether a regular save file holds no record; once old() has answered.
  bool save_damaged() const { return save_damaged_; }
  // The write of the save file, its backups' turn staged; once old() has answered.
  SaveFileWrite& write() { return write_; }

 private:
  void read() noexcept {
    try {
      write_.stage(&dropped_);
      old_ = read_json(SAVE_PATH(), parts_.fs, &pick_, &parts_.buffers);
      if (!old_ || !old_->root().is_object()) {
        // No record in the save file: the newest on disk is a backup's, and the
        // counters must not go below it either.
        old_.reset();
        save_damaged_ = write_.save_kind() == FileKind::regular;
        const json::Picker pick = merge_.reads(record_);
        if (auto backup = newest_backup_record(parts_.fs, &pick, &parts_.buffers))
          old_ = std::move(backup->first);
      }
    } catch (...) {  // no old record then
      old_.reset();
    }
  }
  // For a record big enough, the side thread puts the text after a cut in its
  // fullest container together. Throws std::bad_alloc.
  void share_out(const Document& written) {
    if (written.storage_size() < kShareFrom) return;
    auto cut = json::cut_near(written.root(), kRestPercent);
    if (!cut) return;
    split_.emplace(SplitText{std::move(*cut), [this] { return rest(); }});
    rest_made_ = false;
    rest_ticket_ = side_->post(
        [this, &written]() noexcept { rest_made_ = rest_.make(written.root(), split_->cut, kRestUpTo); });
  }
  const std::string* rest() {
    wait(rest_ticket_);
    return rest_made_ ? &rest_.text() : nullptr;
  }
  void wait(std::uint64_t& ticket) noexcept {
    if (ticket != 0) side_->wait(std::exchange(ticket, 0));
  }

  const WriteParts& parts_;
  const Merge& merge_;
  const Value& record_;
  const json::Picker pick_;
  SideThread* const side_;
  SaveFileWrite write_;  // what it still has staged goes with it
  bool save_damaged_ = false;
  std::optional<SplitText> split_;
  TextAfterCut rest_;
  bool rest_made_ = false;
  std::uint64_t rest_ticket_ = 0;  // of the jobs on the side thread, while they are not waited for
  std::uint64_t read_ticket_ = 0;
  FileHandle dropped_;  // the backup that the rotation dropped, still held
  std::optional<Document> old_;
};

// A save handed to the store, waiting for its write.
struct Queued {
  Merge merge;
  Document data;
  std::function<void(bool)> answer;
};

// One write for the saves of `batch`, in their order: each merges with the
// record that the one before it left (the first with the record on disk), in
// memory, and the last one's record is written, the backups turning once. The
// file is the one that writing them one after another would leave. Whether it
// was written.
bool write_batch(const WriteParts& parts, const std::vector<Queued>& batch, std::vector<Document>& records) {
  // From the read of the save file to the end of the write, no other writer,
  // in this process or another, may read, rotate or write.
  const SaveLock lock(parts.fs, kSaveLockWait, &parts.turn);
  if (!lock.held()) return false;
  const Counted writing(parts.gate, SaveGate::writing);
  const std::size_t first = [&] {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!records[i].root().is_null()) return i;
    }
    return batch.size();
  }();
  Document& last = records.back();
  // While the backups' turn is staged and the old record is read on the side,
  // the last record as it came is written here: most saves leave it so, and
  // the write is the longer of the two. It is forced to the device only once
  // the merge has told whether it is the final text. A record that the merge
  // changes whatever the old record holds (a page that knows nothing of the
  // counters' mirrors) is written once, merged.
  const bool early = !batch[records.size() - 1].merge.surely_changes(last.root());
  SideWork side(parts, batch[first].merge, records[first], early ? &last : nullptr);
  TemporaryJson temporary(SAVE_PATH(), parts.fs, &parts.buffers);
  if (early && temporary.write(last.root(), side.split())) return false;
  std::optional<Document> base = std::move(side.old());
  // A save file without a record goes aside; it never pushes the backups
  // that hold records out.
  if (side.save_damaged()) side.write().keep_save_aside();
  bool changed = false;
  for (std::size_t i = first; i < records.size(); ++i) {
    if (records[i].root().is_null()) continue;  // no record: answered false
    changed = false;
    if (base) {
      const Value old_root = base->root();
      records[i].adopt(std::move(*base));
      changed = batch[i].merge.apply(records[i], old_root);
    }
    if (&records[i] != &last) base = std::move(records[i]);
  }
  if (!early || changed) {
    side.share(last);
    if (temporary.write(last.root(), side.split())) return false;
  }
  if (temporary.force()) return false;
  // Until here nothing the save store keeps has changed: the backups' turn
  // comes only once the new save file is in place.
  return !side.write().finish();
}

// Writes the saves of `batch` and answers each: false for an argument that is
// no record, else the write's result.
void run_batch(const WriteParts& parts, std::vector<Queued>& batch) noexcept {
  std::vector<bool> valid(batch.size(), false);
  bool written = false;
  try {
    std::vector<Document> records;
    records.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::optional<Document> record = to_record(std::move(batch[i].data));
      valid[i] = record.has_value();
      // A null root marks a save that is no record (a record is an object).
      records.push_back(record ? std::move(*record) : Document());
    }
    // The last valid record is the one written; those after it are none.
    while (!records.empty() && records.back().root().is_null()) records.pop_back();
    if (!records.empty()) written = write_batch(parts, batch, records);
  } catch (...) {
    written = false;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      if (batch[i].answer) batch[i].answer(valid[i] && written);
    } catch (...) {  // an answer that fails reaches no one
    }
    parts.gate.count_out(SaveGate::running);
  }
}

// The saves handed to the store, written by a thread of the store's own (made
// on first use, ended with the store) one write at a time: the saves that come
// while one is written wait, and go to the disk together in the next.
class SaveQueue {
 public:
  explicit SaveQueue(const WriteParts& parts) : parts_(parts) {}
  SaveQueue(const SaveQueue&) = delete;
  SaveQueue& operator=(const SaveQueue&) = delete;
  ~SaveQueue() { stop(); }

  void submit(Queued&& save) {
    bool threaded;
    {
      const std::lock_guard lock(mutex_);
      if (state_ == State::unstarted) {
        try {
          thread_ = std::thread([this] { loop(); });
          state_ = State::threaded;
        } catch (...) {  // the saves are written by the threads that hand them over
          state_ = State::unthreaded;
        }
      }
      queued_.push_back(std::move(save));
      ++submitted_;
      threaded = state_ == State::threaded;
    }
    changed_.notify_all();
    if (!threaded) drain();
  }

  // Returns once every save handed over before the call has been answered.
  void wait_for_earlier() noexcept {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = submitted_;
    changed_.wait(lock, [&] { return answered_ >= ticket; });
  }

  // Writes and answers the saves still queued, and ends the thread; none may
  // be handed over after.
  void stop() noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (state_ != State::threaded) return;
      stopping_ = true;
      state_ = State::stopped;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  // Takes the next batch: every save queued now, in order. Empty when there is
  // none, or another thread writes. The caller holds mutex_.
  std::vector<Queued> take() {
    std::vector<Queued> batch;
    if (queued_.empty() || writing_) return batch;
    batch.reserve(queued_.size());
    for (Queued& save : queued_) batch.push_back(std::move(save));
    queued_.clear();
    writing_ = true;
    return batch;
  }

  void done(std::size_t count) {
    {
      const std::lock_guard lock(mutex_);
      writing_ = false;
      answered_ += count;
    }
    changed_.notify_all();
  }

  void loop() noexcept {
    for (;;) {
      std::vector<Queued> batch;
      try {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queued_.empty() || stopping_; });
        if (queued_.empty()) return;  // stopping, every save answered
        batch = take();
      } catch (...) {  // std::bad_alloc: the saves stay queued for the next turn
        continue;
      }
      const std::size_t count = batch.size();
      run_batch(parts_, batch);
      done(count);
    }
  }

  // Without the thread: the caller writes what is queued, its own save among it.
  void drain() {
    for (;;) {
      std::vector<Queued> batch;
      {
        const std::lock_guard lock(mutex_);
        batch = take();
      }
      if (batch.empty()) return;
      const std::size_t count = batch.size();
      run_batch(parts_, batch);
      done(count);
    }
  }

  enum class State { unstarted, threaded, unthreaded, stopped };

  const WriteParts& parts_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queued_;
  bool writing_ = false;
  bool stopping_ = false;
  State state_ = State::unstarted;
  std::uint64_t submitted_ = 0;
  std::uint64_t answered_ = 0;
  std::thread thread_;
};

const Merge kSaveMerge{reads_for_save, merge_save, save_surely_changes};
const Merge kSaveGameDataMerge{reads_for_save_game_data, merge_save_game_data, save_game_data_surely_changes};

}  // namespace

// The members are destroyed in the reverse of their order: the queue first
// (its last saves written, its thread ended), then the side thread (its jobs,
// which the queue's saves posted, run), and only then what both use.
struct Store::Impl {
  explicit Impl(Fs& files) : fs(files) {}

  void submit(const Merge& merge, Document&& data, std::function<void(bool)>&& answer) noexcept;
  // Hands the save over and waits for its answer.
  bool save_and_wait(const Merge& merge, Document&& data);

  Fs& fs;
  Buffers buffers;
  SaveTurn turn;
  SaveGate gate;
  SideThread side;
  const WriteParts parts{fs, buffers, gate, side, turn};
  SaveQueue queue{parts};
};

Store::Store(Fs& fs) : impl_(std::make_unique<Impl>(fs)) {}

Store::~Store() = default;

Fs& Store::fs() const {
  return impl_->fs;
}

void Store::Impl::submit(const Merge& merge, Document&& data, std::function<void(bool)>&& answer) noexcept {
  try {
    gate.count_in(SaveGate::running);
  } catch (...) {
    if (answer) answer(false);
    return;
  }
  try {
    queue.submit(Queued{merge, std::move(data), std::move(answer)});
  } catch (...) {  // not queued: answered here
    gate.count_out(SaveGate::running);
    try {
      if (answer) answer(false);
    } catch (...) {
    }
  }
}

bool Store::Impl::save_and_wait(const Merge& merge, Document&& data) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<bool> result;
  };
  try {
    auto answer = std::make_shared<Answer>();
    submit(merge, std::move(data), [answer](bool ok) {
      {
        const std::lock_guard lock(answer->mutex);
        answer->result = ok;
      }
      answer->given.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    answer->given.wait(lock, [&] { return answer->result.has_value(); });
    return *answer->result;
  } catch (...) {
    return false;
  }
}

std::optional<Document> Store::load() {
  try {
    // The saves handed over before are part of what is loaded.
    impl_->queue.wait_for_earlier();
    Fs& fs = impl_->fs;
    Buffers* const buffers = &impl_->buffers;
    if (auto record = read_json(SAVE_PATH(), fs, nullptr, buffers); record && record->root().is_object())
      return record;
    // A save file that holds no record (the start could not put it right):
    // the game goes on from the newest backup, as the next save will.
    if (auto backup = newest_backup_record(fs, nullptr, buffers)) return std::move(backup->first);
    for (const auto& legacy : LEGACY_PATHS()) {
      if (auto record = read_json(legacy, fs, nullptr, buffers); record && record->root().is_object())
        return record;
    }
  } catch (...) {
  }
  return std::nullopt;
}

bool Store::save(Document data) {
  return impl_->save_and_wait(kSaveMerge, std::move(data));
}

bool Store::save_game_data(Document data) {
  return impl_->save_and_wait(kSaveGameDataMerge, std::move(data));
}

void Store::submit_save(SaveOp op, Document data, std::function<void(bool)> answer) noexcept {
  impl_->submit(op == SaveOp::save ? kSaveMerge : kSaveGameDataMerge, std::move(data), std::move(answer));
}

bool Store::wait_for_saves(std::chrono::milliseconds timeout) {
  return impl_->gate.wait_until_none(SaveGate::running, timeout);
}

bool Store::wait_for_writes(std::chrono::milliseconds timeout) {
  return impl_->gate.wait_until_none(SaveGate::writing, timeout);
}

bool merge_game_data(Document& data, Document&& stored) {
  const Value old = stored.root();
  data.adopt(std::move(stored));
  return merge_save_game_data(data, old);
}

}  // namespace vtl::store
