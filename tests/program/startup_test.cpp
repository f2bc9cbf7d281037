// The start-up sequence and the closing hook: in process with the fake host,
// and the real launcher as a child process where the process must end.

#include "program/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "host/host_fake.h"
#include "save_store/paths.h"
#include "tests/support/child_process.h"

namespace vtl {
namespace {

using namespace std::chrono_literals;
using Ops = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kFlush = "run_script " + std::string(FLUSH_SCRIPT);

// A GET over a real socket; the whole response.
std::string http_get(std::uint16_t port, const std::string& target) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  for (int attempt = 0; attempt < 100; ++attempt) {  // the server thread may not listen yet
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
  if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(s, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(n));
  }
  close(s);
  return response;
}

// A game folder and a save folder, with the save paths settled on them.
class StartUp : public testing::Test {
 protected:
  void SetUp() override {
    setenv("VTL_SAVE_DIR", (dir_.path() / "saves").c_str(), 1);
    setenv("APPDATA", (dir_.path() / "appdata").c_str(), 1);
    store::settle_paths();
    html_ = dir_.path() / "app" / "game.html";
  }
  void TearDown() override {
    unsetenv("VTL_SAVE_DIR");
    unsetenv("APPDATA");
  }

  // A factory that makes one fake host and keeps a pointer to it.
  HostFactory factory(std::function<void(FakeHost&)> setup = {}) {
    return [this, setup] {
      auto host = std::make_unique<FakeHost>();
      host->set_loop(FakeHost::Loop::close_at_once);
      if (setup) setup(*host);
      made_ = host.get();
      return std::unique_ptr<Host>(std::move(host));
    };
  }

  test::TempDir dir_;
  fs::path html_;
  Program program_;           // the runs' store, and what they leave
  FakeHost* made_ = nullptr;  // kept by program_, like the real host
};

TEST_F(StartUp, OpensTheGamePageWithTheSavedProgressAndClosesWithTheFlush) {
  struct Case {
    const char* name;
    const char* save_file;  // nullptr: none
    const char* max;
  };
  const Case cases[] = {
      {"no save anywhere", nullptr, "0"},
      {"progress 12", "{\"max\": 12, \"gameData\": {\"vtl_prog_v2\": \"12\"}}", "12"},
      {"an empty record", "{}", "0"},
      {"negative progress",
       "{\"max\": -1, \"vtl_prog_v2\": -1, \"gameData\": {\"vtl_prog_v2\": \"-1\", \"max\": -1}}", "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "saves" / "Vantorel" / "GameData.json");
    if (c.save_file != nullptr) test::write_file(store::SAVE_PATH(), c.save_file);
    test::write_file(html_, "<title>game</title>");

    ASSERT_EQ(start(program_, html_, factory()).status, 0);

    ASSERT_NE(made_, nullptr);
    const Ops ops = made_->ops();
    ASSERT_EQ(ops.size(), 5u);
    std::smatch found;
    ASSERT_TRUE(std::regex_match(
        ops[0], found,
        std::regex("create Vantorel http://127\\.0\\.0\\.1:([0-9]+)/game\\.html\\?max=" + std::string(c.max) +
                   " 980x780 resizable fullscreen")));
    EXPECT_EQ(ops[1], "run " + store::PROFILE_PATH().string() + " private=0");
    EXPECT_EQ(ops[2], "hide");     // the close: off the screen at once,
    EXPECT_EQ(ops[3], kFlush);     // the closing hook, bound to the window,
    EXPECT_EQ(ops[4], "destroy");  // and the window gone once the page has had its say
    EXPECT_TRUE(fs::is_directory(store::PROFILE_PATH()));

    // The content server answers on the port of the page address.
    const auto port = static_cast<std::uint16_t>(std::stoi(found[1]));
    const std::string response = http_get(port, "/game.html?max=" + std::string(c.max));
    EXPECT_EQ(response.substr(0, 12), "HTTP/1.0 200");
    EXPECT_NE(response.find("<title>game</title>"), std::string::npos);
  }
}

TEST_F(StartUp, EndsAtOnceWithoutTheContentFile) {
  bool made = false;
  EXPECT_EQ(start(program_, html_,
                  [&] {
                    made = true;
                    return std::unique_ptr<Host>(new FakeHost);
                  })
                .status,
            0);
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(store::PROFILE_PATH()));
  EXPECT_FALSE(fs::exists(store::SAVE_PATH()));
}

// A second start on the same save folder while the game runs: the running
// window is brought forward, with the new start's token from the desktop, and
// the new start ends at once, changing nothing.
TEST_F(StartUp, ALaterStartShowsTheRunningWindowAndEndsWithStatusZero) {
  test::write_file(html_, "<title>game</title>");
  std::atomic<FakeHost*> running = nullptr;
  std::thread first([&] {
    EXPECT_EQ(start(program_, html_,
                    [&] {
                      auto host = std::make_unique<FakeHost>();
                      running = host.get();
                      return std::unique_ptr<Host>(std::move(host));
                    })
                  .status,
              0);
  });
  const auto looping = [&] {
    FakeHost* host = running;
    if (host == nullptr) return false;
    const Ops ops = host->ops();
    return std::any_of(ops.begin(), ops.end(), [](const std::string& op) { return op.starts_with("run "); });
  };
  for (int i = 0; i < 500 && !looping(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(looping());
  const fs::path port_file = store::PROFILE_PATH() / "server_port";
  const std::string remembered = test::read_file(port_file);

  setenv("DESKTOP_STARTUP_ID", "second-start_TIME7", 1);
  bool made = false;
  Program second;
  EXPECT_EQ(start(second, html_,
                  [&] {
                    made = true;
                    return std::unique_ptr<Host>(new FakeHost);
                  })
                .status,
            0);
  unsetenv("DESKTOP_STARTUP_ID");
  EXPECT_FALSE(made);
  const Ops ops = running.load()->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "present second-start_TIME7"), 1) << ops.back();
  EXPECT_EQ(test::read_file(port_file), remembered);

  for (Window* window : running.load()->windows()) running.load()->destroy(*window);
  first.join();
}

TEST_F(StartUp, AFailingWindowOrLoopEndsWithAFailureStatus) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
  };
  const Case cases[] = {
      {"window cannot be created", [](FakeHost& h) { h.fail("create"); }},
      {"GUI loop cannot run", [](FakeHost& h) { h.fail("run"); }},
  };
  test::write_file(html_, "<title>game</title>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(start(program_, html_, factory(c.setup)).status, 0);
  }
  EXPECT_NE(start(program_, html_, [] { return std::unique_ptr<Host>(); }).status, 0);
}

