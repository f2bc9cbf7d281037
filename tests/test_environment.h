#pragma once
// The environment of a test process (tests/test_main.cpp), one definition per
// platform (test_environment_posix.cpp, test_environment_win32.cpp).

#include <filesystem>

namespace vtl::test {

unsigned long process_id();

// Points the variables through which the code under test finds the user's
// home and application-data folders at `home` and `appdata`.
void point_home_at(const std::filesystem::path& home, const std::filesystem::path& appdata);

}  // namespace vtl::test
