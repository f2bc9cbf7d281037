#pragma once
// What the Linux parts of the session share.

namespace vtl::session {

// Only a session bus that is there: the address given, or the user's bus in
// the runtime folder. (With neither, GIO would start a bus of its own
// through the X server.)
bool session_bus_exists();

}  // namespace vtl::session
