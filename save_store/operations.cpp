// The bridge's save operations. A save's life, what runs where and what waits
// for what:
//  1. The calling thread hands the save to the store's queue and goes on
//     (submit_save), or waits for its answer (save, save_game_data).
//  2. The store's writer thread (one, made on first use and never ended)
//     takes every save queued at that moment as one batch, and takes the save
//     lock (this process's turn, then the lock file) for the batch's write.
//     Saves that come meanwhile wait for the next batch.
//  3. It hands the store's side thread (one thread, made on first use and
//     never ended, its jobs run in order) two jobs: for a record of a
//     megabyte or more, the text of the last record's last part, from a cut
//     in its fullest container; then the backups' turn staged (second names
//     beside their slots, nothing moved yet) and the read of the old record,
//     the save file's or else the newest backup's, only as much of it as the
//     first save's merge uses.
//  4. Meanwhile the writer thread writes the batch's last record as it came
//     to the temporary file and forces it to the device: most saves leave the
//     record as it came, so the write, the longer of the two, starts at once.
//     Where the text was shared out, it waits for the side thread's part when
//     it gets there.
//  5. It waits for the old record and merges the batch's records into it, one
//     after another, in memory: each with what the one before it left, as if
//     each had been written and read back. Only when the last merge changed
//     the last record is the temporary file written again.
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

void count_in(int SaveGate::*counter) {
  const std::lock_guard lock(gate().count_mutex);
  ++(gate().*counter);
}

void count_out(int SaveGate::*counter) noexcept {
  const std::lock_guard lock(gate().count_mutex);
  if (--(gate().*counter) == 0) gate().idle.notify_all();
}

// Counts one save in `counter` for as long as it lives.
class Counted {
 public:
  explicit Counted(int SaveGate::*counter) : counter_(counter) { count_in(counter_); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { count_out(counter_); }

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
};

// A thread of the store's own, made on first use and never ended, that stages
// the backups' turn and reads the old record while the saving thread writes the
// save's temporary file, and lets go of the backup that the turn dropped once
// the save has answered. Its jobs run one at a time, in the order they
// came.
class SideThread {
 public:
  // The thread; nullptr when it cannot be had.
  static SideThread* get() noexcept {
    static SideThread* const side = []() -> SideThread* {
      try {
        return new SideThread;
      } catch (...) {
        return nullptr;
      }
    }();
    return side;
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

 private:
  SideThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() noexcept {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !jobs_.empty(); });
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

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
};

// Lets go of the backup that a save's rotation dropped, on the side thread
// after the save's own jobs there: freeing a big file's data takes a while,
// and the save answers without waiting for it. Until then it counts as a save
// running, for wait_for_saves; the next save's jobs on the side thread come
// after it.
void close_later(Fs& fs, FileHandle held) noexcept {
  if (held.id < 0) return;
  if (SideThread* side = SideThread::get()) {
    bool counted = false;
    try {
      count_in(&SaveGate::running);
      counted = true;
      side->post([&fs, held]() noexcept {
        (void)fs.close(held);
        count_out(&SaveGate::running);
      });
      return;
    } catch (...) {  // closed here instead
      if (counted) count_out(&SaveGate::running);
    }
  }
  (void)fs.close(held);
}

// Records at least this big share the putting together of their text with the
// side thread, which makes the last kRestPercent of a big container's
// elements, up to kRestUpTo bytes, before it goes on to the read.
constexpr std::size_t kShareFrom = std::size_t{1} << 20;
constexpr std::size_t kRestPercent = 30;
constexpr std::size_t kRestUpTo = std::size_t{8} << 20;

// The side thread's part of a write, from construction (or, without that
// thread, here at once): for a big record to write the end of its text; then
// the staging of the backups' turn and the read of the old record, as much of
// it as the merge of the first record uses. Neither record may change before
// old() has answered; the destructor waits for it all.
class SideWork {
 public:
  SideWork(Fs& fs, const Merge& merge, const Document& first, const Document& written)
      : fs_(fs),
        merge_(merge),
        record_(first.root()),
        pick_(merge.reads(first.root())),
        side_(SideThread::get()),
        write_(fs) {
    if (side_ != nullptr) {
      try {
        if (written.storage_size() >= kShareFrom) {
          if (auto cut = json::cut_near(written.root(), kRestPercent)) {
            split_.emplace(SplitText{std::move(*cut), [this] { return rest(); }});
            rest_ticket_ = side_->post([this, &written]() noexcept {
              rest_made_ = rest_.make(written.root(), split_->cut, kRestUpTo);
            });
          }
        }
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
    close_later(fs_, dropped_);
  }

  // How the record's text is shared out, or nullptr when it is not.
  const SplitText* split() const { return split_ ? &*split_ : nullptr; }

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
      old_ = read_json(SAVE_PATH(), fs_, &pick_);
      if (!old_ || !old_->root().is_object()) {
        // No record in the save file: the newest on disk is a backup's, and the
        // counters must not go below it either.
        old_.reset();
        save_damaged_ = write_.save_kind() == FileKind::regular;
        const json::Picker pick = merge_.reads(record_);
        if (auto backup = newest_backup_record(fs_, &pick)) old_ = std::move(backup->first);
      }
    } catch (...) {  // no old record then
      old_.reset();
    }
  }
  const std::string* rest() {
    wait(rest_ticket_);
    return rest_made_ ? &rest_.text() : nullptr;
  }
  void wait(std::uint64_t& ticket) noexcept {
    if (ticket != 0) side_->wait(std::exchange(ticket, 0));
  }

