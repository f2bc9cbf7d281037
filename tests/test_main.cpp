// The tests' main: each test process runs with a home and an application-data
// folder of its own, in a temporary folder removed at its end, so that no test
// reads or writes the player's saves (`~/Vantorel`, `$APPDATA/Vantorel`, a
// demo's save folder) and none depends on what they hold. Programs that the
// tests start inherit the same folders unless a test gives them others.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/test_environment.h"

namespace {

namespace fs = std::filesystem;

fs::path make_own_folder() {
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const fs::path folder = fs::temp_directory_path() / ("vtl-test-home-" + std::to_string(stamp) + "-" +
                                                       std::to_string(vtl::test::process_id()));
  fs::create_directories(folder / "home");
  fs::create_directories(folder / "appdata");
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path own = make_own_folder();
  vtl::test::point_home_at(own / "home", own / "appdata");
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(own, ignored);
  return status;
}
