/*
 * Talks to a content server as a plain client and sets up the files it serves. exchange returns
 * the raw bytes of one connection, and parse_response turns such bytes into status, headers and
 * body. RunningServer listens in its constructor before its thread starts, so the port is known as
 * soon as construction ends; its destructor stops the server first, because the join waits for run
 * to return.
 */
#include "test_client.h"

#include <fstream>
#include <random>

#include <asio.hpp>

namespace vtl::server::test {

using asio::ip::tcp;

std::optional<std::string> exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  std::string received;
  bool closed = false;
  socket.async_connect({asio::ip::address_v4::loopback(), port}, [&](const asio::error_code& ec) {
    if (ec) return;
    asio::async_write(socket, asio::buffer(request), [&](const asio::error_code& ec, std::size_t) {
      if (ec) return;
      // With no completion condition the read goes on until an error, so end of file is the normal
      // finish. A reset leaves closed false, and the partial bytes are not returned.
      asio::async_read(socket, asio::dynamic_buffer(received),
                       [&](const asio::error_code& ec, std::size_t) { closed = ec == asio::error::eof; });
    });
  });
  io.run_for(limit);
  if (!closed) return std::nullopt;
  return received;
}

std::optional<Response> parse_response(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Response r;
  // Keeping two bytes past the match leaves a line end on the last header too, so each find in the
  // loop below succeeds.
  std::string_view head = raw.substr(0, end + 2);
  r.body = std::string(raw.substr(end + 4));
  std::size_t eol = head.find("\r\n");
  r.status_line = std::string(head.substr(0, eol));
  // "HTTP/1.1 200" is 12 characters long, with the code at offset 9.
  if (r.status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(r.status_line.substr(9, 3));
  for (head.remove_prefix(eol + 2); !head.empty(); head.remove_prefix(eol + 2)) {
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated header name overwrites the earlier value.
    r.headers[name] = std::string(value);
  }
  return r;
}

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) {
    // Unsigned arithmetic wraps modulo 2^32. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempFolder::TempFolder() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("vtl-content-server-" + std::to_string(random()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunningServer::RunningServer(const std::filesystem::path& root, ServerOptions options)
    : server_(root, options) {
  // On failure port_ stays 0, which listening() reports, and no thread exists to join.
  if (server_.listen(0)) return;
  port_ = server_.port();
  thread_ = std::thread([this] { server_.run(); });
}

RunningServer::~RunningServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vtl::server::test
