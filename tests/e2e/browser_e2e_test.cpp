// The player's browser opens only for what the player asked for, in the real
// launcher and engine under Xvfb with openbox: a click on a link elsewhere, or
// on a button whose handler opens a pop-up elsewhere, opens it once; a page's
// script or a frame of another origin, however often they try, open nothing.
// The game's window stays on the game throughout. The player's default
// browser is a script that notes each address it is given.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PlayersBrowser : public OnXSession<> {
 protected:
  void SetUp() override {
    // A default browser for http and https that only notes the address.
    install_noting_browser(dir_.path(), noted_file());
  }

  // The game: a link to `elsewhere()`/link at the top left, and below it a
  // button whose handler asks for three pop-ups elsewhere (the page is full
  // screen, so page and screen positions agree). `extra` is more script.
  void start_game(const std::string& extra = "") {
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(),
                                         driver_.page("const ELSEWHERE = '" + elsewhere() + R"js(';
      document.addEventListener('DOMContentLoaded', () => {
        const link = document.createElement('a');
        link.href = ELSEWHERE + '/link';
        link.textContent = 'a link';
        link.style = 'position: fixed; left: 0; top: 0; width: 200px; height: 100px; display: block';
        const button = document.createElement('button');
        button.textContent = 'pop-ups';
        button.onclick = () => {
          const opened = [1, 2, 3].map((n) => window.open(ELSEWHERE + '/popup'));
          report('popup', String(opened.every((w) => w === null)));
        };
        button.style = 'position: fixed; left: 0; top: 200px; width: 200px; height: 100px';
        document.body.append(link, button);
      });)js" + extra));
    ASSERT_TRUE(driver_.take_report("load", 30s)) << "the page did not load";
    ASSERT_TRUE(display_->wait_window("^Vantorel$", 10s)) << "no window";
    ASSERT_EQ(driver_.eval("window.marker = 'the same page'; return 'marked'"), "ok:marked");
  }

  std::string elsewhere() const { return "http://127.0.0.1:" + std::to_string(driver_.port()); }
  fs::path noted_file() const { return dir_.path() / "browser.txt"; }

  // The paths the browser was given, once the launcher has ended: every
  // open it started has been started by then.
  std::vector<std::string> noted_after_the_end() {
    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    EXPECT_TRUE(run_->process().wait(20s).exited);
    std::vector<std::string> paths;
    const std::string text = test::read_file(noted_file());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      paths.push_back(line.substr(std::min(line.size(), elsewhere().size())));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return paths;
  }
  bool noted_has(const std::string& path) {
    return eventually([&] { return test::read_file(noted_file()).find(path) != std::string::npos; }, 10s);
  }
  // Whether the driver has been asked for `path` `times` times.
  bool requested(const std::string& path, int times) {
    return eventually(
        [&] {
          const auto seen = driver_.other_requests();
          return std::count(seen.begin(), seen.end(), path) >= times;
        },
        20s);
  }
  // Still the game's page, the same document, loaded once.
  void expect_the_game_stays() {
    EXPECT_EQ(driver_.eval("return window.marker + ' ' + location.pathname"), "ok:the same page /game.html");
    EXPECT_EQ(driver_.take_report("load", 0s), std::nullopt) << "a second load";
  }
};

TEST_F(PlayersBrowser, AClickOpensItOnceAndTheGameStays) {
  start_game();
  display_->x("xdotool mousemove 100 50 click 1");
  EXPECT_TRUE(noted_has("/link"));
  // Three pop-ups asked for in one click: one opens, and no second window.
  display_->x("xdotool mousemove 100 250 click 1");
  EXPECT_EQ(driver_.take_report("popup", 10s), "true");
  EXPECT_TRUE(noted_has("/popup"));
  expect_the_game_stays();
  EXPECT_EQ(noted_after_the_end(), (std::vector<std::string>{"/link", "/popup"}));
}

TEST_F(PlayersBrowser, AScriptOrAFrameAloneOpensNothingAndTheGameStays) {
  // A frame of another origin that, once told, sends the game's window
  // elsewhere and asks for a pop-up, twenty times in two seconds.
  driver_.set_elsewhere_page(R"html(<!doctype html><title>elsewhere</title><script>
    window.addEventListener('message', () => {
      let tries = 0;
      const again = setInterval(() => {
        top.location = location.origin + '/from-frame';
        window.open(location.origin + '/frame-popup');
        if (++tries === 20) clearInterval(again);
      }, 100);
    });
  </script>)html");
  start_game(R"js(
    document.addEventListener('DOMContentLoaded', () => {
      const frame = document.createElement('iframe');
      frame.src = ELSEWHERE + '/frame';
      frame.onload = () => report('frame', 'loaded');
      document.body.append(frame);
    });)js");
  ASSERT_EQ(driver_.take_report("frame", 10s), "loaded");

  // Each try reaches the engine's decision: the driver sees its request.
  EXPECT_EQ(
      driver_.eval("document.querySelector('iframe').contentWindow.postMessage('go', '*'); return 'told'"),
      "ok:told");
  EXPECT_TRUE(requested("/from-frame", 20));
  // The page's own script does the same, without a click.
  EXPECT_EQ(driver_.eval(R"js(
    for (let i = 1; i <= 20; ++i) setTimeout(() => { location.href = ELSEWHERE + '/script'; }, 100 * i);
    for (let i = 0; i < 5; ++i) window.open(ELSEWHERE + '/script-popup');
    return 'sent')js"),
            "ok:sent");
  EXPECT_TRUE(requested("/script", 20));
  expect_the_game_stays();

  // Then the player clicks the link: that one opens, and only that one.
  display_->x("xdotool mousemove 100 50 click 1");
  EXPECT_TRUE(noted_has("/link"));
  EXPECT_EQ(noted_after_the_end(), std::vector<std::string>{"/link"});
}

}  // namespace
}  // namespace vtl::e2e
