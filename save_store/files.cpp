#include "save_store/files.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "base/utc_time.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "save_store/paths.h"

namespace vtl::store {
namespace {

std::string take_room(Buffers* buffers, Buffers::Room which) {
  return buffers != nullptr ? buffers->take(which) : std::string();
}

void give_room(Buffers* buffers, Buffers::Room which, std::string&& room) noexcept {
  if (buffers != nullptr) buffers->give(which, std::move(room));
}

// A file is read this much at a time, each step read as it comes.
constexpr std::size_t kReadStep = std::size_t{1} << 20;

std::optional<json::Document> read_once(const std::filesystem::path& path, Fs& fs, json::Bom bom,
                                        const json::Picker* pick, Buffers* buffers) {
  FileHandle file;
  std::uint64_t size = 0;
  if (fs.open_for_read(path, file, size)) return std::nullopt;
  std::error_code ec;
  std::optional<json::Document> value;
  try {
    std::string room = take_room(buffers, Buffers::Room::read);
    const std::shared_ptr<json::Pool> no_pool;
    const std::shared_ptr<json::Pool>& pool = buffers != nullptr ? buffers->pool() : no_pool;
    std::string back;
    if (size == 0) {
      // No length to take room for (a pipe, say): read whole, then parse.
      ec = read_rest(fs, file, size, room);
      if (!ec) value = json::parse_taking(std::move(room), bom, &back, pick, pool);
    } else {
      room.clear();
      // One more byte than the length tells the end without another step.
      room.reserve(size < SIZE_MAX ? static_cast<std::size_t>(size) + 1 : SIZE_MAX);
      const json::Feed more = [&](std::string& text) {
        std::size_t got = 0;
        if (text.size() == text.capacity()) {
          // Longer than its length when it was opened: the file changes under
          // the reader, and what it holds is no one's text.
          char beyond;
          ec = fs.read(file, &beyond, 1, got);
          if (!ec && got != 0) ec = std::make_error_code(std::errc::file_too_large);
          return false;
        }
        const std::size_t had = text.size();
        text.resize(had + std::min(kReadStep, text.capacity() - had));
        ec = fs.read(file, text.data() + had, text.size() - had, got);
        text.resize(had + got);
        return !ec && got != 0;
      };
      value = json::parse_fed(std::move(room), more, bom, &back, pick, pool);
    }
    give_room(buffers, Buffers::Room::read, std::move(back));
  } catch (const std::bad_alloc&) {  // a file too large to hold
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  const std::error_code closed = fs.close(file);
  if (ec || closed) return std::nullopt;
  return value;
}

// Texts up to this size are put together whole before their file is made.
constexpr std::size_t kWholeUpTo = std::size_t{1} << 20;

std::filesystem::path temporary_of(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

// Whether a folder, a pipe or anything else but a regular file stood at a name
// that only the store makes (the temporary file, a staged backup), and has been
// kept aside to free it.
bool clear_odd_name(const std::filesystem::path& path, Fs& fs) {
  FileKind kind = FileKind::missing;
  if (fs.kind(path, kind) || kind == FileKind::missing || kind == FileKind::regular) return false;
  std::filesystem::path to;
  return !keep_aside(path, true, fs, to);
}

// Frees such a name: a file that a crash left there is removed, anything else
// kept aside.
bool clear_name(const std::filesystem::path& path, Fs& fs) {
  const std::error_code removed = fs.remove(path);
  return !removed || removed == std::errc::no_such_file_or_directory || clear_odd_name(path, fs);
}

// Gives the regular file `from` the staged name of `slot`: a hard link, or
// where the file system has none a copy forced to the device.
bool stage_one(const std::filesystem::path& from, const std::filesystem::path& slot, Fs& fs) {
  const std::filesystem::path staged = temporary_of(slot);
  if (!fs.link(from, staged)) return true;
  if (!clear_name(staged, fs)) return false;  // a name a crash left, or something in the way
  if (!fs.link(from, staged)) return true;
  // No hard links here (FAT32, exFAT).
  if (!fs.copy_with_times(from, staged)) return true;
  (void)fs.remove(staged);
  return false;
}

}  // namespace

std::string Buffers::take(Room which) {
  const std::lock_guard lock(mutex_);
  std::string room = std::move(rooms_[static_cast<int>(which)]);
  rooms_[static_cast<int>(which)].clear();
  room.clear();
  return room;
}

void Buffers::give(Room which, std::string&& room) noexcept {
  room.clear();
  try {
    const std::lock_guard lock(mutex_);
    std::string& kept = rooms_[static_cast<int>(which)];
    if (room.capacity() <= json::kKeepRoomUpTo && kept.capacity() < room.capacity()) kept = std::move(room);
  } catch (...) {  // the room goes instead
  }
}

std::optional<json::Document> read_json(const std::filesystem::path& path, Fs& fs, const json::Picker* pick,
                                        Buffers* buffers) {
  try {
    if (auto value = read_once(path, fs, json::Bom::skip, pick, buffers)) return value;
    // The second attempt reads the bytes as plain UTF-8; it can only succeed when
    // the file changed in between.
    return read_once(path, fs, json::Bom::keep, pick, buffers);
  } catch (...) {  // std::bad_alloc on a file too large to hold
    return std::nullopt;
  }
}

std::error_code write_temporary_json(const std::filesystem::path& path, const json::Value& value, Fs& fs,
                                     const SplitText* split, Buffers* buffers) {
  TemporaryJson file(path, fs, buffers);
  if (auto ec = file.write(value, split)) return ec;
  return file.force();
}

TemporaryJson::TemporaryJson(const std::filesystem::path& path, Fs& fs, Buffers* buffers)
    : temporary_(temporary_of(path)), fs_(fs), buffers_(buffers) {}

TemporaryJson::~TemporaryJson() {
  if (open_) drop();
}

void TemporaryJson::drop() noexcept {
  if (open_) (void)fs_.close(file_);
  open_ = false;
  // A partial file (or one an earlier write left) is of no use to anyone and
  // only holds space a full disk lacks.
  (void)fs_.remove(temporary_);
}

std::error_code TemporaryJson::write(const json::Value& value, const SplitText* split) noexcept {
  try {
    // A text written before goes: the file is made anew, empty. Closed
    // without being forced, its data never reach the device.
    if (open_) {
      open_ = false;
      (void)fs_.close(file_);
    }
    // A small text is put together before the file is made, so that the file
    // system is busy with the file only while its bytes go out; a large one
    // goes out piece by piece as it is put together, never held whole.
    std::string head = take_room(buffers_, Buffers::Room::written);
    struct GiveBack {
      Buffers* buffers;
      std::string& head;
      ~GiveBack() { give_room(buffers, Buffers::Room::written, std::move(head)); }
    } give_back{buffers_, head};
    json::Pool* const pool = buffers_ != nullptr ? buffers_->pool().get() : nullptr;
    std::error_code ec;
    const auto open_file = [&] {
      ec = fs_.open_for_write(temporary_, file_);
      if (ec && clear_odd_name(temporary_, fs_)) ec = fs_.open_for_write(temporary_, file_);
      open_ = !ec;
      if (open_ && !head.empty()) ec = fs_.write(file_, head);
      head.clear();
      return !ec;
    };
    const auto emit = [&](std::string_view piece) {
      if (!open_) {
        if (head.size() + piece.size() <= kWholeUpTo) {
          head.append(piece);
          return true;
        }
        if (!open_file()) return false;
      }
      ec = fs_.write(file_, piece);
      return !ec;
    };
    try {
      const json::Cut* const cut = split != nullptr ? &split->cut : nullptr;
      if (json::write(value, emit, nullptr, cut, pool) && cut != nullptr) {
        if (const std::string* rest = split->rest()) {
          emit(*rest);
        } else {
          json::write(value, emit, cut, nullptr, pool);
        }
      }
      if (!open_ && !ec) open_file();
    } catch (const std::bad_alloc&) {  // only before the file is made
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    if (!ec && open_) ec = fs_.flush(file_);
    if (ec) drop();
    return ec;
  } catch (const std::bad_alloc&) {
    drop();
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code TemporaryJson::force() noexcept {
  if (!open_) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code ec = fs_.sync(file_);
  open_ = false;
  const std::error_code closed = fs_.close(file_);
  if (!ec) ec = closed;
  if (ec) drop();
  return ec;
}

std::error_code replace_with_temporary(const std::filesystem::path& path, Fs& fs) {
  try {
    // A refused replace keeps the complete temporary file.
    if (auto ec = fs.replace(temporary_of(path), path)) return ec;
    return fs.sync_dir(path.parent_path());
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code atomic_write_json(const std::filesystem::path& path, const json::Value& value, Fs& fs) {
  if (auto ec = write_temporary_json(path, value, fs)) return ec;
  return replace_with_temporary(path, fs);
}

TextAfterCut::TextAfterCut(Buffers* buffers)
    : buffers_(buffers), text_(take_room(buffers, Buffers::Room::rest)) {}

TextAfterCut::~TextAfterCut() {
  give_room(buffers_, Buffers::Room::rest, std::move(text_));
}

bool TextAfterCut::make(const json::Value& value, const json::Cut& cut, std::size_t limit) noexcept {
  try {
    text_.clear();
    const bool made = json::write(
        value,
        [&](std::string_view piece) {
          if (text_.size() + piece.size() > limit) return false;
          text_.append(piece);
          return true;
        },
        &cut, nullptr, buffers_ != nullptr ? buffers_->pool().get() : nullptr);
    if (!made) text_.clear();
    return made;
  } catch (...) {  // std::bad_alloc
    text_.clear();
    return false;
  }
}

// Removes the oldest damaged files beyond the newest kDamagedKept.
void prune_damaged(Fs& fs) {
  try {
    const std::filesystem::path folder = SAVE_PATH().parent_path();
    std::vector<std::string> names;
    if (fs.list(folder, names)) return;
    std::vector<std::pair<std::pair<std::string, int>, std::string>> found;
    for (std::string& name : names) {
      std::pair<std::string, int> order;
      if (is_damaged_name(name, &order)) found.emplace_back(std::move(order), std::move(name));
    }
    if (found.size() <= static_cast<std::size_t>(kDamagedKept)) return;
    std::sort(found.begin(), found.end());
    for (std::size_t i = 0; i + kDamagedKept < found.size(); ++i) (void)fs.remove(folder / found[i].second);
  } catch (...) {  // std::bad_alloc: they stay
  }
}

std::error_code keep_aside(const std::filesystem::path& path, bool move, Fs& fs, std::filesystem::path& to) {
  try {
    // The time of a damaged file, in its name.
    const std::string stamp = utc_stamp(std::chrono::system_clock::now());
    // After every damaged file of the same second, pruned ones included: a
    // name freed by pruning must not make the newest look the oldest.
    int first = 1;
    std::vector<std::string> names;
    if (!fs.list(SAVE_PATH().parent_path(), names)) {
      for (const std::string& name : names) {
        std::pair<std::string, int> order;
        if (is_damaged_name(name, &order) && order.first == stamp) first = std::max(first, order.second + 1);
      }
    }
    for (int n = first; n < first + 100; ++n) {
      to = _damaged_path(stamp, n);
      FileKind there = FileKind::missing;
      if (auto ec = fs.kind(to, there)) return ec;
      if (there != FileKind::missing) continue;  // never over another one
      if (move) return fs.replace(path, to);
      // A second name keeps the bytes where they are too, until the write that
      // follows replaces them; without hard links, a copy forced to the device.
      if (!fs.link(path, to)) return {};
      if (!fs.kind(to, there) && there != FileKind::missing) continue;  // taken meanwhile
      if (auto ec = fs.copy_with_times(path, to)) {
        (void)fs.remove(to);
        return ec;
      }
      return {};
    }
    return std::make_error_code(std::errc::file_exists);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::optional<std::pair<json::Document, int>> newest_backup_record(Fs& fs, const json::Picker* pick,
                                                                   Buffers* buffers) {
  try {
    for (int i = 1; i <= BACKUP_COUNT; ++i) {
      std::optional<json::Document> record = read_json(_backup_path(i), fs, pick, buffers);
      if (record && record->root().is_object()) return std::pair{std::move(*record), i};
    }
  } catch (...) {
  }
  return std::nullopt;
}

SaveFileWrite::~SaveFileWrite() {
  drop_staged();
}

void SaveFileWrite::drop_staged() noexcept {
  for (Step& step : steps_) {
    if (!step.staged) continue;
    try {
      (void)fs_.remove(temporary_of(_backup_path(step.slot)));
    } catch (...) {
    }
    step.staged = false;
  }
}

void SaveFileWrite::stage(FileHandle* dropped) noexcept {
  try {
    known_ = !fs_.kind(SAVE_PATH(), save_kind_);
    if (!known_ || save_kind_ != FileKind::regular) return;
    std::vector<FileKind> kinds;
    for (int i = 1; i <= BACKUP_COUNT; ++i) {
      FileKind kind = FileKind::missing;
      if (fs_.kind(_backup_path(i), kind)) break;  // cannot tell: no slot from here on
      if (kind != FileKind::missing && kind != FileKind::regular) continue;  // a folder, a pipe: passed over
      steps_.push_back({i, false});
      kinds.push_back(kind);
    }
    if (steps_.empty()) return;
    // Freeing a big file's data takes as long as writing part of it.
    if (dropped != nullptr && kinds.back() == FileKind::regular) {
      FileHandle held;
      if (!fs_.hold(_backup_path(steps_.back().slot), held)) *dropped = held;
    }
    for (std::size_t j = steps_.size() - 1; j >= 1; --j) {
      if (kinds[j - 1] == FileKind::regular)
        steps_[j].staged = stage_one(_backup_path(steps_[j - 1].slot), _backup_path(steps_[j].slot), fs_);
    }
    steps_[0].staged = stage_one(SAVE_PATH(), _backup_path(steps_[0].slot), fs_);
    // Without the save file's own generation the backups make no turn.
    if (!steps_[0].staged) drop_staged();
  } catch (...) {
    drop_staged();
  }
}

void SaveFileWrite::commit_backups() noexcept {
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    try {
      if (step->staged && !fs_.replace(temporary_of(_backup_path(step->slot)), _backup_path(step->slot)))
        step->staged = false;
    } catch (...) {  // std::bad_alloc forming a path: that generation stays staged, and goes
    }
  }
  drop_staged();
}

void SaveFileWrite::keep_save_aside() noexcept {
  drop_staged();
  aside_ = true;
}

std::error_code SaveFileWrite::finish() noexcept {
  try {
    const std::filesystem::path& save = SAVE_PATH();
    const bool odd = known_ && save_kind_ != FileKind::missing && save_kind_ != FileKind::regular;
    if (odd || (aside_ && known_ && save_kind_ == FileKind::regular)) {
      if (auto ec = keep_aside(save, odd, fs_, aside_path_)) {
        aside_path_.clear();
        (void)fs_.remove(temporary_of(save));
        drop_staged();
        return ec;
      }
    }
    // Puts back what went aside; the save file is as it was.
    const auto put_back = [&] {
      if (aside_path_.empty()) return;
      if (odd) {
        (void)fs_.replace(aside_path_, save);
      } else {
        (void)fs_.remove(aside_path_);
      }
      aside_path_.clear();
    };
    if (auto ec = fs_.replace(temporary_of(save), save)) {  // the complete temporary file stays
      put_back();
      drop_staged();
      return ec;
    }
    if (auto ec = fs_.sync_dir(save.parent_path())) {
      // The replace may not last: the former save file goes back, so that what
      // the answer says holds.
      if (!steps_.empty() && steps_[0].staged) {
        if (!fs_.replace(temporary_of(_backup_path(steps_[0].slot)), save)) steps_[0].staged = false;
      } else if (!aside_path_.empty()) {
        if (odd) (void)fs_.remove(save);
        (void)fs_.replace(aside_path_, save);
        aside_path_.clear();
      } else if (known_ && save_kind_ == FileKind::missing) {
        (void)fs_.remove(save);
      }
      drop_staged();
      return ec;
    }
    // The next folder sync makes the backups' turn last; until then a power
    // loss leaves them as they were.
    commit_backups();
    if (!aside_path_.empty()) prune_damaged(fs_);
    return {};
  } catch (...) {
    drop_staged();
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code write_save_file(const json::Value& value, bool holds_record, Fs& fs) {
  SaveFileWrite write(fs);
  write.stage();
  if (!holds_record) write.keep_save_aside();
  if (auto ec = write_temporary_json(SAVE_PATH(), value, fs)) return ec;
  return write.finish();
}

void rotate_backups(Fs& fs, FileHandle* dropped) {
  SaveFileWrite write(fs);
  write.stage(dropped);
  write.commit_backups();
}

}  // namespace vtl::store
