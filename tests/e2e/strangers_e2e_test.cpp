// Nothing else on the machine reaches the game, in the real engine under Xvfb
// with openbox: another user's program that asks the game's port gets
// nothing while the player's gets the page, and an address of no origin of
// its own (a user part before the host, data:) never takes the game's window
// nor starts the player's browser.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/support/second_account.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Strangers : public OnXSession<> {};

TEST_F(Strangers, AnotherUsersRequestToTheGamesPortGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second account and running as it needs root";
  if (!test::have_second_account()) GTEST_SKIP() << "no second account could be made (useradd)";
  run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page());
  ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
  std::string port = test::read_file(run_->profile_folder() / "server_port");
  while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
  ASSERT_FALSE(port.empty());

  const std::string theirs = test::ask_for_page(true, port);
  EXPECT_TRUE(theirs.starts_with("[ended ")) << theirs;  // not a byte of the game
  EXPECT_NE(theirs, "[ended 124]\n") << "the connection was held, not closed";
  const std::string ours = test::ask_for_page(false, port);
  EXPECT_TRUE(ours.starts_with("HTTP/1.0 200 OK\r\n")) << ours;
  EXPECT_NE(ours.find("The end-to-end test page."), std::string::npos) << ours;

  // The game itself goes on.
  EXPECT_EQ(driver_.eval("return await vantorel.api.save({max: 3})"), "ok:true");
}

TEST_F(Strangers, AnAddressOfNoOriginOfItsOwnNeverTakesTheWindow) {
  // A default browser for http that only notes the address it was given.
  const fs::path noted = dir_.path() / "browser.txt";
  install_noting_browser(dir_.path(), noted);
  const std::string driver = std::to_string(driver_.port());
  run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page());
  ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";

  struct Case {
    const char* name;
    std::string address;  // a script expression in the page
  };
  const Case cases[] = {
      // Were it shown, the game's own page would load anew and say so.
      {"the game's own page behind a user part",
       "'http://player@127.0.0.1:' + location.port + '/game.html?max=0'"},
      {"a page elsewhere behind a user part", "'http://player@127.0.0.1:" + driver + "/elsewhere'"},
      // The test page itself, which says so too where it loads.
      {"a data: page", "'data:text/html,' + encodeURIComponent(document.documentElement.outerHTML)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(driver_.eval("window.kept = 'yes'; const to = " + c.address +
                           "; setTimeout(() => { location.href = to; }, 100); return 'sent'"),
              "ok:sent");
    // Still the same page, a while after the address was asked for.
    EXPECT_EQ(driver_.eval("await new Promise((r) => setTimeout(r, 1500)); return window.kept", 20s),
              "ok:yes");
    EXPECT_EQ(driver_.take_report("load", 500ms), std::nullopt) << "a page took the window";
  }
  EXPECT_FALSE(fs::exists(noted)) << test::read_file(noted);
  EXPECT_EQ(driver_.eval("return location.href").find("ok:http://127.0.0.1:"), 0u);
}

}  // namespace
}  // namespace vtl::e2e
