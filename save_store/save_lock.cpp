#include "save_store/save_lock.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "save_store/files.h"
#include "save_store/paths.h"

namespace vtl::store {

using namespace std::chrono_literals;

SaveLock::SaveLock(Fs& fs, std::chrono::milliseconds wait, SaveTurn* turn) : fs_(fs), turn_(turn) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (turn_ != nullptr) {
    if (!turn_->try_lock_until(deadline)) return;
    owns_turn_ = true;
  }
  // The other holder is another process, or a writer of this one that shares
  // no turn: poll, starting fast, since saves are short.
  auto pause = 1ms;
  bool cleared = false;
  for (;;) {
    const std::error_code ec = fs_.try_lock(_lock_path(), file_);
    if (!ec) {
      held_ = true;
      return;
    }
    // A folder or a pipe at the lock file's name would stop every save for
    // good: it is kept aside once, and the lock file made anew.
    if (FileKind kind = FileKind::missing; !cleared && ec != std::errc::resource_unavailable_try_again &&
                                           !fs_.kind(_lock_path(), kind) && kind != FileKind::missing &&
                                           kind != FileKind::regular) {
      cleared = true;
      std::filesystem::path to;
      if (!keep_aside(_lock_path(), true, fs_, to)) continue;
    }
    if (ec != std::errc::resource_unavailable_try_again || std::chrono::steady_clock::now() >= deadline)
      return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, 16ms);
  }
}

SaveLock::~SaveLock() {
  if (held_) fs_.unlock(file_);
  if (owns_turn_) turn_->unlock();
}

}  // namespace vtl::store
