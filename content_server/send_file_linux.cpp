// Linux: the file's bytes go from the page cache to the socket with
// sendfile(2), without passing through the server's memory. Where sendfile
// refuses the file or the socket before any byte has gone, the portable loop
// takes over.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

#include "content_server/send_file.h"

namespace vtl::server {
namespace {

// At most this much per sendfile call; then the connection waits for the
// socket again, so that one large download does not hold up the others.
constexpr std::uint64_t kTurnBytes = 16 * 1024 * 1024;

struct FileDescriptor {
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

// sendfile has no MSG_NOSIGNAL: on a connection the peer has closed it may
// raise SIGPIPE, which would end the process, even when it returns bytes
// sent before the connection broke. The signal is held back on this thread
// around the call, and one that the call raised is taken back.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t old;
    sigemptyset(&old);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
    if (was_blocked_) was_pending_ = pending();
  }

  ~SigpipeHeld() {
    const int saved = errno;
    if (!was_pending_ && pending()) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
    errno = saved;
  }

  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigemptyset(&set);
    return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
  }

  sigset_t pipe_;
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

// Reads from the file's current position, for the portable loop.
ReadExactly reader(std::shared_ptr<FileDescriptor> file) {
  return [file = std::move(file)](char* into, std::size_t bytes) {
    while (bytes > 0) {
      const ssize_t n = ::read(file->fd, into, bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      into += n;
      bytes -= static_cast<std::size_t>(n);
    }
    return true;
  };
}

// sendfile(2) with SIGPIPE held back; the bytes sent, or -1 with errno set.
ssize_t send_from_file(int socket, int file, off_t& offset, std::size_t count) {
  const SigpipeHeld held;
  return ::sendfile(socket, file, &offset, count);
}

struct ZeroCopy : std::enable_shared_from_this<ZeroCopy> {
  ZeroCopy(asio::ip::tcp::socket& s, std::string h, std::shared_ptr<FileDescriptor> f, off_t from,
           std::uint64_t size, SendDone d)
      : socket(s),
        head(std::move(h)),
        file(std::move(f)),
        start(from),
        offset(from),
        left(size),
        done(std::move(d)) {}

  // Sends until the socket would block, then waits for it; one sendfile call
  // per turn.
  void next() {
    const int out = socket.native_handle();
    for (;;) {
      if (head_sent < head.size()) {
        // MSG_MORE holds the head back until the first bytes of the file
        // join it, as one segment for a small file.
        const int more = left > 0 ? MSG_MORE : 0;
        const ssize_t n = ::send(out, head.data() + head_sent, head.size() - head_sent, MSG_NOSIGNAL | more);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
          done(SendResult::broken);
          return;
        }
        head_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (left == 0) {
        done(SendResult::sent);
        return;
      }
      const auto count = static_cast<std::size_t>(std::min(left, kTurnBytes));
      const ssize_t n = send_from_file(out, file->fd, offset, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && offset == start) {
        fall_back();
        return;
      }
      if (n < 0) {
        // EIO and the like come from the file; a broken connection from the
        // socket. Either way the connection ends without the whole body.
        done(errno == EIO ? SendResult::cut_short : SendResult::broken);
        return;
      }
      if (n == 0) {
        // The file shrank under us: the client sees a short body.
        done(SendResult::cut_short);
        return;
      }
      left -= static_cast<std::uint64_t>(n);
      if (left == 0) {
        done(SendResult::sent);
        return;
      }
      break;
    }
    socket.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec) {
        self->done(SendResult::broken);
        return;
      }
      self->next();
    });
  }

  // The rest of the head, if any, and the whole body through the portable loop.
  void fall_back() {
    if (::lseek(file->fd, offset, SEEK_SET) != offset) {
      done(SendResult::cut_short);
      return;
    }
    async_copy_file(socket, head.substr(head_sent), left, reader(file), std::move(done));
  }

  asio::ip::tcp::socket& socket;
  std::string head;
  std::size_t head_sent = 0;
  std::shared_ptr<FileDescriptor> file;
  off_t start;  // where the body begins
  off_t offset;
  std::uint64_t left;
  SendDone done;
};

}  // namespace

std::optional<PlainFile> plain_file(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The time as std::filesystem::last_write_time gives it.
  using namespace std::chrono;
  const sys_time<nanoseconds> modified{seconds{info.st_mtim.tv_sec} + nanoseconds{info.st_mtim.tv_nsec}};
  return PlainFile{
      static_cast<std::uint64_t>(info.st_size),
      time_point_cast<std::filesystem::file_time_type::duration>(file_clock::from_sys(modified))};
}

void async_send_file(asio::ip::tcp::socket& socket, std::string head, const std::filesystem::path& file,
                     std::uint64_t offset, std::uint64_t size, SendDone done) {
  auto in = std::make_shared<FileDescriptor>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in->fd < 0) {
    done(SendResult::not_opened);
    return;
  }
  const auto from = static_cast<off_t>(offset);
  asio::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) {
    if (::lseek(in->fd, from, SEEK_SET) != from) {
      done(SendResult::not_opened);
      return;
    }
    async_copy_file(socket, std::move(head), size, reader(std::move(in)), std::move(done));
    return;
  }
  std::make_shared<ZeroCopy>(socket, std::move(head), std::move(in), from, size, std::move(done))->next();
}

}  // namespace vtl::server
