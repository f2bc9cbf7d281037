#pragma once
// The save file primitives: a lenient read, an atomic write through a temporary
// file, and the write of the save file with the turn of its three backups. They
// keep nothing between calls but what they are handed (Buffers) and take no
// lock; callers keep writes of one file from overlapping.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "json/json_pool.h"
#include "json/json_reader.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "save_store/fs.h"

namespace vtl::store {

// Memory that reads and writes of the save files keep from one to the next, so
// that saves one after another touch no fresh memory: the room of the last text
// read, of the last text put together for writing and of the last text's end
// made on the side (each up to json::kKeepRoomUpTo), and the JSON engine's
// pool for the documents read and the pieces written. A store owns one; the
// calls below that are handed one take their memory from it and give it back,
// and a document read over it holds its pool for as long as the document
// lives. Any thread.
class Buffers {
 public:
  enum class Room { read, written, rest };

  Buffers() : pool_(std::make_shared<json::Pool>()) {}
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  // The room kept for `which`, emptied; an empty string when none is kept.
  std::string take(Room which);
  // Keeps `room` for the next take, when it is larger than the one kept and
  // not too large to keep.
  void give(Room which, std::string&& room) noexcept;
  const std::shared_ptr<json::Pool>& pool() const { return pool_; }

 private:
  std::mutex mutex_;
  std::string rooms_[3];
  const std::shared_ptr<json::Pool> pool_;
};

// The JSON value held in the file, or nullopt when the file is missing, unreadable
// or not valid JSON. One byte order mark at the start is skipped; when that read
// fails the file is read once more without skipping it. Never fails, never writes.
// With `pick`, only what it picks is built (see json::parse_taking); with
// `buffers`, the text's room and the document's storage come from there.
std::optional<json::Document> read_json(const std::filesystem::path& path, Fs& fs = platform_fs(),
                                        const json::Picker* pick = nullptr, Buffers* buffers = nullptr);

// Writes the text form of `value` to "<path>.tmp", forces it to the device, closes
// it, moves it over `path` in one step and forces the folder to the device. The
// temporary file is closed on every way out, and removed when it could not be
// written whole; it stays, complete, only when the move was refused. On failure
// the error is returned and `path` keeps its former content, except when only the
// final folder sync failed: then `path` holds the new text, which may not survive
// a power loss. The folder of `path` must exist.
[[nodiscard]] std::error_code atomic_write_json(const std::filesystem::path& path, const json::Value& value,
                                                Fs& fs = platform_fs());

// A value's text from a cut on, put together (on another thread) while the
// part before the cut is written, in room kept from one save to the next
// (in `buffers`, when given).
class TextAfterCut {
 public:
  explicit TextAfterCut(Buffers* buffers = nullptr);
  ~TextAfterCut();
  TextAfterCut(const TextAfterCut&) = delete;
  TextAfterCut& operator=(const TextAfterCut&) = delete;
  // Puts the text together; false, and nothing held, when it would pass
  // `limit` bytes or memory runs out.
  bool make(const json::Value& value, const json::Cut& cut, std::size_t limit) noexcept;
  const std::string& text() const { return text_; }

 private:
  Buffers* const buffers_;
  std::string text_;
};

// How write_temporary_json may share the putting together of a text: it
// writes the part before `cut` and then what `rest` gives, which may wait for
// it to be made; when `rest` gives nullptr it puts that part together itself.
struct SplitText {
  json::Cut cut;
  std::function<const std::string*()> rest;
};

// The two halves of atomic_write_json, for a caller with work to do between
// them. The first writes "<path>.tmp", forces it to the device and closes it
// (when it cannot be written whole, no "<path>.tmp" is left), sharing the work
// as `split` says when it is given; a folder or a pipe standing at "<path>.tmp"
// is kept aside (keep_aside) and the file made anew. The second moves it over
// `path` and forces the folder to the device. With `buffers`, the text's room
// and the pieces' buffer come from there.
[[nodiscard]] std::error_code write_temporary_json(const std::filesystem::path& path,
                                                   const json::Value& value, Fs& fs = platform_fs(),
                                                   const SplitText* split = nullptr,
                                                   Buffers* buffers = nullptr);
[[nodiscard]] std::error_code replace_with_temporary(const std::filesystem::path& path,
                                                     Fs& fs = platform_fs());

// write_temporary_json in two steps, for a caller that learns only after the
// write whether the text is final: write() writes "<path>.tmp" as it does but
// leaves it open and not forced to the device; a second write() empties it and
// writes it anew; force() forces it to the device and closes it. Whatever
// happens, the file is forced once, with the text it ends with. A write or a
// force that fails, and an object that goes unforced, remove the file. No
// method throws; the caller keeps writes of the file from overlapping.
class TemporaryJson {
 public:
  TemporaryJson(const std::filesystem::path& path, Fs& fs = platform_fs(), Buffers* buffers = nullptr);
  ~TemporaryJson();
  TemporaryJson(const TemporaryJson&) = delete;
  TemporaryJson& operator=(const TemporaryJson&) = delete;

