// Whose program opened a connection, on Linux: the kernel's socket
// diagnostics (sock_diag) look up the peer's own socket by the connection's
// addresses and ports, and name its owner. Where they cannot be asked (a
// kernel or a sandbox without them), /proc/net/tcp and /proc/net/tcp6 tell the
// same, slower.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "content_server/peer_user.h"

namespace vtl::server {
namespace {

// What a look-up found of the peer's socket: its owner (`found`), that there
// is no such socket held by a program any more (`absent`), or nothing, the
// table being out of reach (`failed`).
enum class Lookup { found, absent, failed };

// The kernel answers while the request is sent; the wait is only a bound.
constexpr int kAnswerWaitMs = 200;

// "0100007F:D431": an IPv4 address as /proc/net/tcp prints it (the address's
// bytes in memory order, read as a number) and a port.
std::string proc_endpoint_v4(const asio::ip::tcp::endpoint& endpoint) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X",
                static_cast<unsigned>(htonl(endpoint.address().to_v4().to_uint())),
                static_cast<unsigned>(endpoint.port()));
  return text;
}

// The same endpoint as /proc/net/tcp6 prints the IPv4-mapped address of a
// dual-stack socket (::ffff:a.b.c.d), word by word.
std::string proc_endpoint_v6_mapped(const asio::ip::tcp::endpoint& endpoint) {
  char text[48];
  std::snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X", static_cast<unsigned>(htonl(0xFFFF)),
                static_cast<unsigned>(htonl(endpoint.address().to_v4().to_uint())),
                static_cast<unsigned>(endpoint.port()));
  return text;
}

// The socket whose own address is `from` and whose peer is `to`, in one of
// /proc/net's tables ("sl local remote st queues timer retransmits uid
// timeout inode ...").
Lookup from_proc_table(const char* table, const std::string& from, const std::string& to, uid_t& owner) {
  std::ifstream lines(table);
  if (!lines) return Lookup::failed;
  // "local remote" as the line has them, looked for before a line is read
  // field by field: the table holds every TCP socket of the machine.
  const std::string pair = " " + from + " " + to + " ";
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    if (line.find(pair) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string number, local, remote, state, queues, timer, retransmits, timeout;
    unsigned long long uid = 0, inode = 0;
    if (!(fields >> number >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (local != from || remote != to) continue;
    // No inode: the socket of a program that has closed it (or a closed
    // connection's remains), which no program reads.
    if (inode == 0) return Lookup::absent;
    owner = static_cast<uid_t>(uid);
    return Lookup::found;
  }
  return Lookup::absent;
}

}  // namespace

struct PeerUsers::Impl {
  ~Impl() {
    if (diag >= 0) ::close(diag);
  }

  // One exact look-up of the socket whose own address is `from` and whose
  // peer is `to`.
  Lookup from_kernel(const asio::ip::tcp::endpoint& from, const asio::ip::tcp::endpoint& to, uid_t& owner) {
    if (diag < 0 && !diag_unavailable) {
      // Kept from child processes, as every socket of the server is.
      diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      diag_unavailable = diag < 0;
    }
    if (diag < 0) return Lookup::failed;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // not a dump: the one socket of these ports
    message.header.nlmsg_seq = ++sequence;
    message.request.sdiag_family = AF_INET;  // also finds a dual-stack socket on an IPv4-mapped address
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(from.port());
    message.request.id.idiag_dport = htons(to.port());
    message.request.id.idiag_src[0] = htonl(from.address().to_v4().to_uint());
    message.request.id.idiag_dst[0] = htonl(to.address().to_v4().to_uint());
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
      return Lookup::failed;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(diag, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{diag, POLLIN, 0};
        const int ready = ::poll(&p, 1, kAnswerWaitMs);
        if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
        return Lookup::failed;
      }
      if (n <= 0) return Lookup::failed;
      auto length = static_cast<unsigned>(n);
      for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, length);
           reply = NLMSG_NEXT(reply, length)) {
        if (reply->nlmsg_seq != sequence) continue;  // the late answer of an earlier look-up
        if (reply->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
          if (reply->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return Lookup::failed;
          // No socket of those ports: the peer has gone.
          return error->error == -ENOENT ? Lookup::absent : Lookup::failed;
        }
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof *socket)) return Lookup::failed;
        // No inode: a closed connection's remains (time-wait, or a socket
        // that its program has closed), whose owner reads as 0.
        if (socket->idiag_inode == 0) return Lookup::absent;
        owner = socket->idiag_uid;
        return Lookup::found;
      }
    }
  }

  const uid_t user = ::geteuid();
  int diag = -1;
  bool diag_unavailable = false;  // no socket diagnostics here: /proc/net's tables from then on
  std::uint32_t sequence = 0;
};

PeerUsers::PeerUsers() : impl_(std::make_unique<Impl>()) {}

PeerUsers::~PeerUsers() = default;

bool PeerUsers::same_user(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer) {
  try {
    if (!local.address().is_v4() || !peer.address().is_v4()) return false;
    uid_t owner = 0;
    // The peer's socket: its own address is the connection's far end.
    Lookup found = impl_->from_kernel(peer, local, owner);
    if (found == Lookup::failed) {
      found = from_proc_table("/proc/net/tcp", proc_endpoint_v4(peer), proc_endpoint_v4(local), owner);
      if (found != Lookup::found) {
        found = from_proc_table("/proc/net/tcp6", proc_endpoint_v6_mapped(peer),
                                proc_endpoint_v6_mapped(local), owner);
      }
    }
    return found == Lookup::found && owner == impl_->user;
  } catch (...) {
    return false;
  }
}

}  // namespace vtl::server
