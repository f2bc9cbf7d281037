// Preloaded into the launcher by the end-to-end tests, to make what the engine
// does now and then happen every time:
// - every message that a WebKit web process sends to the launcher leaves
//   20 ms late, as on a machine loaded by other work (the web process is
//   started with the socket to the launcher as its second argument; its
//   other sockets and every other process are left alone);
// - with VTL_TEST_CANCEL_FIRST_LOAD=1, the launcher's first load is cancelled
//   right after it is asked for, before anything of it is committed.

#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The socket to the launcher; -1 outside a web process.
int launcher_socket() {
  static const int fd = [] {
    if (std::strncmp(program_invocation_short_name, "WebKitWebProces", 15) != 0) return -1;
    std::FILE* file = std::fopen("/proc/self/cmdline", "rb");
    if (file == nullptr) return -1;
    char text[256] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // argv[0] NUL argv[1] NUL argv[2] NUL ...
    const char* at = text;
    for (int skip = 0; skip < 2 && at < text + length; ++skip) at += std::strlen(at) + 1;
    return at < text + length ? std::atoi(at) : -1;
  }();
  return fd;
}

using SendMessage = ssize_t (*)(int, const msghdr*, int);
using LoadUri = void (*)(void*, const char*);
using StopLoading = void (*)(void*);

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto real = reinterpret_cast<SendMessage>(dlsym(RTLD_NEXT, "sendmsg"));
  if (fd >= 0 && fd == launcher_socket()) {
    const int saved = errno;
    timespec left{0, 20 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
  }
  return real(fd, message, flags);
}

extern "C" void webkit_web_view_load_uri(void* view, const char* uri) {
  static const auto real = reinterpret_cast<LoadUri>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  static const auto stop = reinterpret_cast<StopLoading>(dlsym(RTLD_NEXT, "webkit_web_view_stop_loading"));
  static bool cancelled = false;
  real(view, uri);
  const char* cancel = std::getenv("VTL_TEST_CANCEL_FIRST_LOAD");
  if (!cancelled && cancel != nullptr && std::strcmp(cancel, "1") == 0) {
    cancelled = true;
    stop(view);
  }
}
