// The file layer on POSIX systems: plain file descriptors, no buffering in the
// program, fsync for durability and rename(2) for the one-step replace.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "save_store/fs.h"

namespace vtl::store {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Closes a descriptor on every way out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over; it is no longer closed here.
  void release() { fd_ = -1; }
  // Closes now and reports the result of close(2).
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A big file's bytes start going to the device while the rest is still being
// put together, so that the fsync at its end has little left to wait for.
// Only a hint: nothing here is durable before fsync.
void start_writeback(int fd, std::size_t written) {
#ifdef __linux__
  constexpr off_t kStep = off_t{1} << 20;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0 || end / kStep == (end - static_cast<off_t>(written)) / kStep) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)written;
#endif
}

// Only a regular file is written or read: not a named pipe, a device or a folder.
std::error_code regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return S_ISREG(st.st_mode) ? std::error_code{} : not_a_regular_file();
}

// File systems without permission bits or settable times (FAT and exFAT through
// FUSE, some network shares) refuse fchmod and futimens: there is nothing to copy.
bool keeps_no_metadata(int error) {
  return error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

std::error_code fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// What a link at a save name gives: the name is never followed.
std::error_code a_link() {
  return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

// Makes the file at `path` anew for writing, 0600: a regular file there (a
// leftover) is removed first, and the new one is created exclusively and
// never through a link, so that nothing planted at the name (a symbolic link
// to another file, or to where a file would be created) is written through.
// A link or anything else but a regular file at the name fails, and stays.
std::error_code create_new(const std::filesystem::path& path, Fd& out) {
  // O_NONBLOCK: should a named pipe appear at the name meanwhile, O_EXCL
  // fails on it at once; on a regular file it changes nothing.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Two more tries when another writer (a twin's probe) makes the name again
  // between the removal and the creation.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), kFlags, 0600);
    if (fd >= 0) {
      out = Fd(fd);
      return {};
    }
    if (errno != EEXIST) return last_error();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return last_error();
    }
    if (S_ISLNK(st.st_mode)) return a_link();
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  }
  return std::make_error_code(std::errc::file_exists);
}

class PosixFs final : public Fs {
 public:
  // Only the player reads the saves: 0600.
  std::error_code open_for_write(const std::filesystem::path& path, FileHandle& out) override {
    Fd fd(-1);
    if (auto ec = create_new(path, fd)) return ec;
    out.id = fd.get();
    fd.release();
    return {};
  }

  std::error_code write(FileHandle file, std::string_view bytes) override {
    if (auto ec = write_all(static_cast<int>(file.id), bytes)) return ec;
    start_writeback(static_cast<int>(file.id), bytes.size());
    return {};
  }

  // Writes go straight to the descriptor; there is nothing to hand over.
  std::error_code flush(FileHandle) override { return {}; }

  std::error_code sync(FileHandle file) override { return fsync_retrying(static_cast<int>(file.id)); }

  std::error_code hold(const std::filesystem::path& path, FileHandle& out) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return last_error();
    out.id = fd;
    return {};
  }

  // No retry on EINTR: on Linux the descriptor is released whatever close reports.
  std::error_code close(FileHandle file) override {
    return ::close(static_cast<int>(file.id)) == 0 ? std::error_code{} : last_error();
  }

  std::error_code open_for_read(const std::filesystem::path& path, FileHandle& out,
                                std::uint64_t& size) override {
    // A named pipe opened without O_NONBLOCK waits for a writer, perhaps for
    // ever; a link is never read through (ELOOP).
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    size = static_cast<std::uint64_t>(st.st_size);
    out.id = fd.get();
    fd.release();
    return {};
  }

  std::error_code read(FileHandle file, char* into, std::size_t max, std::size_t& got) override {
    for (;;) {
      const ssize_t n = ::read(static_cast<int>(file.id), into, max);
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return {};
      }
      if (errno != EINTR) return last_error();  // EISDIR for a folder at the path
    }
  }

  std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
  }

  std::error_code copy_with_times(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (src.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    Fd dst(-1);
    if (auto ec = create_new(to, dst)) return ec;
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = ::read(src.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      if (auto ec = write_all(dst.get(), {buffer.data(), static_cast<std::size_t>(n)})) return ec;
    }
    // The owner's bits only: a copy is as private as a file made here.
    if (::fchmod(dst.get(), st.st_mode & 0700) != 0 && !keeps_no_metadata(errno)) return last_error();
    // Times last, so that nothing after them changes the modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dst.get(), times) != 0 && !keeps_no_metadata(errno)) return last_error();
    if (auto ec = fsync_retrying(dst.get())) return ec;
    return dst.close();
  }

  // Flags 0: a link at `from` gets a second name itself, never what it names.
  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? std::error_code{} : last_error();
  }

  // A link counts, whatever it names (a dangling one too).
  std::error_code exists(const std::filesystem::path& path, bool& out) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      out = true;
      return {};
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      out = false;
      return {};
    }
    return last_error();
  }

  // lstat: a link is `other`, whatever it names.
  std::error_code kind(const std::filesystem::path& path, FileKind& out) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      out = S_ISREG(st.st_mode)   ? FileKind::regular
            : S_ISDIR(st.st_mode) ? FileKind::folder
                                  : FileKind::other;
      return {};
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      out = FileKind::missing;
      return {};
    }
    return last_error();
  }

  std::error_code remove(const std::filesystem::path& path) override {
    return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
  }

  // The saves and the engine's storage are the player's alone: every folder
  // made here is 0700, and the folder itself, made by an earlier version with
  // the umask's 0755, loses what others had.
  std::error_code create_dirs(const std::filesystem::path& path) override {
    try {
      std::vector<std::filesystem::path> missing;
      struct stat st {};
      for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
        if (::stat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return last_error();
        missing.push_back(p);
        if (p == p.parent_path()) break;
      }
      for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
        if (::mkdir(p->c_str(), 0700) != 0 && errno != EEXIST) return last_error();
      }
      if (::stat(path.c_str(), &st) != 0) return last_error();
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
        (void)::chmod(path.c_str(), st.st_mode & 07700);
      return {};
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  }

  // A rename is durable only once the folder that holds it reaches the device.
  std::error_code sync_dir(const std::filesystem::path& path) override {
    const std::filesystem::path dir = path.empty() ? std::filesystem::path(".") : path;
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    if (auto ec = fsync_retrying(fd.get())) return ec;
    return fd.close();
  }

  // flock(2): tied to this open file description, so it holds across processes
  // and is released by the kernel when the process dies, however it dies.
  // O_NOFOLLOW: a link at the lock file's name neither opens nor creates
  // what it names.
  std::error_code try_lock(const std::filesystem::path& path, FileHandle& out) override {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return last_error();
    if (auto ec = regular(fd.get())) return ec;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
      return last_error();
    }
    out.id = fd.get();
    fd.release();
    return {};
  }

  // Closing the descriptor releases the lock.
  void unlock(FileHandle lock) override { ::close(static_cast<int>(lock.id)); }
};

}  // namespace

Fs& platform_fs() {
  // Stateless, and nothing to do at its end: detached threads that still save
  // while the process exits never see it go.
  static PosixFs fs;
  return fs;
}

std::shared_ptr<Fs> make_platform_fs(const Clock&) {
  return std::make_shared<PosixFs>();  // its calls never wait
}

std::vector<std::filesystem::path> drive_candidates() {
  return {};
}

}  // namespace vtl::store
