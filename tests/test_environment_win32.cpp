#include <windows.h>

#include "tests/test_environment.h"

namespace vtl::test {

unsigned long process_id() {
  return ::GetCurrentProcessId();
}

void point_home_at(const std::filesystem::path& home, const std::filesystem::path& appdata) {
  // The save store reads them with GetEnvironmentVariableW, as started
  // programs inherit them.
  ::SetEnvironmentVariableW(L"USERPROFILE", home.c_str());
  ::SetEnvironmentVariableW(L"APPDATA", appdata.c_str());
}

}  // namespace vtl::test
