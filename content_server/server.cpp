#include "content_server/server.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <cstdlib>
#include <string_view>
#include <utility>

#include "content_server/handler.h"
#include "content_server/peer_user.h"

namespace vtl::server {
namespace {

using asio::ip::tcp;

constexpr int kBacklog = 5;
// After a failed accept (for instance, out of file handles) the next one waits
// this long, so that the server thread does not spin.
constexpr std::chrono::milliseconds kAcceptPause{50};

// On POSIX, SO_REUSEADDR lets a listener bind a port whose earlier
// connections are still in TIME_WAIT, never one that another socket listens
// on. On Windows it would let a second program take the port over.
#ifdef _WIN32
constexpr bool kReuseServedPort = false;
#else
constexpr bool kReuseServedPort = true;
#endif

// asio's sockets are inherited by child processes, and the web engine starts
// its helper processes after the server has its listener: they would hold the
// port, and queue connections that nobody accepts, after the launcher has
// ended, so that the next start could not have its port again.
#ifdef _WIN32
void keep_from_child_processes(asio::detail::socket_type handle) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}
#else
void keep_from_child_processes(asio::detail::socket_type handle) {
  ::fcntl(handle, F_SETFD, FD_CLOEXEC);
}
#endif

// Opens, binds and listens; with SO_REUSEADDR only when `reuse` (asio's
// acceptor constructor would always set it).
std::error_code open_listener(tcp::acceptor& acceptor, std::uint16_t port, bool reuse = false) {
  asio::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) keep_from_child_processes(acceptor.native_handle());
  if (!ec && reuse) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (!ec) return {};
  asio::error_code ignored;
  acceptor.close(ignored);
  return ec;
}

}  // namespace

std::uint16_t get_free_port() {
  asio::io_context context(1);
  tcp::acceptor acceptor(context);
  if (const std::error_code ec = open_listener(acceptor, 0)) throw std::system_error(ec, "get_free_port");
  asio::error_code ec;
  const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
  if (ec) throw std::system_error(ec, "get_free_port");
  acceptor.close(ec);
  return endpoint.port();
}

void run_server(std::uint16_t port, const std::filesystem::path& root) {
  try {
    Server server(root);
    if (server.listen(port)) return;
    server.run();
  } catch (...) {
    // Ends silently, as on any other failure.
  }
}

struct Server::Impl {
  Impl(std::shared_ptr<HandlerSettings> s, std::size_t max_connections)
      : settings(std::move(s)), connections(std::make_shared<ConnectionSet>(max_connections)) {}

  void accept() {
    // The peer's address comes with the connection, and the server's own is
    // the listener's: no system call asks for either.
    acceptor.async_accept(peer, [this](const asio::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        retry.expires_after(kAcceptPause);
        retry.async_wait([this](const asio::error_code& wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      // Taken before the next accept, which writes its own peer's there.
      const tcp::endpoint from = peer;
      // Waiting for the next connection comes first, so that nothing that goes
      // wrong with this one can stop the server.
      accept();
      if (!peers.same_user(local, from)) {
        // Another user's program: it gets nothing, not even an error's text,
        // and takes no place among the player's connections.
        asio::error_code ignored;
        socket.close(ignored);
        return;
      }
      if (decided_isolation.valid()) {
        try {
          settings->cross_origin_isolation = decided_isolation.get();
        } catch (...) {
        }
        decided_isolation = {};
      }
      keep_from_child_processes(socket.native_handle());
      connections->make_room();
      std::make_shared<QuietHandler>(std::move(socket), settings, connections)->start();
    });
  }

  // Written by listen() before the first connection; read-only afterwards.
  std::shared_ptr<HandlerSettings> settings;
  std::shared_ptr<ConnectionSet> connections;
  std::shared_future<bool> decided_isolation;  // taken at the first connection
  // One thread runs it; stop() may come from another.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  asio::steady_timer retry{context};
  PeerUsers peers;      // the server thread's
  tcp::endpoint local;  // the listener's address, once listening
  tcp::endpoint peer;   // the peer of the connection being accepted
  std::uint16_t port = 0;
};

Server::Server(std::filesystem::path root, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::make_shared<HandlerSettings>(HandlerSettings{
                                       std::move(root), options.head_timeout, options.max_head_bytes, 0,
                                       options.cross_origin_isolation, std::move(options.page_gate),
                                       options.page_gate_bound, std::move(options.game_query)}),
                                   options.max_connections)) {
  impl_->decided_isolation = std::move(options.decided_isolation);
}

Server::~Server() = default;

std::error_code Server::listen(std::uint16_t port) {
  if (impl_->acceptor.is_open()) return asio::error::already_open;
  if (const std::error_code ec = open_listener(impl_->acceptor, port, kReuseServedPort)) return ec;
  asio::error_code ec;
  const tcp::endpoint endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) {
    impl_->acceptor.close(ec);
    return ec;
  }
  impl_->local = endpoint;
  impl_->port = endpoint.port();
  impl_->settings->port = impl_->port;
  impl_->accept();
  return {};
}

std::uint16_t Server::port() const {
  return impl_->port;
}

void Server::run() {
  // A handler that throws (only allocation can) takes its own connection with
  // it; serving goes on. run() returns normally once stopped or out of work.
  for (;;) {
    try {
      impl_->context.run();
      return;
    } catch (...) {
    }
  }
}

void Server::stop() {
  impl_->context.stop();
}

}  // namespace vtl::server
