// A slow disk for the end-to-end tests, preloaded into the launcher
// (LD_PRELOAD): every fsync or fdatasync of a file directly in the folder
// VTL_TEST_SLOW_SYNC_DIR, or of that folder itself, first waits
// VTL_TEST_SLOW_SYNC_MS milliseconds. Nothing else changes: the engine's
// storage below that folder and every other file sync at their own pace.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int in_slow_folder(int fd) {
  const char* dir = getenv("VTL_TEST_SLOW_SYNC_DIR");
  if (dir == nullptr || *dir == '\0') return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const size_t length = strlen(dir);
  if (strncmp(path, dir, length) != 0) return 0;
  if (path[length] == '\0') return 1;
  return path[length] == '/' && std::strchr(path + length + 1, '/') == nullptr;
}

void wait_as_a_slow_disk(int fd) {
  if (!in_slow_folder(fd)) return;
  const char* ms = getenv("VTL_TEST_SLOW_SYNC_MS");
  const long wait = ms != nullptr ? atol(ms) : 0;
  timespec left{wait / 1000, (wait % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  wait_as_a_slow_disk(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  wait_as_a_slow_disk(fd);
  return real(fd);
}

}  // extern "C"
