// The remembered port: its file, and the listen that prefers it, over real
// sockets on 127.0.0.1.

#include "program/served_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <vector>

#include <asio.hpp>

#include "content_server/server.h"
#include "tests/support/child_process.h"

namespace vtl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PortFile, ReadsOnlyAWholePortNumberOfAtLeast1024) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"plain", "8123", 8123},
      {"with a line end", "8123\n", 8123},
      {"with a Windows line end", "8123\r\n", 8123},
      {"highest", "65535", 65535},
      {"lowest", "1024", 1024},
      // The engine sends no port in the Host header of a well-known one.
      {"below 1024", "1023", std::nullopt},
      {"the web's port", "80\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"zero", "0", std::nullopt},
      {"too large", "65536", std::nullopt},
      {"far too large", "81230000000000000000", std::nullopt},
      {"leading zero", "08123", std::nullopt},
      {"sign", "+8123", std::nullopt},
      {"space", " 8123", std::nullopt},
      {"two lines", "8123\n8124\n", std::nullopt},
      {"garbage", "\x01\xff\xfe", std::nullopt},
      {"text", "port=8123", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "server_port";
    if (c.text) test::write_file(file, *c.text);
    EXPECT_EQ(read_port_file(file), c.port);
  }
}

// A named pipe would hold a plain open until a writer comes: the launcher
// would never show its window.
TEST(PortFile, WhatIsNotARegularFileHoldsNoPortAndNeverWaits) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a named pipe", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"a device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "server_port";
    c.make(file);
    auto read = std::async(std::launch::async, [&] { return read_port_file(file); });
    if (read.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits on the file";
      // Let a reader stuck on the pipe go: a writer comes and goes.
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(read.get(), std::nullopt);
  }
}

TEST(PortFile, WritesInOneStepAndCreatesTheFolder) {
  test::TempDir dir;
  const fs::path file = dir.path() / "profile" / "server_port";
  ASSERT_TRUE(write_port_file(file, 65535));
  EXPECT_EQ(test::read_file(file), "65535\n");
  ASSERT_TRUE(write_port_file(file, 1024));  // shorter: nothing of the old text stays
  EXPECT_EQ(read_port_file(file), 1024);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(write_port_file(file, 1023));  // never remembered
  EXPECT_EQ(read_port_file(file), 1024);

  // A folder where the file belongs: refused, and nothing left behind.
  fs::create_directories(dir.path() / "blocked" / "server_port" / "inside");
  EXPECT_FALSE(write_port_file(dir.path() / "blocked" / "server_port", 8123));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "blocked"), fs::directory_iterator()), 1);
}

// Another socket listens on `port` while it lives.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), port});
    acceptor_.listen();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST(RememberedPort, AFirstStartRemembersItsPortOnlyWhenItOwnsTheProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // in the port file; nullopt: no file
    bool owner;
  };
  const Case cases[] = {
      {"first start", std::nullopt, true},
      {"garbage in the file", "x", true},
      {"a port below 1024", "80\n", true},
      {"a guest's first start", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "profile" / "server_port";
    if (c.text) test::write_file(file, *c.text);
    server::Server server(dir.path());
    ASSERT_FALSE(listen_on_remembered_port(server, file, c.owner));
    EXPECT_GE(server.port(), kLowestPort);
    if (c.owner) {
      EXPECT_EQ(read_port_file(file), server.port());
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// A port that another program holds during one start moves the page's origin,
// and with it the page's storage, for that run only.
TEST(RememberedPort, MovesOnlyWhenTakenInTwoOwnStartsInARow) {
  enum class Port { free, held };
  enum class File { old_port, this_run };  // what the port file holds after the start
  struct Start {
    Port old_port;
    bool owner;
    bool served_on_old_port;
    File file;
  };
  struct Case {
    const char* name;
    std::vector<Start> starts;
  };
  const Case cases[] = {
      {"free", {{Port::free, true, true, File::old_port}, {Port::free, true, true, File::old_port}}},
      {"taken once", {{Port::held, true, false, File::old_port}, {Port::free, true, true, File::old_port}}},
      {"taken twice in a row",
       {{Port::held, true, false, File::old_port}, {Port::held, true, false, File::this_run}}},
      {"taken, free, taken",
       {{Port::held, true, false, File::old_port},
        {Port::free, true, true, File::old_port},
        {Port::held, true, false, File::old_port}}},
      {"a guest's starts never count",
       {{Port::held, false, false, File::old_port},
        {Port::held, false, false, File::old_port},
        {Port::held, true, false, File::old_port}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "profile" / "server_port";
    const std::uint16_t old_port = server::get_free_port();
    ASSERT_TRUE(write_port_file(file, old_port));
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      SCOPED_TRACE("start " + std::to_string(i + 1));
      const Start& start = c.starts[i];
      std::optional<PortHolder> holder;
      if (start.old_port == Port::held) holder.emplace(old_port);
      server::Server server(dir.path());
      ASSERT_FALSE(listen_on_remembered_port(server, file, start.owner));
      EXPECT_EQ(server.port() == old_port, start.served_on_old_port);
      EXPECT_EQ(read_port_file(file), start.file == File::old_port ? old_port : server.port());
    }
  }
}

}  // namespace
}  // namespace vtl
