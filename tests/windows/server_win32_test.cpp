// The content server on Windows, from a folder whose name does not fit any
// ANSI code page (a player's user name, say): the page and a file with such a
// name arrive, over real sockets on 127.0.0.1. And the questions behind the
// server's answering only the player's programs: the TCP table's owner of a
// connection, and a process's user.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <asio.hpp>

#include "content_server/peer_user_win32.h"
#include "tests/content_server/test_client.h"

namespace vtl::server {
namespace {

TEST(ContentServerWin32, ServesFromAWideFolder) {
  test::TempFolder temp;
  const std::filesystem::path root = temp.path() / L"J\u00e9r\u00f4me \u4fdd\u5b58 \U0001F3AE";
  test::write_file(root / L"game.html", "<!doctype html>page");
  test::write_file(root / L"\u00e9t\u00e9.txt", "summer");
  test::RunningServer server(root);
  ASSERT_TRUE(server.listening());

  struct Case {
    const char* target;
    std::string body;
  };
  const Case cases[] = {
      {"/game.html?max=3", "<!doctype html>page"},
      {"/%C3%A9t%C3%A9.txt", "summer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto raw = test::exchange(server.port(), std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(raw);
    const auto response = test::parse_response(*raw);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.body);
  }
}

// The owner of a connection from a socket of this process's own. (Wine
// names the owner of a socket only once its process has sent on it itself,
// as a blocking send does.)
TEST(PeerUsersWin32, TheTcpTableNamesTheProcessOfAConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(client, INVALID_SOCKET);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(acceptor.local_endpoint().port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  asio::ip::tcp::socket accepted = acceptor.accept();
  const asio::ip::tcp::endpoint from = accepted.remote_endpoint();
  const asio::ip::tcp::endpoint to = accepted.local_endpoint();
  EXPECT_EQ(win32::tcp_owner(from, to), ::GetCurrentProcessId());
  // The ends swapped, or another port: no such connection.
  EXPECT_EQ(win32::tcp_owner(from, from), 0u);
  EXPECT_EQ(win32::tcp_owner({from.address(), static_cast<unsigned short>(from.port() ^ 1)}, to), 0u);
  ::closesocket(client);
}

TEST(PeerUsersWin32, AProcessOfThisUserRunsAsThisUser) {
  EXPECT_TRUE(win32::runs_as_this_user(::GetCurrentProcessId()));
  // Another process of this user: this test's program, started suspended.
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self, n) + L"\" --gtest_list_tests";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &startup, &process));
  EXPECT_TRUE(win32::runs_as_this_user(process.dwProcessId));
  ::TerminateProcess(process.hProcess, 0);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_FALSE(win32::runs_as_this_user(0));  // no process
}

}  // namespace
}  // namespace vtl::server
