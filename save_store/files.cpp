#include "save_store/files.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "save_store/paths.h"

namespace vtl::store {
namespace {

// Room for texts, kept from one save to the next, so that saves one after
// another touch no fresh memory for their texts: the room of the last text
// read, and of the last text put together for writing. The process's, under a
// lock, never destroyed: saves may run on threads still going at exit.
struct Rooms {
  std::mutex mutex;
  std::string read;
  std::string written;
  std::string rest;
};

Rooms& rooms() {
  static Rooms* const kept = new Rooms;
  return *kept;
}

std::string take_room(std::string Rooms::*which) {
  Rooms& r = rooms();
  const std::lock_guard lock(r.mutex);
  std::string room = std::move(r.*which);
  (r.*which).clear();
  return room;
}

void give_room(std::string Rooms::*which, std::string&& room) noexcept {
  Rooms& r = rooms();
  room.clear();
  try {
    const std::lock_guard lock(r.mutex);
    if (room.capacity() <= json::kKeepRoomUpTo && (r.*which).capacity() < room.capacity()) {
      r.*which = std::move(room);
    }
  } catch (...) {  // the room goes instead
  }
}

// A file is read this much at a time, each step read as it comes.
constexpr std::size_t kReadStep = std::size_t{1} << 20;

std::optional<json::Document> read_once(const std::filesystem::path& path, Fs& fs, json::Bom bom,
                                        const json::Picker* pick) {
  FileHandle file;
  std::uint64_t size = 0;
  if (fs.open_for_read(path, file, size)) return std::nullopt;
  std::error_code ec;
  std::optional<json::Document> value;
  try {
    std::string room = take_room(&Rooms::read);
    std::string back;
    if (size == 0) {
      // No length to take room for (a pipe, say): read whole, then parse.
      ec = read_rest(fs, file, size, room);
      if (!ec) value = json::parse_taking(std::move(room), bom, &back, pick);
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
      value = json::parse_fed(std::move(room), more, bom, &back, pick);
    }
    give_room(&Rooms::read, std::move(back));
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

}  // namespace

std::optional<json::Document> read_json(const std::filesystem::path& path, Fs& fs, const json::Picker* pick) {
  try {
    if (auto value = read_once(path, fs, json::Bom::skip, pick)) return value;
    // The second attempt reads the bytes as plain UTF-8; it can only succeed when
    // the file changed in between.
    return read_once(path, fs, json::Bom::keep, pick);
  } catch (...) {  // std::bad_alloc on a file too large to hold
    return std::nullopt;
  }
}

std::error_code write_temporary_json(const std::filesystem::path& path, const json::Value& value, Fs& fs,
                                     const SplitText* split) {
  try {
    const std::filesystem::path temporary = temporary_of(path);
    // A small text is put together before the file is made, so that the file
    // system is busy with the file only while its bytes go out; a large one
    // goes out piece by piece as it is put together, never held whole.
    std::string head = take_room(&Rooms::written);
    struct GiveBack {
      std::string& head;
      ~GiveBack() { give_room(&Rooms::written, std::move(head)); }
    } give_back{head};
    FileHandle file;
    bool open = false;
    std::error_code ec;
    const auto open_file = [&] {
      ec = fs.open_for_write(temporary, file);
      open = !ec;
      if (open && !head.empty()) ec = fs.write(file, head);
      head.clear();
      return !ec;
    };
    const auto emit = [&](std::string_view piece) {
      if (!open) {
        if (head.size() + piece.size() <= kWholeUpTo) {
          head.append(piece);
          return true;
        }
        if (!open_file()) return false;
      }
      ec = fs.write(file, piece);
      return !ec;
    };
    try {
      const json::Cut* const cut = split != nullptr ? &split->cut : nullptr;
      if (json::write(value, emit, nullptr, cut) && cut != nullptr) {
        if (const std::string* rest = split->rest()) {
          emit(*rest);
        } else {
          json::write(value, emit, cut);
        }
      }
      if (!open && !ec) open_file();
    } catch (const std::bad_alloc&) {  // only before the file is made
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    if (open) {
      if (!ec) ec = fs.flush(file);
      if (!ec) ec = fs.sync(file);
      const std::error_code closed = fs.close(file);
      if (!ec) ec = closed;
    }
    // A partial file (or one an earlier write left) is of no use to anyone and
    // only holds space a full disk lacks.
    if (ec) (void)fs.remove(temporary);
    return ec;
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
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

std::error_code replace_with_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                                  Fs& fs) {
  const std::filesystem::path temporary = temporary_of(to);
  (void)fs.remove(temporary);  // left by a crash: a link cannot be made over it
  if (fs.link(from, temporary)) {
    // No hard links here (FAT32, exFAT): a real copy, forced to the device.
    if (auto ec = fs.copy_with_times(from, temporary)) {
      (void)fs.remove(temporary);
      return ec;
    }
  }
  if (auto ec = fs.replace(temporary, to)) {
    (void)fs.remove(temporary);
    return ec;
  }
  // Renaming a name over another name of the same file changes nothing and
  // leaves the temporary name behind.
  (void)fs.remove(temporary);
  return {};
}

void rotate_backups(Fs& fs, FileHandle* dropped) {
  try {
    bool present = false;
    if (fs.exists(SAVE_PATH(), present) || !present) return;
    // Freeing a big file's data takes as long as writing part of it.
    if (dropped != nullptr) {
      FileHandle held;
      if (!fs.hold(_backup_path(BACKUP_COUNT), held)) *dropped = held;
    }
    for (int i = BACKUP_COUNT; i >= 2; --i) {
      if (fs.exists(_backup_path(i - 1), present)) return;
      if (present)
        (void)replace_with_copy(_backup_path(i - 1), _backup_path(i), fs);  // a failed shift is skipped
    }
    (void)replace_with_copy(SAVE_PATH(), _backup_path(1), fs);
  } catch (...) {  // std::bad_alloc while forming a path: the rotation just ends
  }
}

TextAfterCut::TextAfterCut() : text_(take_room(&Rooms::rest)) {}

TextAfterCut::~TextAfterCut() {
  give_room(&Rooms::rest, std::move(text_));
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
        &cut, nullptr);
    if (!made) text_.clear();
    return made;
  } catch (...) {  // std::bad_alloc
    text_.clear();
    return false;
  }
}

}  // namespace vtl::store
