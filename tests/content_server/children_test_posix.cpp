// The server's sockets and the process's children: a program started while
// the server listens (the web engine starts its helpers so) must not keep the
// port once the server has gone.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content_server/server.h"
#include "test_client.h"

extern char** environ;

namespace vtl::server {
namespace {

TEST(ContentServerChildren, AChildStartedMeanwhileDoesNotKeepThePort) {
  test::TempFolder temp;
  test::write_file(temp.path() / "game.html", "page");
  std::uint16_t port = 0;
  pid_t child = -1;
  {
    test::RunningServer server(temp.path());
    ASSERT_TRUE(server.listening());
    port = server.port();
    // A connection is open too while the child starts.
    ASSERT_TRUE(test::exchange(port, "GET /game.html HTTP/1.0\r\n\r\n"));
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  }
  // The child holds no socket at all (listening again on the port would tell
  // the same, but another program may take a free port at any moment).
  std::vector<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) sockets.push_back(entry.path().filename().string() + " " + target);
  }
  EXPECT_EQ(sockets, std::vector<std::string>{}) << "the child keeps sockets of port " << port;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vtl::server
