#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "base/program_file.h"

namespace vtl {

std::filesystem::path program_file() {
  std::error_code error;
  std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : file;
}

void restart_program() try {
  // Nothing of this run goes on in the next (the content server's socket
  // above all, whose port the next run asks for again).
  std::vector<int> open_fds;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10)
      open_fds.push_back(std::stoi(name));
  }
  for (const int fd : open_fds) {
    if (fd <= 2) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  const std::filesystem::path program = program_file();
  if (program.empty()) return;
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  execv(path.c_str(), argv);
} catch (...) {
}

}  // namespace vtl
