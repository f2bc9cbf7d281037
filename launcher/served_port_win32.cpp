// The remembered port's file on Windows: only a file on a disk is read.

#include <windows.h>

#include "launcher/served_port.h"

namespace vtl {

std::optional<std::string> read_small_regular_file(const std::filesystem::path& file, std::size_t limit) {
  const HANDLE handle =
      ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;  // also a folder: it needs backup semantics
  std::optional<std::string> text;
  LARGE_INTEGER size{};
  if (::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileSizeEx(handle, &size) && size.QuadPart >= 0 &&
      static_cast<unsigned long long>(size.QuadPart) <= limit) {
    std::string read(limit + 1, '\0');
    DWORD got = 0;
    if (::ReadFile(handle, read.data(), static_cast<DWORD>(read.size()), &got, nullptr) && got <= limit) {
      read.resize(got);
      text = std::move(read);
    }
  }
  ::CloseHandle(handle);
  return text;
}

}  // namespace vtl
