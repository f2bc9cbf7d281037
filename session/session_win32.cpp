// The desktop session on Windows. The end of the session (log-off, shutdown,
// restart) and suspend reach the game as messages to its window, which the
// Windows host answers (host_win32.cpp); there are no termination signals.

#include "session/session.h"

namespace vtl::session {
namespace {

class Win32Session final : public Session {};

}  // namespace

std::unique_ptr<Session> join(const std::string&, Game) {
  return std::make_unique<Win32Session>();
}

void take_termination_signals(std::function<void()>) {}

void release_termination_signals_in_child() {}

bool termination_signal_seen() {
  return false;
}

}  // namespace vtl::session