TEST_F(StartUp, AFailingFlushScriptNeverStopsTheClose) {
  test::write_file(html_, "<title>game</title>");
  ASSERT_EQ(start(program_, html_, factory([](FakeHost& h) { h.fail("run_script"); })).status, 0);
  EXPECT_EQ(made_->ops().back(), "destroy");
}

TEST(OnClosing, RunsTheFlushScriptInEveryWindowUntilTheFirstFailure) {
  struct Case {
    const char* name;
    bool script_fails;
    Ops ops;
  };
  const Case cases[] = {
      {"both windows", false, {kFlush, kFlush}},
      {"the first failure ends the walk", true, {kFlush}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    WindowOptions o;
    o.url = "http://127.0.0.1:4000/game.html?max=0";
    o.width = 980;
    o.height = 780;
    host.create_window(o);
    host.create_window(o);
    if (c.script_fails) host.fail("run_script");
    host.clear_ops();
    _on_closing(host);
    EXPECT_EQ(host.ops(), c.ops);
  }
}

TEST(PageAddress, CarriesThePortAndTheProgressInDecimal) {
  EXPECT_EQ(page_address(4000, 0), "http://127.0.0.1:4000/game.html?max=0");
  EXPECT_EQ(page_address(65535, 12), "http://127.0.0.1:65535/game.html?max=12");
  EXPECT_EQ(page_address(1, -1), "http://127.0.0.1:1/game.html?max=-1");
  EXPECT_EQ(page_address(80, INT64_MIN), "http://127.0.0.1:80/game.html?max=-9223372036854775808");
}

// The real program, without a display: it must end at once and silently,
// without trying to open a window (which would fail without a display).
TEST(Program, WithoutTheContentFileEndsAtOnceWithStatusZero) {
  test::TempDir dir;
  const fs::path program = dir.path() / "app" / "vantorel";
  fs::create_directories(program.parent_path());
  fs::copy_file(VTL_LAUNCHER_PATH, program);
  const std::vector<std::string> env = {"VTL_SAVE_DIR=" + (dir.path() / "saves").string(),
                                        "APPDATA=" + (dir.path() / "appdata").string(),
                                        "HOME=" + (dir.path() / "home").string(), "PATH=/usr/bin:/bin"};
  test::Child child({program.string()}, env, dir.path());
  const test::Ending ending = child.wait(10s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_TRUE(fs::is_directory(dir.path() / "saves" / "Vantorel"));  // the probe runs at program load
  EXPECT_FALSE(fs::exists(dir.path() / "saves" / "Vantorel" / "webview_profile"));
  EXPECT_FALSE(fs::exists(dir.path() / "saves" / "Vantorel" / "GameData.json"));
}

// The real program with its game but no display to show it on: one line that
// says why, and a failure status.
TEST(Program, WithoutADisplaySaysSoAndFails) {
  test::TempDir dir;
  const fs::path program = dir.path() / "app" / "vantorel";
  fs::create_directories(program.parent_path());
  fs::copy_file(VTL_LAUNCHER_PATH, program);
  test::write_file(dir.path() / "app" / "game.html", "<!doctype html><title>game</title>");
  const std::vector<std::string> env = {"VTL_SAVE_DIR=" + (dir.path() / "saves").string(),
                                        "APPDATA=" + (dir.path() / "appdata").string(),
                                        "HOME=" + (dir.path() / "home").string(), "PATH=/usr/bin:/bin",
                                        "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string()};
  test::Child child({program.string()}, env, dir.path(), dir.path() / "output.txt");
  const test::Ending ending = child.wait(20s);
  EXPECT_TRUE(ending.exited);
  EXPECT_NE(ending.status, 0);
  EXPECT_EQ(test::read_file(dir.path() / "output.txt"), "vantorel: cannot open the display\n");
}

}  // namespace
}  // namespace vtl
