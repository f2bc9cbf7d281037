#include <stdlib.h>
#include <unistd.h>

#include "tests/test_environment.h"

namespace vtl::test {

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

void point_home_at(const std::filesystem::path& home, const std::filesystem::path& appdata) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("APPDATA", appdata.c_str(), 1);
  // Where the web engine and GLib keep the user's data, inside the own home.
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
}

}  // namespace vtl::test
