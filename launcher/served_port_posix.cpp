// The remembered port's file on POSIX: read without ever waiting on it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/served_port.h"

namespace vtl {

std::optional<std::string> read_small_regular_file(const std::filesystem::path& file, std::size_t limit) {
  // O_NONBLOCK: opening a named pipe for reading would wait for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
      static_cast<std::uintmax_t>(info.st_size) <= limit) {
    std::string read(limit + 1, '\0');
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(fd, read.data() + have, read.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      have += static_cast<std::size_t>(n);
      if (n == 0 || have == read.size()) {
        if (have <= limit) {
          read.resize(have);
          text = std::move(read);
        }
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

}  // namespace vtl
