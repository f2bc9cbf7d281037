// The start of the page and what it may load, in the real engine: starts that
// reach the page whatever the engine does on the way, the cross-origin
// isolation the game's files ask for (and the caches that must not keep it),
// other origins' resources, and developer mode's lines for failed loads.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Start : public OnXSession<> {
 protected:
  fs::path app() const { return dir_.path() / "app"; }

  // Starts the launcher on the driver's page with `environment` ("NAME=value")
  // added to its own; the page's load report, or nullopt.
  std::optional<std::string> start(const std::vector<std::string>& environment, const std::string& extra = "",
                                   std::chrono::milliseconds timeout = 60s) {
    run_.reset();
    std::vector<std::string> wrapper{"/usr/bin/env"};
    wrapper.insert(wrapper.end(), environment.begin(), environment.end());
    const auto preloads = [](const std::string& entry) { return entry.rfind("LD_PRELOAD=", 0) == 0; };
    if (std::any_of(environment.begin(), environment.end(), preloads)) {
      // The preloaded library comes before the sanitizer's runtime.
      std::string asan = "verify_asan_link_order=0";
      if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
      wrapper.push_back("ASAN_OPTIONS=" + asan);
    }
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(extra), wrapper);
    return driver_.take_report("load", timeout);
  }

  // Ends the game through the bridge and waits for the process.
  void quit() {
    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    const test::Ending ending = run_->process().wait(15s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    while (driver_.take_report("start", 0s)) {
    }
  }
};

// A module that imports a shared memory and adds to it atomically, as a
// threaded build's (Emscripten with pthreads, Godot, Unity) does:
// (module (import "env" "mem" (memory 1 1 shared))
//   (func (export "add") (param i32 i32) (result i32)
//     local.get 0 local.get 1 i32.atomic.rmw.add))
const std::string kThreadedModule(
    "\x00\x61\x73\x6d\x01\x00\x00\x00\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f\x02\x0d\x01\x03\x65\x6e"
    "\x76\x03\x6d\x65\x6d\x02\x03\x01\x01\x03\x02\x01\x00\x07\x07\x01\x03\x61\x64\x64\x00\x00\x0a"
    "\x0c\x01\x0a\x00\x20\x00\x20\x01\xfe\x1e\x02\x00\x0b",
    59);

// The game's Build folder made anew: the threaded module at `file` beside the
// page, or nothing when it is null.
void place_build(const fs::path& app, const char* file) {
  fs::remove_all(app / "Build");
  if (file == nullptr) return;
  fs::create_directories((app / file).parent_path());
  test::write_file(app / file, kThreadedModule);
}

// What the page sees of its isolation.
constexpr char kIsolation[] = "return String(crossOriginIsolated) + ' ' + typeof SharedArrayBuffer";

