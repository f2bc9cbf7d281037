/*
 * Serves a folder from a background thread and tries to keep one port across runs, because the
 * port is part of a page's origin and browsers keep stored data per origin. The port read from the
 * file is tried first, then port 0. The thread starts only once listening has succeeded, and the
 * file is rewritten only when the port has changed.
 */
#include "launcher/served_port.h"

#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "content_server/server.h"

namespace vtl {

std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    char text[16] = {};
    in.read(text, sizeof text);
    std::string_view digits(text, static_cast<std::size_t>(in.gcount()));
    // Newline first, then carriage return, so "8080\r\n" also comes down to "8080".
    if (digits.ends_with('\n')) digits.remove_suffix(1);
    if (digits.ends_with('\r')) digits.remove_suffix(1);
    // Five digits at most keep the value under 100000, so it cannot overflow; refusing a leading
    // zero also rules out port 0.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
    std::uint32_t port = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  } catch (...) {
    return std::nullopt;
  }
}

bool write_port_file(const std::filesystem::path& file, std::uint16_t port) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // A name of its own, so that two copies starting together never write
    // into the same temporary file.
    std::filesystem::path temporary = file;
    temporary += "." + std::to_string(std::random_device()()) + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << port << '\n';
      // Closing flushes the buffer, so a full disk shows in the check below, before the old file
      // is replaced.
      out.close();
      if (!out) {
        std::filesystem::remove(temporary, ec);
        return false;
      }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
      std::filesystem::remove(temporary, ec);
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::error_code listen_on_remembered_port(server::Server& server, const std::filesystem::path& port_file) {
  const std::optional<std::uint16_t> remembered = read_port_file(port_file);
  std::error_code ec =
      remembered ? server.listen(*remembered) : std::make_error_code(std::errc::invalid_argument);
  if (ec) ec = server.listen(0);
  if (ec) return ec;
  // An empty optional equals no port, so a first run writes the file; a failed write does not stop
  // the server.
  if (server.port() != remembered) write_port_file(port_file, server.port());
  return {};
}

std::uint16_t serve_content(const std::filesystem::path& root, const std::filesystem::path& port_file) {
  // Never destroyed: its thread serves until the process ends.
  server::Server* const server = new server::Server(
      root, server::ServerOptions{.cross_origin_isolation = server::cross_origin_isolation_setting()});
  if (const std::error_code ec = listen_on_remembered_port(*server, port_file)) {
    // No thread uses the server yet, so it can still be deleted here.
    delete server;
    throw std::system_error(ec, "content server");
  }
  std::thread([server] { server->run(); }).detach();
  return server->port();
}

}  // namespace vtl
