#pragma once
// The loopback content server: serves one folder over HTTP/1.0 on 127.0.0.1.

#include <cstdint>
#include <filesystem>

namespace vtl::server {

// Asks the system for a free port on 127.0.0.1 (bind to port 0, read, close).
// Failures are not caught here: throws std::system_error.
std::uint16_t get_free_port();

// Serves `root` on 127.0.0.1:`port` on the calling thread until the process
// ends. Any failure (bind, listen, the serving loop) ends it silently. Never
// throws, never logs.
void run_server(std::uint16_t port, const std::filesystem::path& root);

}  // namespace vtl::server
