#pragma once
// Paths from the process environment and the user's account.

#include <filesystem>

namespace vtl {

// The value of an environment variable as a path; empty when it is unset or
// empty. Windows reads it as UTF-16, so that a folder name outside the ANSI
// code page arrives whole.
std::filesystem::path env_path(const char* name);

// The user's home folder: POSIX, HOME when set and not empty, else the
// password database; Windows, USERPROFILE, else the known profile folder.
// Empty when none can be found.
std::filesystem::path home_dir();

}  // namespace vtl
