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

namespace vtl::server {
namespace {

using namespace std::chrono_literals;

constexpr char kOtherUser[] = "vtltest";
const std::string kPage = "<!doctype html><title>the game</title>\n";

// What a command wrote to its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Makes the second account when it is not there yet (other suites may make
// it at the same time: useradd then fails, and the account is there).
bool have_other_user() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::getpwnam(kOtherUser) != nullptr) return true;
    output_of(std::string("useradd -M ") + kOtherUser + " 2>&1");
    if (::getpwnam(kOtherUser) != nullptr) return true;
    std::this_thread::sleep_for(200ms);  // another useradd holds the account files' lock
  }
  return false;
}

class ContentServerUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second account and running as it needs root";
    if (!have_other_user()) GTEST_SKIP() << "no second account could be made (useradd)";
    test::write_file(temp_.path() / "game.html", kPage);
  }

  // A request for the page on a connection of the shell's, run as `user`
  // (empty: as the test itself); what came back, then "[ended <status>]".
  std::string ask_as(const std::string& user, std::uint16_t port) const {
    const std::string as =
        user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
    return output_of("cd / && timeout 20 " + as + "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                     std::to_string(port) +
                     " && printf \"GET /game.html HTTP/1.0\\r\\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\\r\\n\\r\\n\" >&3 && cat <&3' 2>/dev/null; echo \"[ended $?]\"");
  }

  test::TempFolder temp_;
};

TEST_F(ContentServerUsers, AnotherUsersRequestGetsNothingWhileThePlayersGetsThePage) {
  test::RunningServer server(temp_.path());
  ASSERT_TRUE(server.listening());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string theirs = ask_as(kOtherUser, server.port());
    // Closed at once (cat ends, not timeout's 124), with not a byte sent.
    EXPECT_TRUE(theirs.starts_with("[ended ")) << theirs;
    EXPECT_NE(theirs, "[ended 124]\n");
    const std::string ours = ask_as("", server.port());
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
