#pragma once
// One writer of the save folder at a time, across threads and processes: an
// advisory lock on the lock file beside the save file, taken after the writer's
// turn in its process when it shares one. Every writer of the save file (the
// bridge's saves, the start-up steps, the save tool's writing commands) holds it
// from its read of the save file to the end of its write. Readers never take
// it: the save file only ever changes by a rename.

#include <chrono>
#include <mutex>

#include "save_store/fs.h"

namespace vtl::store {

// How long a writer waits for its turn before it gives up (and answers false).
inline constexpr std::chrono::milliseconds kSaveLockWait{10000};

// The turn that writers of one process share (a store's saves): they wait for
// each other on it, in the order they came, instead of polling the lock file.
// Writers that share no turn still keep each other out through the lock file.
using SaveTurn = std::timed_mutex;

class SaveLock {
 public:
  // Waits at most `wait` for the lock: for `turn` first, when given (it must
  // outlive the lock), then for the lock file. A lock file left by a process
  // that died does not block: the lock went with the process.
  explicit SaveLock(Fs& fs = platform_fs(), std::chrono::milliseconds wait = kSaveLockWait,
                    SaveTurn* turn = nullptr);
  ~SaveLock();
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

  // Whether the lock was had; nothing may be written without it.
  bool held() const { return held_; }

 private:
  Fs& fs_;
  SaveTurn* const turn_;
  FileHandle file_;
  bool owns_turn_ = false;
  bool held_ = false;
};

}  // namespace vtl::store
