#pragma once
// The page's origin from one run to the next. The engine keeps the page's
// storage (localStorage, IndexedDB, cookies, caches) per origin, and the
// origin holds the port: the launcher remembers a port in a small file in the
// profile folder and asks for it again at every start.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vtl {

namespace server {
class Server;
class PageGate;
}  // namespace server

// The file in the profile folder that holds the remembered port, as decimal
// text and a line end, a form that every release reads.
inline constexpr std::string_view PORT_FILE_NAME = "server_port";
// Beside it: how many starts in a row have found the remembered port taken
// (a missing file counts none).
inline constexpr std::string_view PORT_MISSES_SUFFIX = ".misses";
// Ports below this are never remembered or asked for: they need privileges,
// and for the web's own port the engine leaves the port out of the Host
// header, which the server then refuses.
inline constexpr std::uint16_t kLowestPort = 1024;
// Starts in a row that must find the remembered port taken before another one
// takes its place: a port that another program holds for one start moves the
// page's origin (and its storage) for that run only.
inline constexpr int kMissesBeforeMove = 2;

// The port in `file`: its decimal text, a line end allowed after it, at least
// kLowestPort. nullopt when the file is missing, unreadable, not a regular
// file (a named pipe, a device, a folder: never waited on), torn, or holds
// anything else.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

// Writes `port` to `file` through a temporary file beside it that then
// replaces it in one step, so a reader never sees half of it. Creates the
// folder when missing. false on any failure, and for a port below kLowestPort.
bool write_port_file(const std::filesystem::path& file, std::uint16_t port);

// Makes `server` listen on the port in `port_file` when it can have it
// (another program may hold it), otherwise on a free port of at least kLowestPort. Only the `owner` of the
// profile folder changes what is remembered: the port it got when none was
// remembered, and a new one when the remembered port was taken in
// kMissesBeforeMove starts in a row. Failing to remember is dropped. The
// error of the last listen when no port at all can be had.
std::error_code listen_on_remembered_port(server::Server& server, const std::filesystem::path& port_file,
                                          bool owner);

// The content server for the rest of the process: listens as above on the
// calling thread, then serves `root` on a thread of its own, its answers to
// page loads held while `page_gate` is shut; `game_query` is the query
// game.html is opened with ("?max=7"), which the link back from a missing
// page keeps. Throws (std::system_error) when
// no port can be had or no thread started.
struct ServedContent {
  std::uint16_t port = 0;
  // Whether the page goes out cross-origin isolated: as the build or the
  // environment says, or else as the game's files show, found out meanwhile.
  std::shared_future<bool> isolated;
};
ServedContent serve_content(const std::filesystem::path& root, const std::filesystem::path& port_file,
                            bool owner, std::shared_ptr<const server::PageGate> page_gate = {},
                            std::string game_query = {});

}  // namespace vtl