  Fs& fs_;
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
  Fs* fs;
  Merge merge;
  Document data;
  std::function<void(bool)> answer;
};

// One write for the saves of `batch`, in their order: each merges with the
// record that the one before it left (the first with the record on disk), in
// memory, and the last one's record is written, the backups turning once. The
// file is the one that writing them one after another would leave. Whether it
// was written.
bool write_batch(const std::vector<Queued>& batch, std::vector<Document>& records) {
  Fs& fs = *batch.front().fs;
  // From the read of the save file to the end of the write, no other writer,
  // in this process or another, may read, rotate or write.
  const SaveLock lock(fs);
  if (!lock.held()) return false;
  const Counted writing(&SaveGate::writing);
  const std::size_t first = [&] {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!records[i].root().is_null()) return i;
    }
    return batch.size();
  }();
  Document& last = records.back();
  // While the backups' turn is staged and the old record is read on the side,
  // the last record as it came is written here: most saves leave it so, and
  // the write, its forcing to the device above all, is the longer of the two.
  SideWork side(fs, batch[first].merge, records[first], last);
  if (write_temporary_json(SAVE_PATH(), last.root(), fs, side.split())) return false;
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
  if (changed && write_temporary_json(SAVE_PATH(), last.root(), fs)) return false;
  // Until here nothing the save store keeps has changed: the backups' turn
  // comes only once the new save file is in place.
  return !side.write().finish();
}

// Writes the saves of `batch` and answers each: false for an argument that is
// no record, else the write's result.
void run_batch(std::vector<Queued>& batch) noexcept {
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
    if (!records.empty()) written = write_batch(batch, records);
  } catch (...) {
    written = false;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      if (batch[i].answer) batch[i].answer(valid[i] && written);
    } catch (...) {  // an answer that fails reaches no one
    }
    count_out(&SaveGate::running);
  }
}

// The saves handed to the store, written by a thread of the store's own (made
// on first use and never ended) one write at a time: the saves that come while
// one is written wait, and go to the disk together in the next.
class SaveQueue {
 public:
  // The queue; never destroyed: saves may be handed over until the process ends.
  static SaveQueue& get() {
    static SaveQueue* const queue = new SaveQueue;
    return *queue;
  }

  void submit(Queued&& save) {
    {
      const std::lock_guard lock(mutex_);
      queued_.push_back(std::move(save));
      ++submitted_;
    }
    changed_.notify_all();
    if (!threaded_) drain();
  }