  [[nodiscard]] std::error_code write(const json::Value& value, const SplitText* split = nullptr) noexcept;
  [[nodiscard]] std::error_code force() noexcept;

 private:
  void drop() noexcept;

  const std::filesystem::path temporary_;
  Fs& fs_;
  Buffers* const buffers_;
  FileHandle file_;
  bool open_ = false;
};

// One write of the save file, in the order that keeps a write that fails from
// changing anything. stage() gives each backup generation its next name beside
// its slot ("<slot>.tmp": a second name of the file, a hard link, or where the
// file system has none a copy forced to the device), and touches no backup;
// the caller then writes the temporary file (write_temporary_json); finish()
// moves it over SAVE_PATH, forces the folder to the device, and only then moves
// the staged generations over their slots, so the cost stays the same for a
// 50 MB save file as for a 1 KB one. A write that fails leaves the save file and
// every backup as they were, and no backup ever is a second name of the save
// file. A backup slot taken by a folder, a pipe or a device is passed over: the
// generations go to the other slots. Whatever is still staged is removed with
// the object. Callers hold the save lock throughout; no method throws.
class SaveFileWrite {
 public:
  explicit SaveFileWrite(Fs& fs = platform_fs()) : fs_(fs) {}
  ~SaveFileWrite();
  SaveFileWrite(const SaveFileWrite&) = delete;
  SaveFileWrite& operator=(const SaveFileWrite&) = delete;

  // Looks at the save file and the backup slots and stages the backups' turn;
  // what cannot be staged is not. With `dropped`, the file that the last slot
  // lets go of is held there (Fs::hold) where the platform allows, so that its
  // data go when the caller closes it, after the save; the handle is left as
  // it was when nothing is held.
  void stage(FileHandle* dropped = nullptr) noexcept;
  // What stood at SAVE_PATH at stage().
  FileKind save_kind() const { return save_kind_; }
  // For a save file that holds no record: it is kept aside as damaged
  // (keep_aside) rather than becoming backup 1, and the backups stay as they are.
  void keep_save_aside() noexcept;
  // Puts the temporary file in place as above. A folder or anything else that is
  // not a regular file at SAVE_PATH goes aside first. On failure the save file
  // and the backups are back as they were, and the error is returned.
  [[nodiscard]] std::error_code finish() noexcept;
  // Moves the staged generations over their slots, the oldest first, so that
  // each generation has one name or two while they move, never none. finish()
  // ends with it; alone, it is the rotation without a write (rotate_backups).
  void commit_backups() noexcept;
  // Where the former save file was kept aside by finish(); empty when it was not.
  const std::filesystem::path& aside_path() const { return aside_path_; }

 private:
  struct Step {
    int slot;     // the backup number that this generation moves to
    bool staged;  // its staged name exists
  };
  void drop_staged() noexcept;

  Fs& fs_;
  bool known_ = false;  // whether save_kind_ could be told
  FileKind save_kind_ = FileKind::missing;
  bool aside_ = false;
  std::vector<Step> steps_;  // newest first: steps_[0] takes the save file
  std::filesystem::path aside_path_;
};

// Writes `value` as the save file through SaveFileWrite. `holds_record` says
// whether the present save file holds a record; when it does not, that file
// goes aside instead of into the backups. The caller holds the save lock.
[[nodiscard]] std::error_code write_save_file(const json::Value& value, bool holds_record,
                                              Fs& fs = platform_fs());

// The rotation alone, without a write after it: stage and commit_backups. Backup
// 1 is then a second name of the save file until the save file is replaced.
void rotate_backups(Fs& fs = platform_fs(), FileHandle* dropped = nullptr);

// The newest backup that holds a record (read as read_json reads, with `pick`),
// with its number; nullopt when none does. A backup that is not a regular file
// holds none.
std::optional<std::pair<json::Document, int>> newest_backup_record(Fs& fs = platform_fs(),
                                                                   const json::Picker* pick = nullptr,
                                                                   Buffers* buffers = nullptr);

// Keeps what stands at `path` aside under a damaged file's name of its own
// beside the save file (_damaged_path), never over another: a regular file by a
// second name (a hard link, else a copy), so that it stays at `path` too, or,
// with `move`, anything by a rename. `to` receives the name. Older damaged files
// beyond the newest kDamagedKept are removed by prune_damaged.
[[nodiscard]] std::error_code keep_aside(const std::filesystem::path& path, bool move, Fs& fs,
                                         std::filesystem::path& to);
void prune_damaged(Fs& fs = platform_fs());

}  // namespace vtl::store
