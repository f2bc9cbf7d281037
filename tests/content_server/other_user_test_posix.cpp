// The server's port is seen by every user of the machine (ss -ltn), and stays
// the same from start to start: only the player's own programs are answered.
// As root the test makes a second account and asks as that account would,
// with the shell's own /dev/tcp, and as the player; elsewhere it is skipped.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <asio.hpp>

#include "content_server/server.h"
#include "test_client.h"
#include "tests/support/second_account.h"

namespace vtl::server {
namespace {

using namespace std::chrono_literals;

const std::string kPage = "<!doctype html><title>the game</title>\n";

class ContentServerUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second account and running as it needs root";
    if (!vtl::test::have_second_account()) GTEST_SKIP() << "no second account could be made (useradd)";
    test::write_file(temp_.path() / "game.html", kPage);
  }

  test::TempFolder temp_;
};

TEST_F(ContentServerUsers, AnotherUsersRequestGetsNothingWhileThePlayersGetsThePage) {
  test::RunningServer server(temp_.path());
  ASSERT_TRUE(server.listening());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string theirs = vtl::test::ask_for_page(true, std::to_string(server.port()));
    // Closed at once (cat ends, not timeout's 124), with not a byte sent.
    EXPECT_TRUE(theirs.starts_with("[ended ")) << theirs;
    EXPECT_NE(theirs, "[ended 124]\n");
    const std::string ours = vtl::test::ask_for_page(false, std::to_string(server.port()));
    EXPECT_TRUE(ours.starts_with("HTTP/1.0 200 OK\r\n")) << ours;
    EXPECT_NE(ours.find("\r\n\r\n" + kPage + "[ended 0]"), std::string::npos) << ours;
  }
}

// A program of the player's own on a dual-stack socket reaches 127.0.0.1 by
// its IPv4-mapped address, and is the player's too.
TEST_F(ContentServerUsers, ThePlayersDualStackSocketIsAnswered) {
  test::RunningServer server(temp_.path());
  ASSERT_TRUE(server.listening());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.open(asio::ip::tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6 sockets here";
  socket.set_option(asio::ip::v6_only(false), ec);
  socket.connect(
      {asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback()), server.port()}, ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::write(socket, asio::buffer(std::string_view("GET /game.html HTTP/1.0\r\n\r\n")));
  std::string received;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);
  const auto response = test::parse_response(received);
  ASSERT_TRUE(response) << received;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, kPage);
}

}  // namespace
}  // namespace vtl::server
