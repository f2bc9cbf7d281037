#pragma once
// QuietHandler: serves the one request of one accepted connection from the
// content directory, and the pieces it is made of (request head, path mapping,
// responses). Nothing here writes to any stream or log.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

namespace vtl::server {

// What every connection of one server shares; owned jointly by the server and
// its live handlers.
struct HandlerSettings {
  std::filesystem::path root;
  std::chrono::milliseconds head_timeout;
  std::size_t max_head_bytes;
};

// The request line of a request head.
struct RequestLine {
  std::string_view method;
  std::string_view target;
};

// Length of the request head at the start of `data`, through the blank line
// that ends it ("\r\n\r\n", or "\n\n" from lenient clients); 0 while the head
// is not complete yet.
std::size_t find_head_end(std::string_view data);

// Splits "METHOD SP target SP HTTP/x.y" off the head; nullopt if malformed.
std::optional<RequestLine> parse_request_line(std::string_view head);

// Maps a request target onto a path under `root`. The query and the fragment
// are dropped, the rest is percent-decoded and normalised so that it never
// leaves `root`. nullopt when the target cannot name a file: a bad escape, a
// NUL, bytes that are not UTF-8, or a path ending in "/" (a folder).
std::optional<std::filesystem::path> map_path(const std::filesystem::path& root, std::string_view target);

// Content type by extension, case-insensitive; "application/octet-stream"
// for anything unknown.
std::string_view mime_type(const std::filesystem::path& file);

// An HTTP/1.0 response head that announces the end of the connection.
std::string response_head(int status, std::string_view content_type, std::uint64_t content_length);

// One instance per accepted connection, alive while an operation of its own
// is pending. All of it runs on the server thread; no handler lets an
// exception out, and every failure just ends the connection.
class QuietHandler : public std::enable_shared_from_this<QuietHandler> {
 public:
  QuietHandler(asio::ip::tcp::socket socket, std::shared_ptr<const HandlerSettings> settings);

  // Starts reading the request head, under the head time limit.
  void start();

 private:
  void read_head();
  void on_head_read(std::size_t bytes);
  void serve(std::string_view head);
  void send_error(int status, bool drain);
  void send_file(const std::filesystem::path& file);
  void write_then_close(bool drain);
  void close(bool drain);
  void drain_next();

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<const HandlerSettings> settings_;
  std::unique_ptr<char[]> head_;
  std::size_t head_used_ = 0;
  std::size_t head_end_ = 0;
  bool head_done_ = false;
  bool head_only_ = false;
  std::string response_head_;
  std::array<char, 4096> drain_buffer_{};
  std::size_t drained_ = 0;
};

}  // namespace vtl::server
