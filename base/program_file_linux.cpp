#include <system_error>

#include "base/program_file.h"

namespace vtl {

std::filesystem::path program_file() {
  std::error_code error;
  std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : file;
}

}  // namespace vtl
