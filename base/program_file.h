#pragma once
// The program's own file, from the platform.

#include <filesystem>

namespace vtl {

// The launcher's own program file; empty when unknown. Any thread.
std::filesystem::path program_file();

}  // namespace vtl
