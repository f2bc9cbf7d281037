// The file layer on Windows: wide-character Win32 calls on file handles, no
// buffering in the program, FlushFileBuffers for durability and MoveFileExW for
// the one-step replace.

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "save_store/fs.h"

namespace vtl::store {
namespace {

std::error_code error_of(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

std::error_code last_error() {
  return error_of(::GetLastError());
}

HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file.id);
}

// Closes a handle on every way out of a function.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Hands the handle over; it is no longer closed here.
  void release() { h_ = INVALID_HANDLE_VALUE; }
  // Takes `h` in place of the one held, which is closed.
  void reset(HANDLE h) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  // Closes now and reports the result.
  std::error_code close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) ? std::error_code{} : last_error();
  }

 private:
  HANDLE h_;
};

std::error_code write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

// What a reparse point (a symbolic link, a junction) at a save name gives:
// the name is never followed.
std::error_code a_link() {
  return std::make_error_code(std::errc::too_many_symbolic_link_levels);
}

// Whether the open file is a regular file on a disk: no device, pipe or
// folder, and no reparse point (the handles here open one itself, never what
// it names).
std::error_code regular(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return not_a_regular_file();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return a_link();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return not_a_regular_file();
  return {};
}

// Frees a name for a file made anew: a regular file there (a leftover) is
// deleted; a reparse point or a folder stays, and fails.
std::error_code clear_leftover(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? std::error_code{} : error_of(code);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return a_link();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::make_error_code(std::errc::is_a_directory);
  if (::DeleteFileW(path.c_str())) return {};
  const DWORD code = ::GetLastError();
  return code == ERROR_FILE_NOT_FOUND ? std::error_code{} : error_of(code);
}

// Makes the file at `path` anew for writing: CREATE_NEW fails on anything at
// the name, so nothing planted there (a link to another file, or to where a
// file would be made) is written through; a regular leftover goes first.
std::error_code create_new(const std::filesystem::path& path, Handle& out) {
  // Two more tries when another writer (a twin's probe) makes the name again
  // between the deletion and the creation.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) {
      if (::GetFileType(h.get()) != FILE_TYPE_DISK) return not_a_regular_file();
      out.reset(h.get());
      h.release();
      return {};
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return error_of(code);
    if (auto ec = clear_leftover(path)) return ec;
  }
  return std::make_error_code(std::errc::file_exists);
}

