// The launcher: runs game.html, beside this program, as a desktop application.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/host.h"
#include "program/renderer.h"
#include "program/startup.h"

namespace {

// The soft limit on open files is often far below the hard one (1024 against
// hundreds of thousands). Raised, the page's many downloads, the engine and
// the save files never compete for the last few; the content server caps its
// own connections anyway.
void raise_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the old limit, which still works
}

// The termination signals (log-out and shutdown send them) close the game
// as the player's close does. The handler only writes a byte to a pipe; a
// thread of its own reads it and asks for the close. A second signal ends
// the program at once, as the signal's own default would have.
int signal_pipe[2] = {-1, -1};
volatile std::sig_atomic_t signals_seen = 0;

extern "C" void on_termination_signal(int signal_number) {
  if (signals_seen != 0) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return;
  }
  signals_seen = 1;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

void close_on_termination_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;  // the signals then end the program as before
  try {
    std::thread([] {
      char byte;
      for (;;) {
        const ssize_t got = read(signal_pipe[0], &byte, 1);
        if (got == 1) {
          vtl::close_program();
        } else if (got == 0 || errno != EINTR) {
          return;
        }
      }
    }).detach();
  } catch (...) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

}  // namespace

int main() {
  raise_file_limit();
  close_on_termination_signals();
  const int status = vtl::run_program(vtl::make_platform_host);
  // A window that drew nothing has closed with its saves written: the game
  // comes back on the next renderer down, unless the session is ending.
  if (vtl::restart_asked() && signals_seen == 0) vtl::restart_program();
  // The content server's thread runs until the end. Returning from main would
  // run the static destructors under it (asio's thread-specific slot of the
  // running handler among them), so the process ends here without them. Saves
  // have finished by now: start() waits for them.
  std::fflush(nullptr);
  std::_Exit(status);
}
