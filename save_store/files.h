#pragma once
// The save file primitives: a lenient read, an atomic write through a temporary
// file, and the rotation of the three backups. They keep nothing between calls and
// take no lock; callers keep writes of one file from overlapping.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "json/json_reader.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "save_store/fs.h"

namespace vtl::store {

// The JSON value held in the file, or nullopt when the file is missing, unreadable
// or not valid JSON. One byte order mark at the start is skipped; when that read
// fails the file is read once more without skipping it. Never fails, never writes.
// With `pick`, only what it picks is built (see json::parse_taking).
std::optional<json::Document> read_json(const std::filesystem::path& path, Fs& fs = platform_fs(),
                                        const json::Picker* pick = nullptr);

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
// part before the cut is written, in room kept from one save to the next.
class TextAfterCut {
 public:
  TextAfterCut();
  ~TextAfterCut();
  TextAfterCut(const TextAfterCut&) = delete;
  TextAfterCut& operator=(const TextAfterCut&) = delete;
  // Puts the text together; false, and nothing held, when it would pass
  // `limit` bytes or memory runs out.
  bool make(const json::Value& value, const json::Cut& cut, std::size_t limit) noexcept;
  const std::string& text() const { return text_; }

 private:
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
// as `split` says when it is given; the second moves it over `path` and forces
// the folder to the device.
[[nodiscard]] std::error_code write_temporary_json(const std::filesystem::path& path,
                                                   const json::Value& value, Fs& fs = platform_fs(),
                                                   const SplitText* split = nullptr);
[[nodiscard]] std::error_code replace_with_temporary(const std::filesystem::path& path,
                                                     Fs& fs = platform_fs());

// Makes `to` hold what `from` holds, with its times and permission bits, in one
// step: a new name for the same file (a hard link) under "<to>.tmp", or, where the
// file system has no hard links, a copy there forced to the device; then a move
// over `to`. Never writes into an existing file, so a crash leaves `to` either as
// it was or whole; what makes the move durable is the caller's next folder sync.
[[nodiscard]] std::error_code replace_with_copy(const std::filesystem::path& from,
                                                const std::filesystem::path& to, Fs& fs = platform_fs());

// When a save file exists: shifts backups 2 -> 3 and 1 -> 2, then makes backup 1 the
// current save file, each through replace_with_copy, so no backup is ever written
// in place and the cost does not grow with the save file where hard links exist.
// A failed shift is skipped; a failed copy of the save file, or a failure to tell
// whether a file exists, ends the rotation. Never fails, never changes the save
// file. The atomic write that follows replaces the save file's name, so backup 1
// keeps the former text. With `dropped`, the file that was backup 3 is held
// there (Fs::hold) where the platform allows, so that its data go when the
// caller closes it, not inside the rotation; the handle is left as it was when
// nothing is held.
void rotate_backups(Fs& fs = platform_fs(), FileHandle* dropped = nullptr);

}  // namespace vtl::store
