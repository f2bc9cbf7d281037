#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>

#include "base/env.h"
#include "base/utf16.h"

namespace vtl {
std::filesystem::path env_path(const char* name) {
  const std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset, or set to the empty text
    if (n < value.size()) {
      value.resize(n);
      return std::filesystem::path(value);
    }
    value.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

std::filesystem::path home_dir() {
  if (auto profile = env_path("USERPROFILE"); !profile.empty()) return profile;
  PWSTR folder = nullptr;
  std::filesystem::path home;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder)) && folder != nullptr) {
    home = std::filesystem::path(folder);
  }
  ::CoTaskMemFree(folder);
  return home;
}

}  // namespace vtl
