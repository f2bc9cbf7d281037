#pragma once
// The call that keeps the display on for the GUI thread (session_win32.cpp).

#include <windows.h>

namespace vtl::session {

// SetThreadExecutionState, or what a test puts in its place; returns the call
// it replaces. GUI thread, before the game's window exists.
using ExecutionStateCall = EXECUTION_STATE(WINAPI*)(EXECUTION_STATE);
ExecutionStateCall replace_execution_state_call(ExecutionStateCall call);

}  // namespace vtl::session