  // Returns once every save handed over before the call has been answered.
  void wait_for_earlier() noexcept {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = submitted_;
    changed_.wait(lock, [&] { return answered_ >= ticket; });
  }

 private:
  SaveQueue() {
    try {
      std::thread([this] { loop(); }).detach();
      threaded_ = true;
    } catch (...) {  // the saves are written by the threads that hand them over
    }
  }

  // Takes the next batch: the saves queued now for the file layer of the
  // first, in order. Empty when there is none, or another thread writes.
  // The caller holds mutex_.
  std::vector<Queued> take() {
    std::vector<Queued> batch;
    if (queued_.empty() || writing_) return batch;
    Fs* const fs = queued_.front().fs;
    while (!queued_.empty() && queued_.front().fs == fs) {
      batch.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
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
        changed_.wait(lock, [this] { return !queued_.empty(); });
        batch = take();
      } catch (...) {  // std::bad_alloc: the saves stay queued for the next turn
        continue;
      }
      const std::size_t count = batch.size();
      run_batch(batch);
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
      run_batch(batch);
      done(count);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queued_;
  bool writing_ = false;
  bool threaded_ = false;
  std::uint64_t submitted_ = 0;
  std::uint64_t answered_ = 0;
};

void submit(Merge merge, Document&& data, std::function<void(bool)>&& answer, Fs& fs) noexcept {
  try {
    count_in(&SaveGate::running);
  } catch (...) {
    if (answer) answer(false);
    return;
  }
  try {
    SaveQueue::get().submit(Queued{&fs, merge, std::move(data), std::move(answer)});
  } catch (...) {  // not queued: answered here
    count_out(&SaveGate::running);
    try {
      if (answer) answer(false);
    } catch (...) {
    }
  }
}

// Hands the save over and waits for its answer.
bool save_and_wait(Merge merge, Document&& data, Fs& fs) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<bool> result;
  };
  try {
    auto answer = std::make_shared<Answer>();
    submit(
        merge, std::move(data),
        [answer](bool ok) {
          {
            const std::lock_guard lock(answer->mutex);
            answer->result = ok;
          }
          answer->given.notify_all();
        },
        fs);
    std::unique_lock lock(answer->mutex);
    answer->given.wait(lock, [&] { return answer->result.has_value(); });
    return *answer->result;
  } catch (...) {
    return false;
  }
}

const Merge kSaveMerge{reads_for_save, merge_save};
const Merge kSaveGameDataMerge{reads_for_save_game_data, merge_save_game_data};

}  // namespace

bool merge_game_data(Document& data, Document&& stored) {
  const Value old = stored.root();
  data.adopt(std::move(stored));
  return merge_save_game_data(data, old);
}

std::optional<Document> load(Fs& fs) {
  try {
    // The saves handed over before are part of what is loaded.
    SaveQueue::get().wait_for_earlier();
    if (auto record = read_json(SAVE_PATH(), fs); record && record->root().is_object()) return record;
    // A save file that holds no record (the start could not put it right):
    // the game goes on from the newest backup, as the next save will.
    if (auto backup = newest_backup_record(fs)) return std::move(backup->first);
    for (const auto& legacy : LEGACY_PATHS()) {
      if (auto record = read_json(legacy, fs); record && record->root().is_object()) return record;
    }
  } catch (...) {
  }
  return std::nullopt;
}

bool save(Document data, Fs& fs) {
  return save_and_wait(kSaveMerge, std::move(data), fs);
}
bool save_game_data(Document data, Fs& fs) {
  return save_and_wait(kSaveGameDataMerge, std::move(data), fs);
}

void submit_save(SaveOp op, Document data, std::function<void(bool)> answer, Fs& fs) noexcept {
  submit(op == SaveOp::save ? kSaveMerge : kSaveGameDataMerge, std::move(data), std::move(answer), fs);
}
void submit_save(SaveOp op, Document data, std::function<void(bool)> answer) noexcept {
  submit_save(op, std::move(data), std::move(answer), platform_fs());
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
