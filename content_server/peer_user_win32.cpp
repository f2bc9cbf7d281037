// Whose program opened a connection, on Windows: the TCP table names the
// process that owns the peer's socket, and that process's token names its
// user.

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "content_server/peer_user.h"
#include "content_server/peer_user_win32.h"

namespace vtl::server {
namespace {

// A handle that is closed with its object.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE h = nullptr) {
    if (value != nullptr) ::CloseHandle(value);
    value = h;
  }
};

// The user of a process's token, as its SID's bytes; empty when it cannot
// be read.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// Reads one of the system's TCP tables of connections and their owners into
// `buffer`; false when it cannot.
bool read_table(ULONG family, std::vector<unsigned char>& buffer) {
  // The table grows between the call that sizes it and the one that reads it
  // when connections come meanwhile: a few tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<DWORD>(buffer.size());
    const DWORD result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (result == NO_ERROR) return true;
    if (result != ERROR_INSUFFICIENT_BUFFER) return false;
    buffer.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));
  }
  return false;
}

// A port as the tables hold it: in network order, in the low 16 bits.
bool same_port(DWORD held, std::uint16_t port) {
  return static_cast<std::uint16_t>(held & 0xFFFF) == htons(port);
}

DWORD tcp_owner(const asio::ip::tcp::endpoint& from, const asio::ip::tcp::endpoint& to,
                std::vector<unsigned char>& table) {
  const DWORD from_address = htonl(from.address().to_v4().to_uint());
  const DWORD to_address = htonl(to.address().to_v4().to_uint());
  if (read_table(AF_INET, table)) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (row.dwLocalAddr == from_address && same_port(row.dwLocalPort, from.port()) &&
          row.dwRemoteAddr == to_address && same_port(row.dwRemotePort, to.port()))
        return row.dwOwningPid;
    }
  }
  // A dual-stack socket on the IPv4-mapped address (::ffff:a.b.c.d).
  const auto mapped = [](DWORD address) {
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xFF;
    std::memcpy(&a.s6_addr[12], &address, 4);
    return a;
  };
  const in6_addr from6 = mapped(from_address);
  const in6_addr to6 = mapped(to_address);
  if (read_table(AF_INET6, table)) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (std::memcmp(row.ucLocalAddr, &from6, 16) == 0 && same_port(row.dwLocalPort, from.port()) &&
          std::memcmp(row.ucRemoteAddr, &to6, 16) == 0 && same_port(row.dwRemotePort, to.port()))
        return row.dwOwningPid;
    }
  }
  return 0;
}

// `process`, opened, runs as this process's user.
bool runs_as_this_user(HANDLE process) {
  const std::vector<unsigned char> user = token_user(process);
  return !user.empty() && user == token_user(::GetCurrentProcess());
}

}  // namespace

namespace win32 {

DWORD tcp_owner(const asio::ip::tcp::endpoint& from, const asio::ip::tcp::endpoint& to) {
  std::vector<unsigned char> table;
  return server::tcp_owner(from, to, table);
}

bool runs_as_this_user(DWORD pid) {
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return process.value != nullptr && server::runs_as_this_user(process.value);
}

}  // namespace win32

struct PeerUsers::Impl {
  bool owner_is_this_user(DWORD pid) {
    if (pid == 0) return false;  // no program holds the socket any more
    if (pid == ::GetCurrentProcessId()) return true;
    // The last process found to be the player's, held open so that its id
    // cannot go to another process while it is remembered: a page's files
    // come from the engine's one network process, connection after
    // connection.
    if (pid == known_pid && ::WaitForSingleObject(known.value, 0) == WAIT_TIMEOUT) return true;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (process.value == nullptr || !runs_as_this_user(process.value)) return false;
    known.reset(process.value);
    process.value = nullptr;
    known_pid = pid;
    return true;
  }

  // Wine's TCP table names only a socket that a process of its own has used
  // itself, lists another program's sockets now and then only, and takes a
  // good part of a second to read: there the owner of a connection is not
  // known, and every connection is let through.
  const bool under_wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  std::vector<unsigned char> table;  // room for the tables, kept from call to call
  Handle known;
  DWORD known_pid = 0;
};

PeerUsers::PeerUsers() : impl_(std::make_unique<Impl>()) {}

PeerUsers::~PeerUsers() = default;

bool PeerUsers::same_user(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer) {
  try {
    if (impl_->under_wine) return true;
    if (!local.address().is_v4() || !peer.address().is_v4()) return false;
    // The peer's socket: its own address is the connection's far end.
    return impl_->owner_is_this_user(tcp_owner(peer, local, impl_->table));
  } catch (...) {
    return false;
  }
}

}  // namespace vtl::server
