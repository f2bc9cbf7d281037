// One running copy per save folder on POSIX: flock on a file in the profile
// folder, and a Unix socket beside it on which the owner takes the later
// starts' requests.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/guarded.h"
#include "base/utc_time.h"
#include "program/single_instance.h"

namespace vtl {

struct SingleInstance::State {
  std::mutex mutex;
  RaiseHandler handler;  // guarded by mutex
  bool closing = false;  // guarded by mutex
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_fd = -1;   // an eventfd: the channel's thread ends when it turns readable
  int other_fd = -1;  // unresponsive: a pidfd of the copy seen holding the lock (-1 when none is known)
  std::filesystem::path socket_file;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (const int fd : {lock_fd, listen_fd, stop_fd, other_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

using namespace std::chrono_literals;

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";
// How long end_other waits for the owner to close when asked, and then for
// the system to end it when forced.
constexpr auto kEndWait = 5000ms;
// How long the owner waits for a request's text.
constexpr int kRequestWaitMs = 1000;
// Between two looks at an owner that is starting or closing.
constexpr auto kRetryPause = 100ms;

// taken: the owner shows its window; closing: it is closing; silent: it took
// the request and did not answer in time; busy: it takes no requests now (its
// queue is full); absent: no owner's channel.
enum class Answer { taken, closing, silent, busy, absent };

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
// "yes\n" (shown) or "no\n" (closing). `owner` receives the process that
// listens on the channel, when it is this user's.
Answer ask(const std::filesystem::path& dir, const std::string& activation, pid_t& owner) {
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
    // A full backlog: the owner is there, but takes no requests now.
    return connect_error == EAGAIN ? Answer::busy : Answer::absent;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid())
    owner = peer.pid;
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
  const auto until = std::chrono::steady_clock::now() + SingleInstance::kAnswerWait;
  Answer answer = Answer::silent;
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

// The process that holds the flock on the file of `fd`, as /proc/locks
// tells ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the
// device's numbers in hex; a waiter's line has "->" after the number); 0
// when unknown. For an owner whose channel takes no requests at all.
pid_t flock_holder(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  std::string number, kind, mode, access, place;
  long long pid = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    if (fields >> number >> kind >> mode >> access >> pid >> place && kind == "FLOCK" && place == file &&
        pid > 0 && pid != ::getpid())
      return static_cast<pid_t>(pid);
  }
  return 0;
}

// The effective user of process `pid`, from the second number of the
// "Uid:" line of its status; nullopt when it cannot be read.
std::optional<uid_t> effective_user(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream numbers(line.substr(4));
    unsigned long long real = 0, effective = 0;
    if (numbers >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

// A pidfd of the process that holds the lock of `lock_fd`, taken while it is
// seen to hold it: whatever becomes of that process, a signal sent through
// the pidfd reaches it or nothing, never a process that got its id later.
// `peer` is the process that listens on the owner's channel (0 when not
// known); when the system also names the lock's holder, both must be one.
// -1 when no such process of this user is known.
int hold_lock_holder(int lock_fd, pid_t peer) {
  const pid_t holder = flock_holder(lock_fd);
  if (holder != 0 && peer != 0 && holder != peer) return -1;
  const pid_t pid = holder != 0 ? holder : peer;
  if (pid <= 0 || pid == ::getpid()) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  // Asked again now that the process is held: the id may have gone to
  // another process before it was.
  bool held = ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) ::flock(lock_fd, LOCK_UN);  // free by now: nothing to end
  held = held && (holder == 0 || flock_holder(lock_fd) == pid) && effective_user(pid) == ::geteuid() &&
         ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0;
  if (held) return fd;
  ::close(fd);
  return -1;
}

// Moves what stands at `file` aside, beside it, under a name of its own that
// says when ("instance.lock.aside.20240501T123456Z", "-2" after it for a
// second one in the same second), never over anything. False when it stays.
bool move_aside(const std::filesystem::path& file) {
  const std::string stamp = utc_stamp(std::chrono::system_clock::now());
  for (int n = 1; n <= 100; ++n) {
    std::string name = file.filename().string() + ".aside." + stamp;
    if (n > 1) name += "-" + std::to_string(n);
    const std::filesystem::path to = file.parent_path() / name;
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == ENOENT) return true;  // another start moved it first
    if (errno != EEXIST) return false;
  }
  return false;
}

// The lock file, open. Anything else at its name (a folder, a pipe, a
// socket) would leave the folder unguarded: it is moved aside, as the save
// store does with odd files at its names, and the file made anew.
int open_lock(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
      ::close(fd);
    } else if (errno != EISDIR && errno != ENXIO) {
      return -1;
    }
    struct stat there {};
    if (::lstat(file.c_str(), &there) != 0 || S_ISREG(there.st_mode) || !move_aside(file)) return -1;
  }
  return -1;
}

// The lock of `lock_fd` held for good by something that is not a copy of the
// game: its file is moved aside, with the lock that it holds, and a lock file
// made anew at its name (the new descriptor, -1 when that fails). Only while
// the file at the name is still the one of `lock_fd`: a start that took it
// over first has made the new one already.
int take_over_lock(int lock_fd, const std::filesystem::path& file) {
  struct stat held {};
  struct stat there {};
  if (::fstat(lock_fd, &held) != 0) return -1;
  if (::lstat(file.c_str(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino &&
      !move_aside(file))
    return -1;
  return open_lock(file);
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
  std::thread([state] { guarded([&] { serve_channel(state); }); }).detach();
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
    std::optional<std::chrono::steady_clock::time_point> busy_since;
    std::optional<std::chrono::steady_clock::time_point> absent_since;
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
      pid_t owner = 0;
      const Answer answer = ask(profile_dir, activation, owner);
      if (answer == Answer::taken) {
        role_ = Role::forwarded;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (answer == Answer::busy && !busy_since) busy_since = now;
      if (answer != Answer::absent) {
        absent_since.reset();
      } else if (!absent_since) {
        absent_since = now;
      }
      if (answer == Answer::silent || (answer == Answer::busy && now >= *busy_since + kAnswerWait)) {
        role_ = Role::unresponsive;
        state->other_fd = hold_lock_holder(state->lock_fd, owner);
        state_ = state;
        return;
      }
      // A copy of the game opens its channel as soon as it holds the lock,
      // and answers on it until it has let go: a lock held this long with no
      // channel at all is held by something else. That keeps its lock, on
      // the file moved aside, and the folder is claimed on a new one.
      if (absent_since && now >= *absent_since + kAnswerWait) {
        const int fresh = take_over_lock(state->lock_fd, profile_dir / kLockName);
        if (fresh >= 0) {
          ::close(state->lock_fd);
          state->lock_fd = fresh;
          absent_since.reset();
          continue;
        }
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

bool SingleInstance::end_other() {
  if (role_ != Role::unresponsive || !state_ || state_->lock_fd < 0) return false;
  const int lock_fd = state_->lock_fd;
  const int other = state_->other_fd;
  // The folder is free once its lock can be had; it is let go again at once,
  // for the new claim.
  const auto lock_free = [lock_fd] {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(lock_fd, LOCK_UN);
    return true;
  };
  // Let go since the copy was seen (it ended while the player was asked):
  // nothing is signalled.
  if (lock_free()) return true;
  if (other < 0) return false;
  const auto signal = [other](int number) {
    return ::syscall(SYS_pidfd_send_signal, other, number, nullptr, 0);
  };
  // Done once the folder is free or the copy seen has ended (its pidfd turns
  // readable): whoever may hold the folder then is met by the new claim.
  const auto done_within = [&](std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (lock_free()) return true;
      pollfd p{other, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kRetryPause.count())) > 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  };
  // Asked first, as log-out asks, so that a copy that was only stopped
  // writes its last saves; a stopped one must go on to hear it. A copy that
  // has ended meanwhile gets nothing, and neither does a process that has
  // its id now.
  if (signal(SIGTERM) != 0) return errno == ESRCH;
  signal(SIGCONT);
  if (done_within(kEndWait)) return true;
  if (signal(SIGKILL) != 0) return errno == ESRCH;
  return done_within(kEndWait);
}

}  // namespace vtl
