#pragma once
// What the Linux parts of the session share.

#include <gio/gio.h>

namespace vtl::session {

// Only a session bus that is there: the address given, or the user's bus in
// the runtime folder. (With neither, GIO would start a bus of its own
// through the X server.)
bool session_bus_exists();

// A round trip to the bus itself (its Ping), at most `timeout_ms`: the bus
// hands on a connection's messages in order, so once it answers, every
// message sent before on `bus` (a call whose answer nobody waits for among
// them) is in its hands, though their receivers may not have answered yet.
// For the process's end, which would otherwise cut off messages still
// queued. GUI thread; waits.
void reach_bus(GDBusConnection* bus, int timeout_ms);

}  // namespace vtl::session
