#pragma once
// The two questions behind PeerUsers on Windows, for its tests: whose is a
// socket, and whose is a process. Internal to the content server.

#include <windows.h>

#include <asio.hpp>

namespace vtl::server::win32 {

// The process that owns the TCP socket whose own address is `from` and whose
// peer is `to`, as the system's TCP tables (IPv4, then IPv6 for a dual-stack
// socket on an IPv4-mapped address) say at the time of the call; 0 when they
// name none.
DWORD tcp_owner(const asio::ip::tcp::endpoint& from, const asio::ip::tcp::endpoint& to);

// Whether process `pid` runs as this process's user (its token's user).
bool runs_as_this_user(DWORD pid);

}  // namespace vtl::server::win32
