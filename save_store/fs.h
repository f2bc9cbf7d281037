#pragma once
// The platform's file operations, behind one small interface. Every access of the
// save store to the disk goes through an Fs: one implementation per platform
// (fs_posix.cpp now, fs_win32.cpp for Windows), and in tests a wrapper that fails
// a chosen call. No operation throws; each reports failure as an error code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/clock.h"

namespace vtl::store {

// A file opened by an Fs. Only the Fs that opened it knows what `id` means.
struct FileHandle {
  std::intptr_t id = -1;
};

// What stands at a path, as far as the save store cares: only a regular file is
// ever read, and a folder cannot be linked or removed like a file. A link (a
// symbolic link; on Windows any reparse point, junctions included) is
// `other`, whatever it names: no save name is ever followed.
enum class FileKind { missing, regular, folder, other };

// The error of an open_for_read (or a copy) of something that is not a regular
// file: a folder, a named pipe, a device. Nothing was opened in a way that
// could wait.
std::error_code not_a_regular_file();

class Fs {
 public:
  // Makes the file anew and opens it for writing: a regular file at the name
  // (a leftover) is removed first, and the new one is created exclusively,
  // never through a link. A link or anything else but a regular file at the
  // name fails, and stays for the caller to keep aside.
  virtual std::error_code open_for_write(const std::filesystem::path& path, FileHandle& out) = 0;
  // Writes all of `bytes` at the end of what was written so far.
  virtual std::error_code write(FileHandle file, std::string_view bytes) = 0;
  // Hands what the program still buffers to the operating system.
  virtual std::error_code flush(FileHandle file) = 0;
  // Forces the file's data to the storage device.
  virtual std::error_code sync(FileHandle file) = 0;
  // Closes the file. The handle is released even when this reports a failure.
  virtual std::error_code close(FileHandle file) = 0;

  // Opens a regular file for reading from its start; anything else (a folder, a
  // named pipe, a device) gives not_a_regular_file() without waiting for a
  // writer, and a link fails without being followed. `size` is the file's
  // length at the time.
  virtual std::error_code open_for_read(const std::filesystem::path& path, FileHandle& out,
                                        std::uint64_t& size) = 0;
  // Reads up to `max` bytes into `into`, on from where the last read ended.
  // `got` says how many came: 0 at the end of the file.
  virtual std::error_code read(FileHandle file, char* into, std::size_t max, std::size_t& got) = 0;

  // Opens, reads whole and closes a file, through the two above.
  std::error_code read_file(const std::filesystem::path& path, std::string& out);
  // Moves `from` over `to` in one step, replacing a file at `to`.
  virtual std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Copies the bytes of the regular file `from` (never through a link) to `to`,
  // made anew as open_for_write makes a file, gives `to` the times and
  // permission bits of `from` where the file system keeps them, and forces
  // `to` to the storage device.
  virtual std::error_code copy_with_times(const std::filesystem::path& from,
                                          const std::filesystem::path& to) = 0;
  // Makes `to` a second name of the file at `from` (a hard link; of a link at
  // `from` itself, never of what it names). Fails when `to` exists, and where
  // the file system has no hard links (FAT32, exFAT).
  virtual std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Whether anything exists at `path`, a link whatever it names; an error when
  // that cannot be told.
  virtual std::error_code exists(const std::filesystem::path& path, bool& out) = 0;
  // What stands at `path` (a link is `other`, whatever it names); an error
  // when that cannot be told.
  virtual std::error_code kind(const std::filesystem::path& path, FileKind& out) = 0;
  // The names of the entries of the folder `path`.
  virtual std::error_code list(const std::filesystem::path& path, std::vector<std::string>& out);
  virtual std::error_code remove(const std::filesystem::path& path) = 0;
  // Creates the folder with every missing parent; a folder already there is fine.
  // POSIX: each folder made is private to the user (0700), and the folder
  // itself, when it is the user's, loses whatever access others had. Files
  // that the file layer makes are 0600. Windows keeps the user's ACLs.
  virtual std::error_code create_dirs(const std::filesystem::path& path) = 0;
  // Forces the folder's entries (a replace done in it) to the storage device.
  // Succeeds without doing anything where the platform makes that unnecessary.
  virtual std::error_code sync_dir(const std::filesystem::path& path) = 0;

  // Opens the file at `path` only to keep its data: when its last name goes (a
  // replace over it, a remove), its data go at this handle's close rather than
  // at once. Where the platform would then refuse the replace, it reports
  // std::errc::not_supported and holds nothing.
  virtual std::error_code hold(const std::filesystem::path& path, FileHandle& out) {
    (void)path;
    (void)out;
    return std::make_error_code(std::errc::not_supported);
  }

  // Opens (creating it if need be) the lock file at `path`, never through a
  // link, and takes an exclusive lock on it that other processes see, without
  // waiting: a lock that another holder has gives
  // std::errc::resource_unavailable_try_again. The lock is advisory and dies
  // with its process. Release it with unlock.
  virtual std::error_code try_lock(const std::filesystem::path& path, FileHandle& out) = 0;
  // Releases a lock taken by try_lock and closes its file; the file stays.
  virtual void unlock(FileHandle lock) = 0;

 protected:
  ~Fs() = default;  // never deleted through the interface
};

// Reads what is left of `file`, opened by `fs` with open_for_read, into `out`
// (emptied first); `size` is the length open_for_read gave. `out` is empty on
// failure. The file stays open.
std::error_code read_rest(Fs& fs, FileHandle file, std::uint64_t size, std::string& out);

// The platform's file layer. Lives for the whole process and never goes before
// the threads that use it, so background threads may use it until the process
// ends.
Fs& platform_fs();

// Windows: a replace refused because another program holds one of its files
// open for a moment (a virus scanner, an indexer) is tried again, this long
// apart, until this long has passed since the first try.
inline constexpr std::chrono::milliseconds kReplaceRetryStep{50};
inline constexpr std::chrono::milliseconds kReplaceRetryFor{1500};

// A file layer of the platform's whose waits (the replace's tries again) count
// on `clock`, for tests that drive that time; platform_fs() counts on the real
// clock. `clock` must outlive it.
std::shared_ptr<Fs> make_platform_fs(const Clock& clock);

// The drive roots that the save-folder probe tries between VTL_SAVE_DIR and the
// application-data folder. None on systems without drive letters, where "D:\" would
// only name a folder inside the working folder.
std::vector<std::filesystem::path> drive_candidates();

// Windows only: whether `root` ("X:\\") is a fixed or removable drive that
// holds a medium.
bool drive_has_medium(const std::filesystem::path& root);

}  // namespace vtl::store
