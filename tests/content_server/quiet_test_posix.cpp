// The server writes nothing to standard output or error, for any request or
// failure: both descriptors are pointed at a file while it works.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <asio.hpp>

#include "content_server/server.h"
#include "test_client.h"

namespace vtl::server {
namespace {

using namespace std::chrono_literals;

// Points descriptors 1 and 2 at a file until text() is called.
class OutputCapture {
 public:
  explicit OutputCapture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(nullptr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~OutputCapture() { restore(); }

  std::string text() {
    restore();
    std::ifstream in(file_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void restore() {
    if (saved_out_ < 0) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

  std::filesystem::path file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

TEST(ContentServerOutput, NothingIsWrittenForAnyRequestOrFailure) {
  test::TempFolder temp;
  const std::filesystem::path root = temp.path() / "site";
  test::write_file(root / "game.html", "<p>hi</p>");
  test::write_file(root / "big.bin", test::pattern_bytes(8 * 1024 * 1024, 3));
  OutputCapture capture(temp.path() / "output.txt");

  // The port taken before run_server binds it.
  {
    const std::uint16_t port = get_free_port();
    asio::io_context io;
    asio::ip::tcp::acceptor thief(io);
    thief.open(asio::ip::tcp::v4());
    thief.bind({asio::ip::address_v4::loopback(), port});
    thief.listen();
    run_server(port, root);
  }

  // run_server as the launcher runs it: on a thread of its own that is never
  // stopped, not waited for before the first request.
  const std::uint16_t port = get_free_port();
  std::thread([port, root] { run_server(port, root); }).detach();
  std::optional<std::string> page;
  for (int i = 0; i < 100 && !page; ++i) {
    page = test::exchange(port, "GET /game.html?max=3 HTTP/1.0\r\n\r\n");
    if (!page) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(page);
  const auto response = test::parse_response(*page);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "<p>hi</p>");

  const std::string requests[] = {
      "GET /missing HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET /%00 HTTP/1.0\r\n\r\n",
      "GET /../x HTTP/1.0\r\n\r\n",
      "DELETE /game.html HTTP/1.0\r\n\r\n",
      "nonsense\r\n\r\n",
      "GET / HTTP/1.0\r\nX: " + std::string(40000, 'x') + "\r\n\r\n",
  };
  for (const auto& request : requests) EXPECT_TRUE(test::exchange(port, request));
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(std::string_view("GET /big.bin HTTP/1.0\r\n\r\n")));
    std::vector<char> some(4096);
    asio::read(socket, asio::buffer(some));
  }
  {
    test::RunningServer server(root, ServerOptions{.head_timeout = 100ms});
    EXPECT_TRUE(test::exchange(server.port(), "GET /game"));
  }
  EXPECT_TRUE(test::exchange(port, "GET /game.html HTTP/1.0\r\n\r\n"));

  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace vtl::server
