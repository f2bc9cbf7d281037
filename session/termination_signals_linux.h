#pragma once
// The signals that ask the launcher to close (a desktop's end of the session,
// a terminal's Ctrl+C, a hang-up): blocked in every thread of the launcher and
// taken by its own signal thread, unblocked again in the programs it starts.

#include <signal.h>

namespace vtl::session {

inline sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace vtl::session
