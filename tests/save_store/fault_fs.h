#pragma once
// A file layer for tests that forwards to the platform's and fails on demand: the
// N-th call of any operation, or every call of one operation. A failed write
// writes half of its bytes first, as a full disk would. It also counts open files,
// so a test can tell that every way out closed what it opened.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "save_store/fs.h"

namespace vtl::store::testing {

enum class Op {
  open_for_write,
  write,
  flush,
  sync,
  close,
  open_for_read,
  read,
  replace,
  copy_with_times,
  exists,
  remove,
  create_dirs,
  sync_dir,
  link,
  try_lock,
  kind,
  list,
};

class FaultFs final : public Fs {
 public:
  explicit FaultFs(Fs& inner = platform_fs()) : inner_(inner) {}

  // Fails the n-th call from now (1-based); 0 fails none.
  void fail_call(int n) {
    fail_at_ = n;
    calls_ = 0;
  }
  // Fails every call of `op`; with `only`, only the calls on that path (for
  // replace, link and copy_with_times: the path written).
  void fail_every(Op op, std::filesystem::path only = {}) {
    fail_op_ = static_cast<int>(op);
    fail_path_ = std::move(only);
  }
  // The error that failed calls report (an I/O error unless set).
  void fail_with(std::errc e) { error_ = std::make_error_code(e); }
  // Keeps every sync waiting until release_syncs (to hold a save inside its
  // write for as long as a test needs it there).
  void hold_syncs() {
    const std::lock_guard lock(gate_mutex_);
    held_ = true;
  }
  void release_syncs() {
    {
      const std::lock_guard lock(gate_mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }

  // Waits until `n` syncs have started, those held included; false when they
  // have not within `bound`, which only keeps a broken save from hanging the
  // test.
  bool wait_for_syncs(int n, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(gate_mutex_);
    return gate_.wait_for(lock, bound, [&] { return syncs_started_ >= n; });
  }

  // The syncs started so far.
  int syncs() {
    const std::lock_guard lock(gate_mutex_);
    return syncs_started_;
  }
  int calls() const { return calls_; }
  int open_files() const { return open_; }
  // The operation of the call that failed last; meaningful once one failed.
  Op failed_op() const { return failed_op_; }
  bool failed() const { return failed_; }

  std::error_code open_for_write(const std::filesystem::path& path, FileHandle& out) override {
    if (inject(Op::open_for_write, path)) return injected();
    auto ec = inner_.open_for_write(path, out);
    if (!ec) ++open_;
    return ec;
  }
  std::error_code write(FileHandle file, std::string_view bytes) override {
    if (inject(Op::write)) {
      (void)inner_.write(file, bytes.substr(0, bytes.size() / 2));
      return injected();
    }
    return inner_.write(file, bytes);
  }
  std::error_code flush(FileHandle file) override {
    if (inject(Op::flush)) return injected();
    return inner_.flush(file);
  }
  std::error_code sync(FileHandle file) override {
    {
      std::unique_lock lock(gate_mutex_);
      ++syncs_started_;
      gate_.notify_all();
      gate_.wait(lock, [this] { return !held_; });
    }
    if (inject(Op::sync)) return injected();
    return inner_.sync(file);
  }
  std::error_code close(FileHandle file) override {
    --open_;
    const bool fail = inject(Op::close);
    auto ec = inner_.close(file);  // released either way
    return fail ? injected() : ec;
  }
  std::error_code open_for_read(const std::filesystem::path& path, FileHandle& out,
                                std::uint64_t& size) override {
    if (inject(Op::open_for_read, path)) return injected();
    auto ec = inner_.open_for_read(path, out, size);
    if (!ec) ++open_;
    return ec;
  }
  std::error_code read(FileHandle file, char* into, std::size_t max, std::size_t& got) override {
    if (inject(Op::read)) return injected();
    return inner_.read(file, into, max, got);
  }
  std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (inject(Op::replace, to)) return injected();
    return inner_.replace(from, to);
  }
  std::error_code copy_with_times(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    if (inject(Op::copy_with_times, to)) return injected();
    return inner_.copy_with_times(from, to);
  }
  std::error_code exists(const std::filesystem::path& path, bool& out) override {
    if (inject(Op::exists, path)) return injected();
    return inner_.exists(path, out);
  }
  std::error_code kind(const std::filesystem::path& path, FileKind& out) override {
    if (inject(Op::kind, path)) return injected();
    return inner_.kind(path, out);
  }
  std::error_code list(const std::filesystem::path& path, std::vector<std::string>& out) override {
    if (inject(Op::list, path)) return injected();
    return inner_.list(path, out);
  }
  std::error_code remove(const std::filesystem::path& path) override {
    if (inject(Op::remove, path)) return injected();
    return inner_.remove(path);
  }
  std::error_code create_dirs(const std::filesystem::path& path) override {
    if (inject(Op::create_dirs, path)) return injected();
    return inner_.create_dirs(path);
  }
  std::error_code sync_dir(const std::filesystem::path& path) override {
    if (inject(Op::sync_dir, path)) return injected();
    return inner_.sync_dir(path);
  }
  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (inject(Op::link, to)) return injected();
    return inner_.link(from, to);
  }
  std::error_code try_lock(const std::filesystem::path& path, FileHandle& out) override {
    if (inject(Op::try_lock, path)) return injected();
    return inner_.try_lock(path, out);
  }
  void unlock(FileHandle lock) override { inner_.unlock(lock); }

 private:
  bool inject(Op op, const std::filesystem::path& path = {}) {
    // The save store writes a temporary file on a thread of its own meanwhile.
    const std::lock_guard lock(mutex_);
    const int n = ++calls_;
    if (n == fail_at_ || (static_cast<int>(op) == fail_op_ && (fail_path_.empty() || path == fail_path_))) {
      failed_ = true;
      failed_op_ = op;
      return true;
    }
    return false;
  }
  std::error_code injected() const { return error_; }

  Fs& inner_;
  std::mutex mutex_;
  std::atomic<int> calls_{0};
  std::atomic<int> open_{0};
  int fail_at_ = 0;
  int fail_op_ = -1;
  std::filesystem::path fail_path_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool held_ = false;
  int syncs_started_ = 0;
  std::error_code error_ = std::make_error_code(std::errc::io_error);
  std::atomic<bool> failed_{false};
  std::atomic<Op> failed_op_{Op::open_for_write};
};

}  // namespace vtl::store::testing
