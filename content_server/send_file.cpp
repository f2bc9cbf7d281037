/*
 * Streams a response head and a body of known length, one chunk at a time. Each round fills the
 * buffer, starts one write and lets its completion begin the next, so the buffer is never refilled
 * while a write still uses it. The round that ends the transfer reports the result through the
 * callback.
 */
#include "content_server/send_file.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace vtl::server {
namespace {

// Large files go out in pieces of this size; a file is never held whole.
constexpr std::size_t kChunkBytes = 64 * 1024;

// Owned only by the pending write's handler, which keeps the buffers alive until the write
// completes.
struct Copy : std::enable_shared_from_this<Copy> {
  Copy(asio::ip::tcp::socket& s, std::string h, std::uint64_t size, ReadExactly r, SendDone d)
      : socket(s), head(std::move(h)), left(size), read(std::move(r)), done(std::move(d)) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes)));
  }

  void next() {
    // 150000 bytes go out as 65536, 65536 and 18928; size 0 still makes one round, which sends the
    // head alone.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    // A failure in the first round ends the copy before even the head is written.
    if (!read(chunk.data(), want)) {
      done(SendResult::cut_short);
      return;
    }
    left -= want;
    // The head goes out with the first chunk and is dropped once written.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(chunk.data(), want)};
    asio::async_write(socket, buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
      self->head.clear();
      // Tested before `left`, which already reads 0 while the last chunk is being written.
      if (ec) {
        self->done(SendResult::broken);
      } else if (self->left == 0) {
        self->done(SendResult::sent);
      } else {
        self->next();
      }
    });
  }

  asio::ip::tcp::socket& socket;
  std::string head;
  std::uint64_t left;
  ReadExactly read;
  SendDone done;
  std::vector<char> chunk;
};

}  // namespace

void async_copy_file(asio::ip::tcp::socket& socket, std::string head, std::uint64_t size, ReadExactly read,
                     SendDone done) {
  std::make_shared<Copy>(socket, std::move(head), size, std::move(read), std::move(done))->next();
}

}  // namespace vtl::server
