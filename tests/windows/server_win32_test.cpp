// The content server on Windows, from a folder whose name does not fit any
// ANSI code page (a player's user name, say): the page and a file with such a
// name arrive, over real sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace vtl::server
