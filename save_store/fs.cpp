#include <algorithm>
#include <new>

#include "save_store/fs.h"

namespace vtl::store {
namespace {

class FsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vtl.fs"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() {
  // Stateless: one object for the life of the process.
  static const FsCategory category;
  return {1, category};
}

std::error_code Fs::list(const std::filesystem::path& path, std::vector<std::string>& out) {
  out.clear();
  try {
    std::error_code ec;
    // An error midway ends the walk with the names so far still in `out`, so callers check the
    // result first.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::u8string name = it->path().filename().u8string();
      out.emplace_back(name.begin(), name.end());
    }
    return ec;
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

std::error_code read_rest(Fs& fs, FileHandle file, std::uint64_t size, std::string& out) {
  std::error_code ec;
  try {
    // Straight into `out`, sized from the file's length, with one more byte
    // that tells the end: a save file can be tens of megabytes.
    out.clear();
    // A length of 10 gives 11 bytes: one read can fill 10, and the next finds the end without
    // growing.
    const std::size_t first = size > 0 && size < SIZE_MAX ? static_cast<std::size_t>(size) + 1 : 65536;
    std::size_t have = 0;
    for (;;) {
      if (have == out.size()) out.resize(std::max(first, out.size() * 2));
      std::size_t got = 0;
      ec = fs.read(file, out.data() + have, out.size() - have, got);
      if (ec || got == 0) break;
      have += got;
    }
    out.resize(have);
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  if (ec) out.clear();
  return ec;
}

std::error_code Fs::read_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  FileHandle file;
  std::uint64_t size = 0;
  if (auto ec = open_for_read(path, file, size)) return ec;
  std::error_code ec = read_rest(*this, file, size, out);
  // Closed even after a failed read, whose error takes precedence.
  const std::error_code closed = close(file);
  if (!ec) ec = closed;
  if (ec) out.clear();
  return ec;
}

}  // namespace vtl::store
