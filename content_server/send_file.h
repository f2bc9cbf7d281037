#pragma once
// Sending a response head and a file's bytes on a connection: one function,
// built per platform (zero-copy where the system offers it), and the portable
// loop of reads and writes that every platform can fall back to. Internal to
// the content server; everything runs on the socket's executor.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio.hpp>

namespace vtl::server {

// What a response says of a plain file (links followed): its size and, when
// the system tells it, its modification time.
struct PlainFile {
  std::uint64_t size = 0;
  std::optional<std::filesystem::file_time_type> modified;
};

// nullopt for anything that is not a plain file (a folder; a FIFO would
// block the server thread) or cannot be looked at. One look at the file
// where the system gives both at once (Linux), two elsewhere.
std::optional<PlainFile> plain_file(const std::filesystem::path& file);

enum class SendResult {
  sent,        // the head and every byte of the file
  cut_short,   // the file ended early or could not be read: a short body
  broken,      // the connection failed
  not_opened,  // the file could not be opened; nothing was written
};

using SendDone = std::function<void(SendResult)>;

// Writes `head` and then `size` (maybe 0) bytes of `file` from byte `offset` on to `socket`,
// then calls `done` once, perhaps before this returns (always so for
// not_opened); whoever owns `socket` keeps it alive until then. Never throws
// but for allocation; leaves closing the socket to `done`.
void async_send_file(asio::ip::tcp::socket& socket, std::string head, const std::filesystem::path& file,
                     std::uint64_t offset, std::uint64_t size, SendDone done);

// Reads exactly `bytes` of the file's next bytes into `into`; false if it
// could not.
using ReadExactly = std::function<bool(char* into, std::size_t bytes)>;

// The portable body loop: `head` (may be empty), then `size` bytes from
// `read`, in chunks of at most 64 KiB written with asio.
void async_copy_file(asio::ip::tcp::socket& socket, std::string head, std::uint64_t size, ReadExactly read,
                     SendDone done);

}  // namespace vtl::server
