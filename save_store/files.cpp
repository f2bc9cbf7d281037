#include "save_store/files.h"

#include <new>
#include <string>

#include "save_store/json_reader.h"
#include "save_store/json_writer.h"
#include "save_store/paths.h"

namespace vtl::store {
namespace {

std::optional<json::Document> read_once(const std::filesystem::path& path, Fs& fs, json::Bom bom) {
  std::string bytes;
  if (fs.read_file(path, bytes)) return std::nullopt;
  return json::parse_taking(std::move(bytes), bom);
}

// Writes the text form of `value` piece by piece, flushes, syncs and closes; the
// file is closed whatever fails first.
std::error_code write_and_close(Fs& fs, FileHandle file, const json::Value& value) {
  std::error_code ec;
  try {
    json::write(value, [&](std::string_view piece) {
      ec = fs.write(file, piece);
      return !ec;
    });
  } catch (const std::bad_alloc&) {  // the writer's one buffer
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  if (!ec) ec = fs.flush(file);
  if (!ec) ec = fs.sync(file);
  const std::error_code closed = fs.close(file);
  return ec ? ec : closed;
}

}  // namespace

std::optional<json::Document> read_json(const std::filesystem::path& path, Fs& fs) {
  try {
    if (auto value = read_once(path, fs, json::Bom::skip)) return value;
    // The second attempt reads the bytes as plain UTF-8; it can only succeed when
    // the file changed in between.
    return read_once(path, fs, json::Bom::keep);
  } catch (...) {  // std::bad_alloc on a file too large to hold
    return std::nullopt;
  }
}

std::error_code atomic_write_json(const std::filesystem::path& path, const json::Value& value, Fs& fs) {
  try {
    std::filesystem::path temporary = path;
    temporary += ".tmp";

    FileHandle file;
    if (auto ec = fs.open_for_write(temporary, file)) return ec;
    if (auto ec = write_and_close(fs, file, value)) {
      // A partial file is of no use to anyone and only holds space a full disk lacks.
      (void)fs.remove(temporary);
      return ec;
    }
    // A refused replace keeps the complete temporary file.
    if (auto ec = fs.replace(temporary, path)) return ec;
    return fs.sync_dir(path.parent_path());
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code replace_with_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                                  Fs& fs) {
  std::filesystem::path temporary = to;
  temporary += ".tmp";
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

void rotate_backups(Fs& fs) {
  try {
    bool present = false;
    if (fs.exists(SAVE_PATH(), present) || !present) return;
    for (int i = BACKUP_COUNT; i >= 2; --i) {
      if (fs.exists(_backup_path(i - 1), present)) return;
      if (present)
        (void)replace_with_copy(_backup_path(i - 1), _backup_path(i), fs);  // a failed shift is skipped
    }
    (void)replace_with_copy(SAVE_PATH(), _backup_path(1), fs);
  } catch (...) {  // std::bad_alloc while forming a path: the rotation just ends
  }
}

}  // namespace vtl::store
