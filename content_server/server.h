#pragma once
// The loopback content server: serves one folder over HTTP/1.0 on 127.0.0.1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "content_server/page_gate.h"

namespace vtl::server {

// Asks the system for a free port on 127.0.0.1 (bind to port 0, read, close).
// Failures are not caught here: throws std::system_error.
std::uint16_t get_free_port();

// Serves `root` on 127.0.0.1:`port` on the calling thread until the process
// ends. Any failure (bind, listen, the serving loop) ends it silently. Never
// throws, never logs.
void run_server(std::uint16_t port, const std::filesystem::path& root);

struct ServerOptions {
  // A connection that has not sent its whole request head by then is closed.
  std::chrono::milliseconds head_timeout{10'000};
  // A longer request head is refused with 431.
  std::size_t max_head_bytes = 16 * 1024;
  // Connections open at once. Past it, the one that has waited longest for
  // its request head is closed for the newcomer, so that no number of idle
  // local connections can take every file handle of the process.
  std::size_t max_connections = 128;
  // Every response carries Cross-Origin-Opener-Policy: same-origin,
  // Cross-Origin-Embedder-Policy: require-corp and Cross-Origin-Resource-
  // Policy: same-origin, so that the page is cross-origin isolated and may use
  // SharedArrayBuffer (threaded WebAssembly). Then the page cannot load
  // resources of other origins that do not allow it (CORS or CORP).
  bool cross_origin_isolation = true;
  // When given, its value takes the place of cross_origin_isolation, waited
  // for at the first connection: a decision that runs meanwhile.
  std::shared_future<bool> decided_isolation{};
  // While shut, answers to page loads wait for it, at most page_gate_bound.
  std::shared_ptr<const PageGate> page_gate{};
  std::chrono::milliseconds page_gate_bound{3000};
  // The query the game's page is opened with ("?max=7"): the link back to the
  // game from a missing page keeps it.
  std::string game_query = {};
};

// The server behind run_server: every connection is served concurrently on the
// one thread that calls run(), one request per connection. Only programs of
// the user that the server runs as are answered: a connection from any other
// user's program is closed as it is accepted, before a byte of it is read,
// with nothing sent.
class Server {
 public:
  explicit Server(std::filesystem::path root, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0 lets the system pick) and listens with a
  // backlog of 5. Where the system allows it without letting a second
  // listener share the port (POSIX), it asks for address reuse, so that a
  // port served a moment ago can be had again while its closed connections
  // linger. Call once, before run(); a failed call may be followed by another.
  std::error_code listen(std::uint16_t port);

  // The bound port; 0 before a successful listen().
  std::uint16_t port() const;

  // Serves on the calling thread until stop(); returns at once when not
  // listening or already stopped. Never throws.
  void run();

  // Safe from any thread, also before run(): makes run() return soon. Open
  // connections are dropped when the server is destroyed.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtl::server
