#pragma once
// The bridge's save operations, on a store that owns what they need: its queue
// of saves and the thread that writes them, the thread that works beside it,
// the count of saves on their way, its turn at the save lock and the memory its
// reads and writes keep. Any thread may call them; the saves are written one
// write at a time, also against other processes (the save lock, from the read
// of the save file to the end of its write), and the saves handed over while
// one is written go to the disk together in the next. None of them ever throws.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "json/json_value.h"
#include "save_store/fs.h"

namespace vtl::store {

enum class SaveOp { save, save_game_data };

class Store {
 public:
  // A store over `fs`, on the settled save paths (paths.h), which each call
  // reads afresh. It makes no thread and touches no file before its first
  // call; `fs` must outlive it.
  explicit Store(Fs& fs = platform_fs());
  // Writes and answers the saves still queued, then ends the store's threads.
  // No call may be running or start once it has begun: an owner whose
  // callers may be on detached threads keeps the store until the process ends.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The save record, once every save handed over before has been answered:
  // the save file's object, else (the save file holds none) the newest
  // backup's, else the first legacy save holding an object; nullopt when none
  // does.
  std::optional<json::Document> load();

  // Merge-and-write operations; true when the save file was written. They hand
  // the save over as submit_save does and wait for its answer. The record
  // is taken by value: a caller that is done with it moves it in, and the merge
  // works on it in place instead of on a copy. When the save file holds no
  // record, the newest backup that holds one is the old record of the merge, and
  // the save file is kept aside as damaged instead of becoming a backup. A save
  // that answers false leaves the save file and every backup as they were.
  bool save(json::Document data);
  bool save_game_data(json::Document data);

  // Hands a save to the store's writer and returns at once; `answer` gets what
  // save or save_game_data would answer, once, on the store's thread. The saves
  // handed over while another is being written wait for it, and then go to the
  // disk in one write: each merged, in order, with the record that the one
  // before it left, the last one's record written, byte for byte what writing
  // them one after another would leave, with the backups turning once. That
  // write's result answers each of them (a save whose argument is no record
  // answers false alone). `answer` must not wait for the store.
  void submit_save(SaveOp op, json::Document data, std::function<void(bool)> answer) noexcept;

  // Lets saves that have already started finish: waits until none is running,
  // the work a save leaves for after its answer included, at most `timeout`.
  // Returns false when one is still running at the end.
  bool wait_for_saves(std::chrono::milliseconds timeout);

  // Lets a save that is inside its write (it holds the save lock) finish; saves
  // still waiting for their turn are not waited for. Returns false when one is
  // still writing at the end of `timeout`.
  bool wait_for_writes(std::chrono::milliseconds timeout);

  // The file layer the store works through.
  Fs& fs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// save_game_data's merge alone, touching no file: `data` becomes the record
// that save_game_data(data) would write over the stored record `stored`, whose
// storage it takes over. Whether that changed `data`.
bool merge_game_data(json::Document& data, json::Document&& stored);

}  // namespace vtl::store