bool is_transient_lock(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

class Win32Fs final : public Fs {
 public:
  explicit Win32Fs(const Clock& clock) : clock_(clock) {}

  std::error_code open_for_write(const std::filesystem::path& path, FileHandle& out) override {
    Handle h(INVALID_HANDLE_VALUE);
    if (auto ec = create_new(path, h)) return ec;
    out.id = reinterpret_cast<std::intptr_t>(h.get());
    h.release();
    return {};
  }

  std::error_code write(FileHandle file, std::string_view bytes) override {
    return write_all(handle_of(file), bytes);
  }

  // Writes go straight to the handle; there is nothing to hand over.
  std::error_code flush(FileHandle) override { return {}; }

  std::error_code sync(FileHandle file) override {
    return ::FlushFileBuffers(handle_of(file)) ? std::error_code{} : last_error();
  }

  std::error_code close(FileHandle file) override {
    return ::CloseHandle(handle_of(file)) ? std::error_code{} : last_error();
  }

  std::error_code open_for_read(const std::filesystem::path& path, FileHandle& out,
                                std::uint64_t& size) override {
    // A folder at the path fails here: opening one needs FILE_FLAG_BACKUP_SEMANTICS.
    // A reparse point opens itself, never what it names, and is refused.
    const HANDLE h =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    // A device name or a pipe reached through the path is not a save file.
    if (auto ec = regular(h)) {
      ::CloseHandle(h);
      return ec;
    }
    LARGE_INTEGER length{};
    size =
        ::GetFileSizeEx(h, &length) && length.QuadPart > 0 ? static_cast<std::uint64_t>(length.QuadPart) : 0;
    out.id = reinterpret_cast<std::intptr_t>(h);
    return {};
  }

  std::error_code read(FileHandle file, char* into, std::size_t max, std::size_t& got) override {
    const DWORD chunk = max > 0x40000000u ? 0x40000000u : static_cast<DWORD>(max);
    DWORD n = 0;
    if (!::ReadFile(handle_of(file), into, chunk, &n, nullptr)) return last_error();
    got = n;
    return {};
  }

  // Virus scanners, indexers and backup tools open a freshly written file for
  // a moment; a replace that runs into such a handle is refused with a sharing
  // violation or an access denial. The save must not be lost for that, so the
  // replace tries again, kReplaceRetryStep apart, until kReplaceRetryFor has
  // passed.
  // MOVEFILE_WRITE_THROUGH makes sure of a move done as a copy and a delete
  // only: a rename in place is made durable by forcing the file under its new
  // name to the device (FlushFileBuffers writes its metadata, the name among
  // it, and empties the device's cache; NTFS journals the folder's entry).
  std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    const auto give_up = clock_.now() + kReplaceRetryFor;
    for (;;) {
      if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Handle h(::CreateFileW(to.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        // One that cannot be opened now (a scanner holds it) stands as NTFS
        // keeps it.
        if (!h.valid()) return {};
        if (!::FlushFileBuffers(h.get())) return last_error();
        return h.close();
      }
      const DWORD code = ::GetLastError();
      const auto now = clock_.now();
      if (!is_transient_lock(code) || now >= give_up) return error_of(code);
      clock_.sleep_until(now + kReplaceRetryStep);
    }
  }

  // CopyFileExW keeps the last-write time and the attributes (the permission
  // bits of this system); the copy is then forced to the device through a
  // handle of its own, which leaves the times alone. Neither name is
  // followed: a reparse point at `from` is refused, and the copy is made anew
  // (COPY_FILE_FAIL_IF_EXISTS after a leftover goes), a link itself should one
  // appear at `from` meanwhile (COPY_FILE_COPY_SYMLINK).
  std::error_code copy_with_times(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override {
    const DWORD attributes = ::GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return a_link();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return not_a_regular_file();
    if (auto ec = clear_leftover(to)) return ec;
    if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK))
      return last_error();
    Handle h(::CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return last_error();
    if (!::FlushFileBuffers(h.get())) return last_error();
    return h.close();
  }

  // FAT32 and exFAT drives have no hard links: the call fails there.
  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::CreateHardLinkW(to.c_str(), from.c_str(), nullptr) ? std::error_code{} : last_error();
  }

  std::error_code exists(const std::filesystem::path& path, bool& out) override {
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      out = true;
      return {};
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      out = false;
      return {};
    }
    return error_of(code);
  }

  // The attributes of the name itself: a reparse point (a symbolic link, a
  // junction) is `other`, whatever it names.
  std::error_code kind(const std::filesystem::path& path, FileKind& out) override {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      out = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::other
            : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileKind::folder
                                                             : FileKind::regular;
      return {};
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      out = FileKind::missing;
      return {};
    }
    return error_of(code);
  }

  // A file that is not there is reported as such on every system, so that the
  // callers can tell "already gone" from a refusal.
  std::error_code remove(const std::filesystem::path& path) override {
    if (::DeleteFileW(path.c_str())) return {};
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return std::make_error_code(std::errc::no_such_file_or_directory);
    return error_of(code);
  }

  std::error_code create_dirs(const std::filesystem::path& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec;
  }

  // The replace forces its file under its new name (replace) and NTFS
  // journals folder entries: a folder handle has nothing further to force.
  std::error_code sync_dir(const std::filesystem::path&) override { return {}; }

  // LockFileEx on the first byte: other processes see it, and the system
  // releases it when the handle closes or the process dies. A reparse point
  // at the name opens itself, and is refused: what it names is neither opened
  // nor created.
  std::error_code try_lock(const std::filesystem::path& path, FileHandle& out) override {
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return last_error();
    if (auto ec = regular(h.get())) return ec;
    OVERLAPPED at{};
    if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
        return std::make_error_code(std::errc::resource_unavailable_try_again);
      return error_of(code);
    }
    out.id = reinterpret_cast<std::intptr_t>(h.get());
    h.release();
    return {};
  }

  // Closing the handle releases the lock.
  void unlock(FileHandle lock) override { ::CloseHandle(handle_of(lock)); }

 private:
  const Clock& clock_;  // paces the replace's tries
};

}  // namespace

Fs& platform_fs() {
  // Stateless but for the clock, and nothing to do at its end: detached
  // threads that still save while the process exits never see it go.
  static Win32Fs fs(real_clock());
  return fs;
}

std::shared_ptr<Fs> make_platform_fs(const Clock& clock) {
  return std::make_shared<Win32Fs>(clock);
}

bool drive_has_medium(const std::filesystem::path& root) {
  const UINT type = ::GetDriveTypeW(root.c_str());
  if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) return false;
  // A card reader or an empty drive answers without a medium; the thread's
  // error mode keeps the system from asking the player to insert one.
  DWORD old_mode = 0;
  const BOOL quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
  const BOOL mounted =
      ::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (quiet) ::SetThreadErrorMode(old_mode, nullptr);
  return mounted != FALSE;
}

// The root of drive D, first with a backslash and then with a forward slash:
// the same folder, the second a second attempt at it. Only a fixed or
// removable drive that holds a medium: a disc drive or a card reader at D is
// no place for saves, and an empty one would only stall the probe.
std::vector<std::filesystem::path> drive_candidates() {
  if (!drive_has_medium(L"D:\\")) return {};
  return {std::filesystem::path(L"D:\\"), std::filesystem::path(L"D:/")};
}

}  // namespace vtl::store
