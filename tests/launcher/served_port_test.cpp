// The remembered port: its file, and the listen that prefers it, over real
// sockets on 127.0.0.1.

#include "launcher/served_port.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "content_server/server.h"
#include "tests/launcher/child_process.h"

namespace vtl {
namespace {

namespace fs = std::filesystem;

// Each row is written to a file as is and read back. An expected nullopt means the reader must
// refuse the text rather than salvage a number from it.
TEST(PortFile, ReadsOnlyAWholePortNumber) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::optional<std::uint16_t> port;
  };
  // The accepted range is 1 to 65535, with at most one line end after the digits. 65536 is one
  // past what uint16_t holds and would wrap to 0 if narrowed unchecked; the twenty-digit row
  // overflows even 64 bits, so it must be refused while parsing.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"plain", "8123", 8123},
      {"with a line end", "8123\n", 8123},
      {"with a Windows line end", "8123\r\n", 8123},
      {"highest", "65535", 65535},
      {"lowest", "1", 1},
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
    // A fresh folder for each row, so the row without a file cannot find one left by another row.
    test::TempDir dir;
    const fs::path file = dir.path() / "server_port";
    if (c.text) test::write_file(file, *c.text);
    EXPECT_EQ(read_port_file(file), c.port);
  }
  test::TempDir dir;
  EXPECT_EQ(read_port_file(dir.path()), std::nullopt);  // a folder
}

TEST(PortFile, WritesInOneStepAndCreatesTheFolder) {
  test::TempDir dir;
  const fs::path file = dir.path() / "profile" / "server_port";
  // The profile folder does not exist yet, so this write has to create it first.
  ASSERT_TRUE(write_port_file(file, 65535));
  EXPECT_EQ(test::read_file(file), "65535\n");
  ASSERT_TRUE(write_port_file(file, 80));  // shorter: nothing of the old text stays
  EXPECT_EQ(read_port_file(file), 80);
  // One entry means the port file is alone: two writes left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A folder where the file belongs: refused, and nothing left behind.
  fs::create_directories(dir.path() / "blocked" / "server_port" / "inside");
  EXPECT_FALSE(write_port_file(dir.path() / "blocked" / "server_port", 8123));
  // The one entry is the server_port folder itself, which still holds its own subfolder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "blocked"), fs::directory_iterator()), 1);
}

TEST(RememberedPort, IsTakenAgainWhenFreeAndReplacedWhenNot) {
  enum class Remembered { none, garbage, free_port, held_port };
  struct Case {
    const char* name;
    Remembered remembered;
    bool same_port;
  };
  const Case cases[] = {
      {"first start", Remembered::none, false},
      {"garbage in the file", Remembered::garbage, false},
      {"the port is free", Remembered::free_port, true},
      {"another socket holds the port", Remembered::held_port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "profile" / "server_port";
    const std::uint16_t old_port = server::get_free_port();
    asio::io_context io;
    // Declared outside the branch that opens it, so a held port stays taken until the row ends,
    // through the listen and the checks below.
    asio::ip::tcp::acceptor holder(io);
    if (c.remembered == Remembered::garbage) test::write_file(file, "x");
    if (c.remembered == Remembered::free_port || c.remembered == Remembered::held_port) {
      ASSERT_TRUE(write_port_file(file, old_port));
    }
    if (c.remembered == Remembered::held_port) {
      holder.open(asio::ip::tcp::v4());
      holder.bind({asio::ip::address_v4::loopback(), old_port});
      holder.listen();
    }

    server::Server server(dir.path());
    // A false result means success, so even a garbage file or a held port must still end in a
    // listening server.
    ASSERT_FALSE(listen_on_remembered_port(server, file));
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(server.port() == old_port, c.same_port);
    // Holds in every row: when the old port could not be used, the file now names the new one,
    // ready for the next start.
    EXPECT_EQ(read_port_file(file), server.port());
  }
}

}  // namespace
}  // namespace vtl
