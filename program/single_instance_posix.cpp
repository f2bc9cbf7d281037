// One running copy per save folder on POSIX: flock on a file in the profile
// folder, and a Unix socket beside it on which the owner takes the later
// starts' requests.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "program/single_instance.h"

namespace vtl {

struct SingleInstance::State {
  std::mutex mutex;
  RaiseHandler handler;  // guarded by mutex
  bool closing = false;  // guarded by mutex
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_fd = -1;  // an eventfd: the channel's thread ends when it turns readable
  std::filesystem::path socket_file;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (const int fd : {lock_fd, listen_fd, stop_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

using namespace std::chrono_literals;

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
// How long a later start waits for the owner's answer. An owner that takes
// the request but does not answer in time is alive, only slow to show.
constexpr auto kAnswerWait = 3000ms;
// How long the owner waits for a request's text.
constexpr int kRequestWaitMs = 1000;
// Between two looks at an owner that is starting or closing.
constexpr auto kRetryPause = 100ms;

enum class Answer { taken, closing, busy, absent };

// The socket's address. A path too long for an address goes through a
// descriptor of the folder (`dir_fd`, for the caller to close), as
// /proc/self/fd/<fd>/<name>.
bool socket_address(const std::filesystem::path& dir, int& dir_fd, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  std::string path = (dir / kSocketName).string();
  if (path.size() >= sizeof address.sun_path) {
    dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketName;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void close_if_open(int fd) {
  if (fd >= 0) ::close(fd);
}

// The later start's request: "raise <activation token>\n"; the owner answers
// "yes\n" (shown) or "no\n" (closing).
Answer ask(const std::filesystem::path& dir, const std::string& activation) {
  int dir_fd = -1;
  sockaddr_un address;
  if (!socket_address(dir, dir_fd, address)) return Answer::absent;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    close_if_open(dir_fd);
    return Answer::absent;
  }
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_error = errno;
  close_if_open(dir_fd);
  if (connected != 0) {
    ::close(fd);
    // A full backlog: the owner is there, busy with other starts.
    return connect_error == EAGAIN ? Answer::busy : Answer::absent;
  }
  std::string request = "raise ";
  for (const char c : activation) {
    if (c != '\n' && c != '\r' && request.size() < 512) request += c;
  }
  request += '\n';
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return Answer::absent;
  }
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
  Answer answer = Answer::busy;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      answer = Answer::absent;  // gone without an answer
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) {
      answer = reply.starts_with("yes\n") ? Answer::taken : Answer::closing;
      break;
    }
  }
  ::close(fd);
  return answer;
}

int open_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request, on the channel's thread.
void serve_one(SingleInstance::State& state, int connection) {
  // Only this user's programs may ask.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;
  std::string request;
  while (request.find('\n') == std::string::npos && request.size() < 1024) {
    pollfd p{connection, POLLIN, 0};
    const int ready = ::poll(&p, 1, kRequestWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char buffer[256];
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = request.find('\n');
  if (end == std::string::npos || !request.starts_with("raise ")) return;
  const std::string activation = request.substr(6, end - 6);

  SingleInstance::RaiseHandler handler;
  bool closing;
  {
    const std::lock_guard lock(state.mutex);
    closing = state.closing;
    handler = state.handler;
  }
  bool shown = !closing;
  if (shown && handler) {
    try {
      shown = handler(activation);
    } catch (...) {
      shown = false;
    }
  }
  const std::string_view reply = shown ? "yes\n" : "no\n";
  ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void serve_channel(const std::shared_ptr<SingleInstance::State>& state) {
  pollfd fds[2] = {{state->listen_fd, POLLIN, 0}, {state->stop_fd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int connection = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // Out of descriptors, say: no busy loop while it lasts.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    serve_one(*state, connection);
    ::close(connection);
  }
}

// The owner's channel: the socket, listening, and its thread. False when it
// cannot be had; the owner then runs without it.
bool open_channel(const std::shared_ptr<SingleInstance::State>& state, const std::filesystem::path& dir) {
  int dir_fd = -1;
  sockaddr_un address;
  if (!socket_address(dir, dir_fd, address)) return false;
  // What a copy that ended left: only the lock's holder binds here.
  ::unlink(address.sun_path);
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool listening =
      state->listen_fd >= 0 &&
      ::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(state->listen_fd, 8) == 0;
  close_if_open(dir_fd);
  if (!listening) return false;
  state->socket_file = dir / kSocketName;
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return false;
  std::thread([state] {
    try {
      serve_channel(state);
    } catch (...) {
    }
  }).detach();
  return true;
}

}  // namespace

std::string activation_token() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

SingleInstance::SingleInstance(const std::filesystem::path& profile_dir, std::chrono::milliseconds wait,
                               const std::function<bool()>& stop) {
  try {
    std::error_code ignored;
    std::filesystem::create_directories(profile_dir, ignored);
    auto state = std::make_shared<State>();
    state->lock_fd = open_lock(profile_dir / kLockName);
    if (state->lock_fd < 0) {
      role_ = Role::owner;  // nothing to lock here: on its own
      return;
    }
    const std::string activation = activation_token();
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) == 0) {
        role_ = Role::owner;
        state_ = state;
        open_channel(state, profile_dir);
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        role_ = Role::owner;  // a file system without locks: on its own
        return;
      }
      const Answer answer = ask(profile_dir, activation);
      if (answer == Answer::taken || answer == Answer::busy) {
        role_ = Role::forwarded;
        return;
      }
      // The owner is starting (no channel yet) or closing: look again.
      if (stop && stop()) {
        role_ = Role::stopped;
        return;
      }
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(kRetryPause);
    }
  } catch (...) {
    if (!state_) role_ = Role::owner;  // no claim could even be tried: on its own
  }
}

SingleInstance::~SingleInstance() {
  if (!state_) return;
  // The channel goes first, then the lock: a start in between finds neither
  // and claims the folder at its next look.
  if (state_->stop_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->stop_fd, &one, sizeof one);
  }
  if (!state_->socket_file.empty()) ::unlink(state_->socket_file.c_str());
  const std::lock_guard lock(state_->mutex);
  state_->handler = nullptr;
  state_->closing = true;  // a request already taken is told no
  if (state_->lock_fd >= 0) {
    ::close(state_->lock_fd);  // lets go of the flock
    state_->lock_fd = -1;
  }
}

void SingleInstance::on_raise(RaiseHandler handler) {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void SingleInstance::closing() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  state_->closing = true;
}

}  // namespace vtl
