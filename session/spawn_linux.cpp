// The termination signals given back to every program that the launcher's
// process starts, but for its engine's (session.h: take_termination_signals).
//
// The launcher keeps SIGTERM, SIGHUP and SIGINT blocked in its threads, and a
// new program keeps the mask of the thread that started it. That is what the
// engine's web and network processes need, so that a SIGTERM to the whole
// process group leaves the page alive for its flush; but GLib, GTK and libdbus
// start other programs too (dbus-launch for a session bus of its own, and
// through it the accessibility bus; the player's browser; whatever a library
// runs), and those would ignore the session's end and outlive the game.
//
// GLib and libdbus start programs with fork() and then execve(), execv() or
// execvp(), or with posix_spawn() and posix_spawnp() (as WebKit asks GLib
// to, for its own processes). The program defines those names itself, which
// the dynamic linker binds the libraries' calls to ahead of the C library's:
// each looks at what is to run and, unless it is one of the engine's
// processes, starts it with the signals unblocked. After fork() only
// async-signal-safe calls are made.

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "session/termination_signals_linux.h"

extern char** environ;

namespace vtl::session {
namespace {

bool starts_with(const char* s, const char* prefix) {
  while (*prefix != '\0') {
    if (*s++ != *prefix++) return false;
  }
  return true;
}

// WebKit's processes are WebKitWebProcess, WebKitNetworkProcess and
// WebKitGPUProcess, run as they are or behind a sandbox's launcher (bwrap,
// flatpak-spawn), which names them among its arguments.
bool is_engine_program(const char* path) {
  if (path == nullptr) return false;
  const char* name = path;
  for (const char* at = path; *at != '\0'; ++at) {
    if (*at == '/') name = at + 1;
  }
  if (!starts_with(name, "WebKit")) return false;
  const char* end = name;
  while (*end != '\0') ++end;
  constexpr char kTail[] = "Process";
  return end - name >= static_cast<long>(sizeof kTail) - 1 && starts_with(end - (sizeof kTail - 1), kTail);
}

bool runs_engine(const char* path, char* const argv[]) {
  if (is_engine_program(path)) return true;
  for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
    if (is_engine_program(argv[i])) return true;
  }
  return false;
}

// In the child, just before the new program: the signals back as the system
// gives them, unless it is one of the engine's.
void spare(const char* path, char* const argv[]) {
  if (runs_engine(path, argv)) return;
  const sigset_t set = termination_signals();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                              const posix_spawnattr_t*, char* const[], char* const[]);

// posix_spawn() starts the child with the mask of the calling thread, unless
// the caller gives one: for any program but the engine's, the calling thread
// lets the signals through for the moment of the call (one that comes
// meanwhile runs the launcher's handler, as in its own thread).
int spawn(SpawnFunction real, pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
          const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (real == nullptr) return ENOSYS;
  if (runs_engine(path, argv)) return real(pid, path, actions, attributes, argv, envp);
  const sigset_t set = termination_signals();
  sigset_t before;
  pthread_sigmask(SIG_UNBLOCK, &set, &before);
  const int result = real(pid, path, actions, attributes, argv, envp);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

SpawnFunction next_spawn(const char* name) {
  return reinterpret_cast<SpawnFunction>(dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace vtl::session

extern "C" {

int execve(const char* path, char* const argv[], char* const envp[]) {
  vtl::session::spare(path, argv);
  return static_cast<int>(syscall(SYS_execve, path, argv, envp));
}

int execv(const char* path, char* const argv[]) {
  vtl::session::spare(path, argv);
  return static_cast<int>(syscall(SYS_execve, path, argv, environ));
}

int execvp(const char* file, char* const argv[]) {
  vtl::session::spare(file, argv);
  // The C library's own search of PATH, which runs the program with its own
  // execve, not this one.
  return execvpe(file, argv, environ);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static const vtl::session::SpawnFunction real = vtl::session::next_spawn("posix_spawn");
  return vtl::session::spawn(real, pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  static const vtl::session::SpawnFunction real = vtl::session::next_spawn("posix_spawnp");
  return vtl::session::spawn(real, pid, file, actions, attributes, argv, envp);
}

}  // extern "C"
