/*
 * Reads go through the store's file layer and writes through a standard stream and a rename; the
 * two functions share no state, and a failure comes back as nullopt or false.
 */
#include "save_store/small_file.h"

#include <fstream>
#include <random>
#include <system_error>

#include "save_store/fs.h"

namespace vtl::store {

std::optional<std::string> read_small_regular_file(const std::filesystem::path& file, std::size_t limit) {
  Fs& fs = platform_fs();
  FileHandle handle;
  std::uint64_t size = 0;
  if (fs.open_for_read(file, handle, size)) return std::nullopt;
  std::string text;
  // A file too large at opening is not read at all; the text is measured again in case the file
  // grew since.
  const bool read = size <= limit && !read_rest(fs, handle, size, text) && text.size() <= limit;
  (void)fs.close(handle);
  if (!read) return std::nullopt;
  return text;
}

bool write_small_file(const std::filesystem::path& file, std::string_view text) {
  try {
    std::error_code ec;
    // The error goes unchecked: without the folder the stream cannot open, and its test below
    // answers false.
    std::filesystem::create_directories(file.parent_path(), ec);
    // A name of its own, so that two copies starting together never write
    // into the same temporary file.
    std::filesystem::path temporary = file;
    temporary += "." + std::to_string(std::random_device()()) + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      // Closing flushes the buffer, so a full disk may show only here, before the rename.
      out.close();
      if (!out) {
        std::filesystem::remove(temporary, ec);
        return false;
      }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
      std::filesystem::remove(temporary, ec);
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vtl::store
