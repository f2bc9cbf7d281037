#include "program/served_port.h"

#include <future>
#include <string>
#include <thread>

#include "content_server/isolation.h"
#include "content_server/server.h"
#include "save_store/small_file.h"

namespace vtl {
namespace {

// Ports asked of the system before giving up on one of at least kLowestPort.
constexpr int kFreshPortTries = 8;

// Whole decimal text, a line end allowed after it, no leading zero: the form
// that write_decimal_file gives. nullopt for anything else, and for the
// files that read_small_regular_file refuses.
std::optional<std::uint32_t> read_decimal_file(const std::filesystem::path& file) {
  const std::optional<std::string> text = store::read_small_regular_file(file, 16);
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (digits.ends_with('\r')) digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 5 || (digits.front() == '0' && digits.size() > 1))
    return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

bool write_decimal_file(const std::filesystem::path& file, std::uint32_t value) {
  return store::write_small_file(file, std::to_string(value) + '\n');
}

std::filesystem::path misses_file(const std::filesystem::path& port_file) {
  std::filesystem::path file = port_file;
  file += PORT_MISSES_SUFFIX;
  return file;
}

void forget_misses(const std::filesystem::path& port_file) {
  std::error_code ignored;
  std::filesystem::remove(misses_file(port_file), ignored);
}

// A port that the system picks, of at least kLowestPort.
std::error_code listen_on_fresh_port(server::Server& server) {
  std::error_code ec = std::make_error_code(std::errc::address_not_available);
  for (int attempt = 0; attempt < kFreshPortTries; ++attempt) {
    std::uint16_t port = 0;
    try {
      port = server::get_free_port();
    } catch (const std::system_error& error) {
      return error.code();
    }
    if (port < kLowestPort) continue;
    // Another program may take it in the moment between: then ask again.
    ec = server.listen(port);
    if (!ec) return {};
  }
  return ec;
}

}  // namespace

std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file) {
  try {
    const std::optional<std::uint32_t> port = read_decimal_file(file);
    if (!port || *port < kLowestPort || *port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
  } catch (...) {
    return std::nullopt;
  }
}

bool write_port_file(const std::filesystem::path& file, std::uint16_t port) {
  return port >= kLowestPort && write_decimal_file(file, port);
}

std::error_code listen_on_remembered_port(server::Server& server, const std::filesystem::path& port_file,
                                          bool owner) {
  const std::optional<std::uint16_t> remembered = read_port_file(port_file);
  if (remembered && !server.listen(*remembered)) {
    if (owner) forget_misses(port_file);
    return {};
  }
  if (const std::error_code ec = listen_on_fresh_port(server)) return ec;
  if (!owner) return {};
  try {
    if (remembered) {
      // Taken: by another program for a while, or for good. Only a second
      // start in a row that finds it taken moves the origin.
      const int misses = static_cast<int>(read_decimal_file(misses_file(port_file)).value_or(0)) + 1;
      if (misses < kMissesBeforeMove) {
        write_decimal_file(misses_file(port_file), static_cast<std::uint32_t>(misses));
        return {};
      }
    }
    if (write_port_file(port_file, server.port())) forget_misses(port_file);
  } catch (...) {
  }
  return {};
}

ServedContent serve_content(const std::filesystem::path& root, const std::filesystem::path& port_file,
                            bool owner, std::shared_ptr<const server::PageGate> page_gate,
                            std::string game_query) {
  // Unless the game or the player says which, the game's files decide,
  // while the engine starts: the server waits for the answer only at its
  // first connection.
  std::shared_future<bool> isolated;
  const server::IsolationSetting setting = server::isolation_setting();
  if (setting == server::IsolationSetting::automatic) {
    isolated = std::async(std::launch::async, server::game_needs_isolation, root).share();
  } else {
    std::promise<bool> said;
    said.set_value(setting == server::IsolationSetting::on);
    isolated = said.get_future().share();
  }
  // Never destroyed: its thread serves until the process ends.
  server::Server* const server =
      new server::Server(root, server::ServerOptions{.decided_isolation = isolated,
                                                     .page_gate = std::move(page_gate),
                                                     .game_query = std::move(game_query)});
  if (const std::error_code ec = listen_on_remembered_port(*server, port_file, owner)) {
    delete server;
    throw std::system_error(ec, "content server");
  }
  std::thread([server] { server->run(); }).detach();
  return ServedContent{server->port(), isolated};
}

}  // namespace vtl
