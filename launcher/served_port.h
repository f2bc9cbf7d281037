#pragma once
// The page's origin from one run to the next. The engine keeps the page's
// storage (localStorage, IndexedDB, cookies, caches) per origin, and the
// origin holds the port: the launcher remembers the port it served on in a
// small file in the profile folder and asks for it again at the next start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace vtl {

namespace server {
class Server;
}

// The file in the profile folder that holds the port of the last run.
inline constexpr std::string_view PORT_FILE_NAME = "server_port";

// The port in `file`: its decimal text, a line end allowed after it. nullopt
// when the file is missing or unreadable, torn, or holds anything else.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

// Writes `port` to `file` through a temporary file beside it that then
// replaces it in one step, so a reader never sees half of it. Creates the
// folder when missing. false on any failure.
bool write_port_file(const std::filesystem::path& file, std::uint16_t port);

// Makes `server` listen on the port in `port_file` when it can have it (a
// program holds it, or a second copy of the launcher serves on it: then not),
// otherwise on a port that the system picks, and remembers the port it got
// there. Failing to remember is dropped. The error of the last listen when no
// port at all can be had.
std::error_code listen_on_remembered_port(server::Server& server, const std::filesystem::path& port_file);

// The content server for the rest of the process: listens as above on the
// calling thread, then serves `root` on a thread of its own. Returns the port.
// Throws (std::system_error) when no port can be had or no thread started.
std::uint16_t serve_content(const std::filesystem::path& root, const std::filesystem::path& port_file);

}  // namespace vtl
