#pragma once
// Helpers shared by the content server tests: a raw HTTP client over a fresh
// connection, a response parser, and a temporary folder served on its own
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "content_server/server.h"

namespace vtl::server::test {

struct Response {
  std::string status_line;
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_case_name) const {
    const auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `request` on a new connection and reads until the server closes it.
// nullopt if the connection fails or is not closed within `limit`.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Splits a raw response; nullopt if it has no complete head.
std::optional<Response> parse_response(std::string_view raw);

// Deterministic bytes of every value, for files whose content must arrive intact.
std::string pattern_bytes(std::size_t size, std::uint32_t seed);

void write_file(const std::filesystem::path& file, std::string_view bytes);

// A fresh temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A Server on `root`, listening on a system-chosen port and running on its
// own thread until destroyed.
class RunningServer {
 public:
  explicit RunningServer(const std::filesystem::path& root, ServerOptions options = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

 private:
  Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vtl::server::test
