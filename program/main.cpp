// The launcher: runs game.html, beside this program, as a desktop application.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "base/program_file.h"
#include "host/host.h"
#include "program/startup.h"
#include "session/session.h"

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

}  // namespace

int main() {
  // First, before any other thread: the termination signals (log-out,
  // shutdown and Ctrl+C send them) close the game as the player's close does.
  vtl::session::take_termination_signals(vtl::close_program);
  raise_file_limit();
  // The save store, the bridge object and the host, which threads may use
  // until the process ends (a bridge call on a detached thread may still be
  // saving as it ends): they live in this frame, which is never left, since
  // the process ends below without returning from main.
  vtl::Program program;
  const vtl::ProgramEnd end = vtl::run_program(program, vtl::make_platform_host, vtl::join_desktop);
  // A window that drew nothing has closed with its saves written: the game
  // comes back on the next renderer down, unless the session is ending.
  if (end.start_again && !vtl::session::termination_signal_seen()) vtl::restart_program();
  // The content server's thread runs until the end. Returning from main would
  // run the static destructors under it (asio's thread-specific slot of the
  // running handler among them), so the process ends here without them. Saves
  // have finished by now: start() waits for them.
  std::fflush(nullptr);
  std::_Exit(end.status);
}
