// Only the game's own top page reaches the bridge, in the real engine under
// Xvfb with openbox: a page script that lifts whatever the bridge sends and
// hands it to a frame, of another origin or of the game's own, writes nothing
// through that frame, while the page's own calls go on working.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// In the page's head, before any call: everything an attacker's script can
// hook to capture the bridge's messages. The message handler's postMessage on
// its prototype (where the bridge posts from the page's own world), and the
// document event by which the page's bridge hands its messages on.
constexpr char kLift[] = R"js(
window.lifted = [];
try {
  const handler = window.webkit.messageHandlers.vantorel;
  const proto = Object.getPrototypeOf(handler);
  const original = proto.postMessage;
  proto.postMessage = function (text) { lifted.push(String(text)); return original.call(this, text); };
} catch (e) {}
document.addEventListener("vantorel-bridge-message", (event) => lifted.push(String(event.detail)), true);
)js";

// The frame: posts each envelope it is handed, as it is and with the
// progress raised, to every message handler it can see, and tells the page
// what it tried.
constexpr char kFrame[] = R"(<!doctype html><meta charset="utf-8"><script>
addEventListener("message", (event) => {
  const tried = [];
  const handlers = (window.webkit && window.webkit.messageHandlers) || {};
  for (const text of event.data) {
    for (const sent of [text, text.split("11111").join("424242")]) {
      for (const name of ["vantorel", "vantorel_console"]) {
        try {
          handlers[name].postMessage(sent);
          tried.push("posted to " + name);
        } catch (e) {
          tried.push(name + ": " + e);
        }
      }
    }
  }
  parent.postMessage({tried: tried}, "*");
});
parent.postMessage({ready: location.origin}, "*");
</script>)";

// Loads a frame at `src`, hands it the lifted messages and waits for its
// answer; then one more save of the page's own, which lands after anything
// the frame got through.
std::string attack_from(const std::string& src) {
  return R"js(
const frame = document.createElement("iframe");
const heard = (what) => new Promise((resolve) => {
  const listen = (event) => {
    if (event.source === frame.contentWindow && event.data && event.data[what] !== undefined) {
      removeEventListener("message", listen);
      resolve(event.data[what]);
    }
  };
  addEventListener("message", listen);
});
const ready = heard("ready");
frame.src = )js" +
         src + R"js(;
document.body.appendChild(frame);
const origin = await ready;
const answer = heard("tried");
frame.contentWindow.postMessage(lifted, "*");
const tried = await answer;
const saved = await vantorel.api.save({after: origin});
return JSON.stringify({origin: origin, lifted: lifted.length, tried: tried, saved: saved});
)js";
}

struct FrameCase {
  const char* name;
  const char* src;  // the frame's address, a script expression in the page
  // The launcher's command line goes after this. A cross-origin isolated
  // page loads no frame of another origin (its files allow their own origin
  // only), so that case runs with isolation off, as a game may ship.
  std::vector<std::string> wrapper;
};

void PrintTo(const FrameCase& c, std::ostream* out) {
  *out << c.name;
}

class BridgeFrames : public OnXSession<testing::TestWithParam<FrameCase>> {
 protected:
};

TEST_P(BridgeFrames, AFrameHandedTheLiftedMessagesWritesNothing) {
  run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(kLift), GetParam().wrapper);
  test::write_file(dir_.path() / "app" / "frame.html", kFrame);
  ASSERT_TRUE(driver_.take_report("load", 30s).has_value()) << "the page did not load";

  // The page's own save, whose messages the page script lifts.
  ASSERT_EQ(driver_.eval("return await vantorel.api.save({max: 11111, from: 'page'})"), "ok:true");
  const std::string outcome = driver_.eval(attack_from(GetParam().src), 30s);
  ASSERT_EQ(outcome.rfind("ok:", 0), 0u) << outcome;
  std::cout << outcome << "\n";  // what the page could lift and the frame try
  EXPECT_NE(outcome.find("\"saved\":true"), std::string::npos) << outcome;

  // The page's own calls still work; the frame's messages changed nothing.
  const std::string record = test::read_file(run_->save_file());
  EXPECT_NE(record.find("\"after\""), std::string::npos) << record;
  EXPECT_NE(record.find("11111"), std::string::npos) << record;
  EXPECT_EQ(record.find("424242"), std::string::npos) << record;
  EXPECT_EQ(driver_.eval("return JSON.stringify(await vantorel.api.load())").find("424242"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Frames, BridgeFrames,
                         testing::Values(FrameCase{"AnotherOrigin",
                                                   "'http://localhost:' + location.port + '/frame.html'",
                                                   {"/usr/bin/env", "VTL_CROSS_ORIGIN_ISOLATION=0"}},
                                         FrameCase{"SameOrigin", "location.origin + '/frame.html'", {}}),
                         [](const testing::TestParamInfo<FrameCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vtl::e2e
