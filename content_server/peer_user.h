#pragma once
// Whose program is at the other end of a connection that the server accepted.
// The port on 127.0.0.1 is open to every program of the machine, and every
// user can see it: the server answers only the programs of the user it runs
// as, the player's (the web engine among them). One backend per platform,
// chosen by CMake: Linux asks the kernel's table of sockets, Windows the TCP
// table's owning process and that process's user. Internal to the content
// server.

#include <memory>

#include <asio.hpp>

namespace vtl::server {

class PeerUsers {
 public:
  PeerUsers();
  ~PeerUsers();
  PeerUsers(const PeerUsers&) = delete;
  PeerUsers& operator=(const PeerUsers&) = delete;

  // Whether the TCP connection from `peer` to `local` (the server's address)
  // was opened by a program that runs as this process's user, as the system
  // tells at the time of the call. False whenever the system cannot tell (no
  // such connection any more, a table that cannot be read): the caller then
  // treats the peer as a stranger. Called on the server's thread for each
  // accepted connection, before anything is read from it; never throws.
  bool same_user(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer);

 private:
  struct Impl;  // the platform's: what it keeps between calls
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtl::server
