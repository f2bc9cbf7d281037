#pragma once
// The program's own file, from the platform, and a start of it anew.

#include <filesystem>

namespace vtl {

// The launcher's own program file; empty when unknown. Any thread.
std::filesystem::path program_file();

// Linux: starts the program again in this process (same process id), from its
// own file, with the environment as it is now and no descriptor but the
// standard ones carried over. Returns only when that fails.
void restart_program();

}  // namespace vtl
