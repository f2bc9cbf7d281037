#include "content_server/isolation.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace vtl::server {
namespace {

namespace fs = std::filesystem;

// An unsigned LEB128 number at `at`, moving past it; nullopt when cut short.
std::optional<std::uint64_t> read_leb(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

bool skip_name(std::string_view bytes, std::size_t& at) {
  const auto length = read_leb(bytes, at);
  if (!length || *length > bytes.size() - at) return false;
  at += static_cast<std::size_t>(*length);
  return true;
}

// Limits of a memory: a flags byte (bit 1: shared, bit 2: 64-bit), the
// minimum and, with bit 0, the maximum. Whether shared; nullopt when cut short.
std::optional<bool> read_memory_limits(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  const auto flags = static_cast<unsigned char>(bytes[at++]);
  if (!read_leb(bytes, at)) return std::nullopt;
  if ((flags & 1) != 0 && !read_leb(bytes, at)) return std::nullopt;
  return (flags & 2) != 0;
}

// Table limits in an import: a reference type, then limits.
bool skip_table(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return false;
  ++at;
  return read_memory_limits(bytes, at).has_value();
}

// Whether the import section (its body in `bytes`) imports a shared memory.
std::optional<bool> imports_shared_memory(std::string_view bytes) {
  std::size_t at = 0;
  const auto count = read_leb(bytes, at);
  if (!count) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (!skip_name(bytes, at) || !skip_name(bytes, at) || at >= bytes.size()) return std::nullopt;
    const auto kind = static_cast<unsigned char>(bytes[at++]);
    switch (kind) {
      case 0:  // function: a type index
        if (!read_leb(bytes, at)) return std::nullopt;
        break;
      case 1:
        if (!skip_table(bytes, at)) return std::nullopt;
        break;
      case 2: {
        const auto shared = read_memory_limits(bytes, at);
        if (!shared) return std::nullopt;
        if (*shared) return true;
        break;
      }
      case 3:  // global: a value type and mutability
        at += 2;
        break;
      case 4:  // tag: an attribute and a type index
        ++at;
        if (!read_leb(bytes, at)) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
  }
  return false;
}

std::optional<bool> defines_shared_memory(std::string_view bytes) {
  std::size_t at = 0;
  const auto count = read_leb(bytes, at);
  if (!count) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto shared = read_memory_limits(bytes, at);
    if (!shared) return std::nullopt;
    if (*shared) return true;
  }
  return false;
}

bool has_suffix(const fs::path& file, std::initializer_list<std::string_view> suffixes) {
  std::string name = file.filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
}

std::string read_start(const fs::path& file, std::size_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return {};
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(std::min<std::uintmax_t>(size, limit)), '\0');
  // Never more than the buffer holds: the file may have grown since its size
  // was read, and Windows refuses a read into a buffer shorter than asked.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

// The sections of a module up to its memory section, read piece by piece:
// the code and data that follow (most of a big module) are never read.
bool wasm_file_uses_shared_memory(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(8, '\0');
  if (!in.read(head.data(), 8) || head.compare(0, 4, std::string_view("\0asm", 4)) != 0) return false;
  std::string module = head;
  for (;;) {
    // A section: its id, its size (LEB128, at most 5 bytes), its body.
    char id = 0;
    if (!in.get(id)) return false;
    std::string size_bytes;
    char byte = 0;
    while (size_bytes.size() < 5 && in.get(byte)) {
      size_bytes += byte;
      if ((static_cast<unsigned char>(byte) & 0x80) == 0) break;
    }
    std::size_t at = 0;
    const auto size = read_leb(size_bytes, at);
    if (!size || *size > kScanBytes) return false;
    if (id == 2 || id == 5) {
      std::string body(static_cast<std::size_t>(*size), '\0');
      if (!in.read(body.data(), static_cast<std::streamsize>(body.size()))) return false;
      const auto shared = id == 2 ? imports_shared_memory(body) : defines_shared_memory(body);
      if (shared.value_or(false)) return true;
      if (id == 5) return false;
    } else if (id != 0 && id > 5) {
      return false;  // past where a memory is declared
    } else {
      in.seekg(static_cast<std::streamoff>(*size), std::ios::cur);
    }
  }
}

}  // namespace

std::optional<bool> wasm_uses_shared_memory(std::string_view module) {
  if (module.size() < 8 || module.substr(0, 4) != std::string_view("\0asm", 4)) return std::nullopt;
  std::size_t at = 8;
  while (at < module.size()) {
    const auto id = static_cast<unsigned char>(module[at++]);
    const auto size = read_leb(module, at);
    if (!size || *size > module.size() - at) return std::nullopt;
    const std::string_view body = module.substr(at, static_cast<std::size_t>(*size));
    at += static_cast<std::size_t>(*size);
    if (id == 2 || id == 5) {
      const auto shared = id == 2 ? imports_shared_memory(body) : defines_shared_memory(body);
      if (!shared) return std::nullopt;
      if (*shared) return true;
      if (id == 5) return false;
    } else if (id > 5) {
      return false;
    }
  }
  return false;
}

bool script_uses_shared_memory(std::string_view text) {
  // Spelled as people and minifiers write them.
  static constexpr std::string_view kMarks[] = {
      "new SharedArrayBuffer(",
      "shared:true",
      "shared: true",
      "shared:!0",
      "GODOT_THREADS_ENABLED = true",
      "GODOT_THREADS_ENABLED=true",
      "GODOT_THREADS_ENABLED=!0",
  };
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view mark) { return text.find(mark) != std::string_view::npos; });
}

bool game_needs_isolation(const fs::path& root) {
  try {
    std::error_code ec;
    std::set<fs::path> folders_seen;
    std::vector<fs::path> folders{root};
    std::size_t files = 0;
    while (!folders.empty()) {
      const fs::path folder = folders.back();
      folders.pop_back();
      const fs::path real = fs::canonical(folder, ec);
      if (ec || !folders_seen.insert(real).second) continue;
      for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        if (++files > kScanFiles) return false;
        const fs::path& file = it->path();
        if (it->is_directory(ec)) {
          folders.push_back(file);
          continue;
        }
        if (!it->is_regular_file(ec)) continue;
        if (has_suffix(file, {".wasm"})) {
          if (wasm_file_uses_shared_memory(file)) return true;
        } else if (has_suffix(file, {".js", ".mjs", ".html", ".htm"})) {
          if (script_uses_shared_memory(read_start(file, kScanBytes))) return true;
        }
      }
    }
  } catch (...) {
  }
  return false;
}

IsolationSetting isolation_setting() {
  const char* value = std::getenv("VTL_CROSS_ORIGIN_ISOLATION");
  if (value != nullptr && std::string_view(value) == "0") return IsolationSetting::off;
  if (value != nullptr && std::string_view(value) == "1") return IsolationSetting::on;
  switch (VTL_CROSS_ORIGIN_ISOLATION_DEFAULT) {
    case 0:
      return IsolationSetting::off;
    case 1:
      return IsolationSetting::on;
    default:
      return IsolationSetting::automatic;
  }
}

}  // namespace vtl::server