// Another origin on the loopback interface, as a CDN: a script and a web font,
// sent with Access-Control-Allow-Origin and nothing else of CORS or CORP.
class OtherOrigin {
 public:
  OtherOrigin() {
    listener_ = listen_on_loopback(16, port_);
    if (listener_ < 0) throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherOrigin() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const bool font = request.find("GET /font.ttf") == 0;
      const std::string body = font ? test::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
                                    : "window.fromTheOtherOrigin = 'ran';";
      const std::string answer =
          std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + (font ? "font/ttf" : "text/javascript") +
          "\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The web process's messages 20 ms late: the engine's answer to the page's
// isolation headers (a new web process for the page) can overtake the first
// process's word that the load has begun, and the engine then drops the load.
// Every start reaches the page all the same.
TEST_F(Start, IsolatedStartsReachThePageWhenTheWebProcessIsSlowToSpeak) {
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    const auto loaded = start({"LD_PRELOAD=" VTL_IPC_DELAY_PATH, "VTL_CROSS_ORIGIN_ISOLATION=1"}, "", 60s);
    ASSERT_EQ(loaded, "?max=0") << "the page never loaded";
    EXPECT_EQ(driver_.eval("return String(crossOriginIsolated)", 20s), "ok:true");
    quit();
  }
}

// The launcher's first load of the page cancelled before its commit, as the
// engine itself may do: the page comes back, isolated or not.
TEST_F(Start, ALoadCancelledBeforeItsCommitComesBack) {
  for (const char* isolation : {"1", "0"}) {
    SCOPED_TRACE(std::string("VTL_CROSS_ORIGIN_ISOLATION=") + isolation);
    const auto loaded = start({"LD_PRELOAD=" VTL_IPC_DELAY_PATH, "VTL_TEST_CANCEL_FIRST_LOAD=1",
                               std::string("VTL_CROSS_ORIGIN_ISOLATION=") + isolation},
                              "", 30s);
    ASSERT_EQ(loaded, "?max=0") << "the page never loaded";
    quit();
  }
}

// With no setting, the game's files decide: a threaded build's WebAssembly
// (a module with shared memory) makes the page isolated, with shared memory;
// a page without one is not isolated and pays nothing for it.
TEST_F(Start, TheGamesFilesDecideTheIsolation) {
  struct Case {
    const char* name;
    const char* file;  // placed beside the page; none when null
    const char* seen;
  };
  const Case cases[] = {
      {"a threaded build", "Build/game.wasm", "true function"},
      {"no shared memory anywhere", nullptr, "false undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_build(app(), c.file);
    ASSERT_EQ(start({}), "?max=0") << "the page never loaded";
    EXPECT_EQ(driver_.eval(kIsolation, 20s), std::string("ok:") + c.seen);
    quit();
  }
}

// An isolated game's page, however its isolation was decided, is cross-origin
// isolated with shared memory, and starts once: the engine's switch to the
// isolated page's own web process loads no document twice, and the page's
// start-up script runs once (its count of runs, kept in the game's storage,
// is 1, and no second start is reported).
TEST_F(Start, AnIsolatedGameStartsOnceCrossOriginIsolated) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    const char* file;   // placed beside the page; none when null
    const char* count;  // the storage key of this case's count of runs
  };
  const Case cases[] = {
      {"isolated by the setting", {"VTL_CROSS_ORIGIN_ISOLATION=1"}, nullptr, "runs-set"},
      {"isolated by a threaded build's files", {}, "Build/game.wasm", "runs-files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_build(app(), c.file);
    const std::string key = std::string("'") + c.count + "'";
    ASSERT_EQ(start(c.environment, "localStorage.setItem(" + key + ", String(Number(localStorage.getItem(" +
                                       key + ") || 0) + 1));"),
              "?max=0")
        << "the page never loaded";
    EXPECT_EQ(driver_.take_report("start", 0s), "object ?max=0");
    EXPECT_EQ(driver_.eval(kIsolation, 20s), "ok:true function");
    EXPECT_EQ(driver_.eval("return localStorage.getItem(" + key + ")", 20s), "ok:1");
    EXPECT_EQ(driver_.take_report("start", 2s), std::nullopt) << "the page started again";
    quit();
  }
}

// One profile, the same game.html, the mode switched between runs: each run
// sees its own mode, whatever the engine kept from the one before (the page
// stays long enough for its cache to store it).
TEST_F(Start, TheModeNeverSticks) {
  const std::pair<const char*, const char*> runs[] = {
      {"1", "true function"}, {"0", "false undefined"}, {"1", "true function"}};
  for (const auto& [setting, seen] : runs) {
    SCOPED_TRACE(std::string("VTL_CROSS_ORIGIN_ISOLATION=") + setting);
    ASSERT_EQ(start({std::string("VTL_CROSS_ORIGIN_ISOLATION=") + setting}), "?max=0");
    EXPECT_EQ(driver_.eval(kIsolation, 20s), std::string("ok:") + seen);
    std::this_thread::sleep_for(5s);
    quit();
  }
}

// A page that is not isolated loads another origin's script and web font as
// a browser does, with no more than Access-Control-Allow-Origin from it.
TEST_F(Start, OtherOriginsLoadAsInABrowserWhenNotIsolated) {
  OtherOrigin cdn;
  ASSERT_EQ(start({}), "?max=0");
  EXPECT_EQ(driver_.eval(R"js(
    await new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = ')js" + cdn.origin() +
                             R"js(/lib.js';
      script.onload = resolve;
      script.onerror = () => reject(new Error('script not loaded'));
      document.head.append(script);
    });
    const font = new FontFace('Other', 'url()js" +
                             cdn.origin() + R"js(/font.ttf)');
    await font.load();
    return window.fromTheOtherOrigin + ' ' + font.status;
  )js",
                         20s),
            "ok:ran loaded");
}

// VTL_DEVTOOLS=1: each load the page asked for that failed is named with its
// address, whatever asked for it.
TEST_F(Start, DeveloperModeNamesEveryFailedLoad) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(quiet_port()) + "/refused-by-fetch";
  ASSERT_EQ(start({"VTL_DEVTOOLS=1"}), "?max=0");
  EXPECT_EQ(driver_.eval(R"js(
    const missing = await fetch('/missing-by-fetch.json');
    const refused = await fetch(')js" +
                             refused + R"js(').then(() => 'answered', () => 'refused');
    const styled = document.createElement('div');
    styled.style.cssText = 'width:10px;height:10px;background-image:url(/missing-by-css.png)';
    document.body.append(styled);
    const audio = new Audio('/missing-by-audio.ogg');
    await new Promise((resolve) => { audio.onerror = resolve; audio.load(); setTimeout(resolve, 5000); });
    return missing.status + ' ' + refused;
  )js",
                         20s),
            "ok:404 refused");
  for (const std::string& address :
       {std::string("/missing-by-fetch.json"), refused, std::string("/missing-by-css.png"),
        std::string("/missing-by-audio.ogg")}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(eventually(
        [&] {
          return log().find(std::string("failed to load: http://")) != std::string::npos &&
                 log().find(address) != std::string::npos;
        },
        10s))
        << log();
  }
}

}  // namespace
}  // namespace vtl::e2e
