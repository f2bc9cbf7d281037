// Where the system offers no zero-copy path: the file is read in chunks into
// memory and written.

#include <fstream>
#include <memory>
#include <utility>

#include "content_server/send_file.h"

namespace vtl::server {

std::optional<PlainFile> plain_file(const std::filesystem::path& file) {
  // file_size fails for anything but a plain file.
  std::error_code ec;
  PlainFile plain{std::filesystem::file_size(file, ec), std::nullopt};
  if (ec) return std::nullopt;
  const std::filesystem::file_time_type modified = std::filesystem::last_write_time(file, ec);
  if (!ec) plain.modified = modified;
  return plain;
}

void async_send_file(asio::ip::tcp::socket& socket, std::string head, const std::filesystem::path& file,
                     std::uint64_t offset, std::uint64_t size, SendDone done) {
  auto in = std::make_shared<std::ifstream>();
  in->rdbuf()->pubsetbuf(nullptr, 0);
  in->open(file, std::ios::binary);
  if (*in) in->seekg(static_cast<std::streamoff>(offset));
  if (!*in) {
    done(SendResult::not_opened);
    return;
  }
  auto read = [in](char* into, std::size_t bytes) {
    in->read(into, static_cast<std::streamsize>(bytes));
    return static_cast<std::size_t>(in->gcount()) == bytes;
  };
  async_copy_file(socket, std::move(head), size, std::move(read), std::move(done));
}

}  // namespace vtl::server
