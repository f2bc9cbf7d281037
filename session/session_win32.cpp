// The desktop session on Windows. The end of the session (log-off, shutdown,
// restart) and suspend reach the game as messages to its window, which the
// Windows host answers (host_win32.cpp); there are no termination signals.
// The display stays on while the game is in front through the GUI thread's
// execution state.

#include <windows.h>

#include "session/idle_win32.h"
#include "session/session.h"

namespace vtl::session {
namespace {

class Win32Session final : public Session {};

// A plain pointer: nothing to destroy at exit.
ExecutionStateCall execution_state = ::SetThreadExecutionState;

// The state belongs to the thread that sets it: every call here comes on
// the GUI thread, which lives as long as the game's window.
class Win32IdleInhibitor final : public IdleInhibitor {
 public:
  ~Win32IdleInhibitor() override { release(); }

  void hold(const GameWindow&) override {
    if (held_) return;
    held_ = true;
    execution_state(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
  }

  void release() override {
    if (!held_) return;
    held_ = false;
    execution_state(ES_CONTINUOUS);
  }

 private:
  bool held_ = false;
};

}  // namespace

ExecutionStateCall replace_execution_state_call(ExecutionStateCall call) {
  const ExecutionStateCall replaced = execution_state;
  execution_state = call;
  return replaced;
}

std::unique_ptr<Session> join(const std::string&, Game) {
  return std::make_unique<Win32Session>();
}

std::unique_ptr<IdleInhibitor> make_idle_inhibitor(const std::string&) {
  return std::make_unique<Win32IdleInhibitor>();
}

void take_termination_signals(std::function<void()>) {}

void release_termination_signals_in_child() {}

bool termination_signal_seen() {
  return false;
}

}  // namespace vtl::session
