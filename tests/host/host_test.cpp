// The shared layer of the web-view host seam, through the fake backend: calls
// handed to the GUI thread, windows and their closing, and the bridge messages.

#include "host/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "host/bridge_script.h"
#include "host/host_fake.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "program/api.h"
#include "save_store/paths.h"
#include "save_store/save_lock.h"
#include "tests/support/child_process.h"

namespace vtl {
namespace {

using namespace std::chrono_literals;
using Ops = std::vector<std::string>;

constexpr char kPage[] = "http://127.0.0.1:4000/game.html?max=0";

WindowOptions options(Api* bridge, std::string url = kPage) {
  WindowOptions o;
  o.title = "Vantorel";
  o.url = std::move(url);
  o.width = 980;
  o.height = 780;
  o.fullscreen = true;
  o.bridge = bridge;
  return o;
}

TEST(OriginOf, KeepsSchemeHostAndPortOfWebAddressesOnly) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000/game.html?max=3", "http://127.0.0.1:4000"},
      {"HTTP://127.0.0.1:4000", "http://127.0.0.1:4000"},
      {"https://Example.COM/a#b", "https://example.com"},
      {"http://127.0.0.1:4000?x", "http://127.0.0.1:4000"},
      {"http://127.0.0.1:4000#x", "http://127.0.0.1:4000"},
      {"http://my_host.example:65535/", "http://my_host.example:65535"},
      {"http://[::1]:4000/game.html", "http://[::1]:4000"},
      {"https://[2001:DB8::ffff:1.2.3.4]/", "https://[2001:db8::ffff:1.2.3.4]"},
      // A user part, whatever the host after it: never an origin.
      {"http://127.0.0.1:4000@evil.example/", ""},
      {"http://x@127.0.0.1:4000/top.html", ""},
      {"http://x@evil.example/", ""},
      {"http://:@127.0.0.1:4000/", ""},
      {"http://evil.example\\@127.0.0.1:4000/", ""},
      // Addresses that do not parse as the engines write them.
      {"http://127.0.0.1:4000\\evil.example/", ""},
      {"http://127.0.0.1:/", ""},
      {"http://127.0.0.1:04000/", ""},
      {"http://127.0.0.1:65536/", ""},
      {"http://127.0.0.1:+4000/", ""},
      {"http://127.0.0.1:4000:1/", ""},
      {"http://127.0.0.1%2e:4000/", ""},
      {"http://127.0.0.1 :4000/", ""},
      {"http://127.0.0.1:40\t00/", ""},
      {"http://[::1/", ""},
      {"http://[]:4000/", ""},
      {"http://[::1]x/", ""},
      {"http://[::1]:/", ""},
      {"http://[evil.example]/", ""},
      {" http://127.0.0.1:4000/", ""},
      {"http:/127.0.0.1:4000/", ""},
      {"http:127.0.0.1:4000/", ""},
      {"http:///path", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"blob:http://127.0.0.1:4000/0b1c", ""},
      {"javascript:location='http://127.0.0.1:4000'", ""},
      {"file:///tmp/game.html", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin_of(c.url), c.origin);
  }
}

// What a window on the game's origin does with a top-level page: shows its
// own, sends a page elsewhere to the player's browser, and neither shows nor
// opens anything else.
TEST(PageAt, OnlyTheGamesOwnOriginIsTheGames) {
  const std::string own = "http://127.0.0.1:4000";
  struct Case {
    const char* url;
    PageAt at;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000/game.html?max=3", PageAt::own},
      {"http://127.0.0.1:4000/level2.html#x", PageAt::own},
      {"http://127.0.0.1:4001/game.html", PageAt::web},
      {"http://localhost:4000/game.html", PageAt::web},
      {"https://127.0.0.1:4000/game.html", PageAt::web},
      {"https://example.com/", PageAt::web},
      {"http://x@127.0.0.1:4000/top.html", PageAt::neither},
      {"http://x@evil.example/", PageAt::neither},
      {"http://127.0.0.1:04000/game.html", PageAt::neither},
      {"about:blank", PageAt::neither},
      {"about:srcdoc", PageAt::neither},
      {"data:text/html,<script>alert(1)</script>", PageAt::neither},
      {"blob:http://127.0.0.1:4000/0b1c", PageAt::neither},
      {"", PageAt::neither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(page_at(c.url, own), c.at);
  }
  EXPECT_EQ(page_at("http://127.0.0.1:4000/", ""),
            PageAt::web);  // a window of no origin has no page of its own
}

TEST(Host, CreateWindowRejectsUnusableOptions) {
  struct Case {
    const char* name;
    std::string url;
    int width, height;
  };
  const Case cases[] = {
      {"no address", "", 980, 780},
      {"not a web address", "file:///tmp/game.html", 980, 780},
      {"zero width", kPage, 0, 780},
      {"negative height", kPage, 980, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    WindowOptions o = options(nullptr, c.url);
    o.width = c.width;
    o.height = c.height;
    EXPECT_EQ(host.create_window(o), nullptr);
    EXPECT_TRUE(host.ops().empty());
    EXPECT_TRUE(host.windows().empty());
  }
}

TEST(Host, WindowsAreListedFromCreationUntilTheyClose) {
  FakeHost host;
  Window* first = host.create_window(options(nullptr));
  Window* second = host.create_window(options(nullptr));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(host.windows(), (std::vector<Window*>{first, second}));

  Ops closing;
  ASSERT_TRUE(host.on_closing(*first, [&] { closing.push_back("a"); }));
  ASSERT_TRUE(host.on_closing(*first, [&] {
    closing.push_back("b");
    throw std::runtime_error("a failing handler does not stop the close");
  }));
  ASSERT_TRUE(host.on_closing(*first, [&] { closing.push_back("c"); }));
  host.close_by_user(*first);

  EXPECT_EQ(closing, (Ops{"a", "b", "c"}));
  // No bridge, so no page to wait for: the window goes as soon as the GUI
  // thread gets to it.
  EXPECT_TRUE(host.pump_until([&] { return host.windows() == std::vector<Window*>{second}; }, 5s));
  EXPECT_FALSE(host.on_closing(*first, [] {}));
  EXPECT_FALSE(host.resize(*first, 10, 10));
  EXPECT_FALSE(host.run_script(*first, "1"));
}

TEST(Host, ACallWaitingForTheGuiThreadFailsWhenTheLoopEnds) {
  FakeHost host;
  Window* window = host.create_window(options(nullptr));
  host.fail("run");  // the loop cannot run, so nothing handed over ever runs
  host.clear_ops();

  std::optional<bool> resized;
  const std::size_t wakes = host.wakes();
  std::thread other([&] { resized = host.resize(*window, 10, 10); });
  EXPECT_TRUE(host.wait_for_wakes(wakes + 1, 60s)) << "the call was never handed over";
  EXPECT_EQ(host.run("/profile", false), Host::LoopEnd::failed);
  other.join();
  EXPECT_EQ(resized, false);
  EXPECT_EQ(host.ops(), Ops{"run /profile private=0"});
}

// What keeps the screen awake: the window in front, as the window system
// reports it, until its close begins, also one that the end of the session
// keeps on the screen, and once each way.
TEST(Host, AWindowIsInFrontWhileShownUntilItsCloseBegins) {
  FakeHost host;
  Ops said;
  host.on_in_front([&](Window& window, bool in_front, const NativeWindow&) {
    said.push_back(std::to_string(window.id()) + (in_front ? " front" : " away"));
  });
  Window* first = host.create_window(options(nullptr));
  Window* second = host.create_window(options(nullptr));
  ASSERT_TRUE(first && second);

  host.report_shown(*first, true);
  host.report_shown(*first, true);
  host.report_shown(*first, false);  // minimised
  host.report_shown(*first, true);
  host.hold_for_session(*first);
  host.close_by_user(*first);  // the session ends: kept on the screen, not hidden
  EXPECT_EQ(said, (Ops{"1 front", "1 away", "1 front", "1 away"}));
  host.report_shown(*first, true);  // shown again while it closes
  EXPECT_EQ(said.size(), 4u);

  said.clear();
  host.report_shown(*second, true);
  ASSERT_TRUE(host.destroy(*second));  // gone without being hidden first
  EXPECT_EQ(said, (Ops{"2 front", "2 away"}));
}

// The bridge messages: what the page's script posts, and the answers it gets.
class BridgeMessages : public testing::Test {
 protected:
  void SetUp() override {
    window_ = host_.create_window(options(&api_));
    ASSERT_NE(window_, nullptr);
    api_.bind_window(window_);
    std::smatch found;
    const std::string script = host_.bridge_script();
    ASSERT_TRUE(std::regex_search(script, found, std::regex("var secret = \"([0-9a-f]{32})\";")));
    secret_ = found[1];
    EXPECT_EQ(script.find("@VTL_"), std::string::npos);
    host_.clear_ops();
  }

  std::string envelope(const std::string& id, const std::string& op, const std::string& args,
                       const std::string& token = "page1") const {
    return "{\"id\":" + id + ",\"op\":\"" + op + "\",\"secret\":\"" + secret_ + "\",\"token\":\"" + token +
           "\",\"args\":" + json::to_text(json::Document(json::Literal(args))) + "}";
  }

  // The answers that reached the page so far, but for settle's probe, each
  // as "(id,ok,text)" when it is for the page `token`, with the token in front
  // otherwise.
  Ops answers(const std::string& token = "page1") const {
    Ops out;
    const std::string mine = "(\"" + token + "\",";
    for (const auto& op : host_.ops()) {
      if (op.rfind("run_script window.__vtl_reply&&", 0) == 0 && op.find(",999,") == std::string::npos) {
        std::string answer = op.substr(op.find('('));
        if (answer.rfind(mine, 0) == 0) answer = "(" + answer.substr(mine.size());
        out.push_back(answer);
      }
    }
    return out;
  }

  // Sends a message that is always answered, and waits for its answer and for
  // both lanes of calls to be idle; every earlier answer has arrived by then.
  void settle() {
    host_.deliver(*window_, envelope("999", "probe", "[]", probe_token_), kPage);
    const auto probed = [&] {
      for (const auto& op : host_.ops()) {
        if (op.find(",999,false,\"unknown operation\")") != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(host_.pump_until([&] { return probed() && host_.wait_for_calls(0ms); }, 5s));
    host_.pump_until([] { return true; }, 0ms);  // answers handed over just before the lanes went idle
  }

  FakeHost host_;
  Api api_;
  Window* window_ = nullptr;
  std::string secret_;
  std::string probe_token_ = "page1";  // the page that settle's probe comes from
};

TEST_F(BridgeMessages, OnlyOurScriptOnOurOwnTopLevelPageIsAnswered) {
  struct Case {
    const char* name;
    std::string text;
    std::string page;
    std::string answer;  // empty: none at all
  };
  const std::string ok = envelope("1", "set_small", "[false]");
  const Case cases[] = {
      {"our page", ok, kPage, "(1,true,\"false\")"},
      {"our origin, another path", ok, "http://127.0.0.1:4000/other.html", "(1,true,\"false\")"},
      {"another port", ok, "http://127.0.0.1:4001/game.html", ""},
      {"another host name", ok, "http://localhost:4000/game.html", ""},
      {"another scheme", ok, "https://127.0.0.1:4000/game.html", ""},
      {"a blank page", ok, "about:blank", ""},
      {"no page address", ok, "", ""},
      {"wrong secret",
       "{\"id\":1,\"op\":\"set_small\",\"secret\":\"0123\",\"token\":\"page1\",\"args\":\"[false]\"}", kPage,
       ""},
      {"no secret", "{\"id\":1,\"op\":\"set_small\",\"token\":\"page1\",\"args\":\"[false]\"}", kPage, ""},
      {"the empty secret of a page's own copy",
       "{\"secret\":\"\",\"id\":1,\"op\":\"set_small\",\"token\":\"page1\",\"args\":\"[false]\"}", kPage, ""},
      {"no page token", "{\"id\":1,\"op\":\"set_small\",\"secret\":\"" + secret_ + "\",\"args\":\"[false]\"}",
       kPage, ""},
      {"a page token that is no name", envelope("1", "set_small", "[false]", "page\\\"1"), kPage, ""},
      {"not JSON", "set_small(false)", kPage, ""},
      {"not an object", "[1]", kPage, ""},
      {"id not a whole number", envelope("1.5", "set_small", "[false]"), kPage, ""},
      {"arguments not text",
       "{\"id\":1,\"op\":\"set_small\",\"secret\":\"" + secret_ + "\",\"token\":\"page1\",\"args\":[false]}",
       kPage, "(1,false,\"malformed call\")"},
      {"arguments not a list", envelope("1", "set_small", "{}"), kPage, "(1,false,\"invalid arguments\")"},
      {"arguments unreadable", envelope("1", "set_small", "[fals"), kPage, "(1,true,\"false\")"},
      {"arguments nested deeper than the reader goes",
       envelope("1", "save", std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']')),
       kPage, "(1,true,\"false\")"},
      {"private operation", envelope("1", "_hard_exit", "[]"), kPage, "(1,false,\"unknown operation\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear_ops();
    host_.deliver(*window_, c.text, c.page);
    settle();
    Ops expected;
    if (!c.answer.empty()) expected.push_back(c.answer);
    EXPECT_EQ(answers(), expected);
  }
}

// Split for an engine with script worlds: what runs among the page's scripts
// holds no secret.
TEST_F(BridgeMessages, OnlyTheSenderOfASplitBridgeHoldsTheSecret) {
  const std::string page = host_.bridge_page_script();
  const std::string sender = host_.bridge_sender_script();
  EXPECT_EQ(page.find(secret_), std::string::npos);
  EXPECT_NE(sender.find(secret_), std::string::npos);
  EXPECT_EQ(page.find("@VTL_"), std::string::npos);
  EXPECT_EQ(sender.find("@VTL_"), std::string::npos);
}

TEST_F(BridgeMessages, AWindowWithoutBridgeAnswersNothing) {
  Window* plain = host_.create_window(options(nullptr));
  host_.deliver(*plain, envelope("1", "set_small", "[true]"), kPage);
  settle();
  EXPECT_EQ(answers(), Ops{});
  EXPECT_FALSE(api_.small());
}

TEST_F(BridgeMessages, CallsRunInArrivalOrderOffTheGuiThread) {
  host_.deliver(*window_, envelope("1", "set_small", "[true]"), kPage);
  host_.deliver(*window_, envelope("2", "set_small", "[0]"), kPage);
  host_.deliver(*window_, envelope("3", "set_small", "[\"x\"]"), kPage);
  settle();
  EXPECT_EQ(answers(), (Ops{"(1,true,\"true\")", "(2,true,\"false\")", "(3,true,\"true\")"}));
  // Each set_small waited for the GUI thread, which the test thread pumped.
  Ops window_ops;
  for (const auto& op : host_.ops()) {
    if (op.rfind("run_script", 0) != 0) window_ops.push_back(op);
  }
  EXPECT_EQ(window_ops,
            (Ops{"is_fullscreen", "toggle_fullscreen", "resize 560x460", "move 40,40", "toggle_fullscreen",
                 "is_fullscreen", "toggle_fullscreen", "resize 560x460", "move 40,40"}));
}

TEST_F(BridgeMessages, ResultsTravelAsTheirJsonTextInAScriptString) {
  test::TempDir dir;
  setenv("VTL_SAVE_DIR", dir.path().c_str(), 1);
  setenv("APPDATA", dir.path().c_str(), 1);
  store::settle_paths();
  test::write_file(
      dir.path() / "Vantorel" / "GameData.json",
      "{\"__proto__\": {\"a\": NaN}, \"big\": 123456789012345678901234567890, \"s\": \"\\\"\\ud800\"}");

  host_.deliver(*window_, envelope("1", "load", "[]"), kPage);
  settle();
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0],
            "(1,true,\"{\\\"__proto__\\\": {\\\"a\\\": NaN}, \\\"big\\\": 123456789012345678901234567890, "
            "\\\"s\\\": \\\"\\\\\\\"\\\\ud800\\\"}\")");
  unsetenv("VTL_SAVE_DIR");
  unsetenv("APPDATA");
}

TEST_F(BridgeMessages, BigArgumentsComeInPartsEachAcknowledged) {
  test::TempDir dir;
  setenv("VTL_SAVE_DIR", dir.path().c_str(), 1);
  setenv("APPDATA", dir.path().c_str(), 1);
  store::settle_paths();
  // The length only sizes the room for the whole text, three bytes for each
  // of the page's UTF-16 units: shorter than the text or far beyond it, the
  // parts join all the same, but for a text that the room cannot hold.
  const auto part = [&](const std::string& id, int index, const std::string& text,
                        const std::string& secret = "", const std::string& length = "3") {
    return "\x01" + (secret.empty() ? secret_ : secret) + " page1 " + id + " " + std::to_string(index) + " " +
           length + " " + text;
  };
  // A load: its arguments are read, and its answer tells that they were.
  const auto parts_envelope = [&](const std::string& id, int parts) {
    return "{\"id\":" + id + ",\"op\":\"load\",\"secret\":\"" + secret_ +
           "\",\"token\":\"page1\",\"parts\":" + std::to_string(parts) + "}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    Ops acks;
    Ops answers;  // in any order
  };
  // More parts than wait for the reader at once, some acknowledged only as it
  // reads them.
  std::vector<std::string> many{part("7", 0, "[1", "", "23")};
  for (int i = 1; i < 11; ++i) many.push_back(part("7", i, ",1", "", "23"));
  many.push_back(part("7", 11, "]", "", "23"));
  many.push_back(parts_envelope("7", 12));
  const Case cases[] = {
      {"many parts, each acknowledged once", many, Ops(12, "7"), {"(7,true,\"null\")"}},
      {"joined in order",
       {part("7", 0, "[\"x"), part("7", 1, "\"]"), parts_envelope("7", 2)},
       {"7", "7"},
       {"(7,true,\"null\")"}},
      {"an earlier call's parts dropped",
       {part("6", 0, "[0"), part("7", 0, "[1"), part("7", 1, "]"), parts_envelope("7", 2)},
       {"6", "7", "7"},
       {"(7,true,\"null\")"}},
      {"a page that went while sending: its parts dropped",
       {part("7", 0, "[0"), part("7", 1, ","), part("7", 0, "[1"), part("7", 1, "]"), parts_envelope("7", 2)},
       {"7", "7", "7", "7"},
       {"(7,true,\"null\")"}},
      {"a part out of turn",
       {part("7", 0, "[1"), part("7", 2, "]"), parts_envelope("7", 2)},
       {"7"},
       {"(7,false,\"malformed call\")"}},
      {"a part missing",
       {part("7", 0, "[1"), parts_envelope("7", 2)},
       {"7"},
       {"(7,false,\"malformed call\")"}},
      {"a length far beyond the text",
       {part("7", 0, "[1", "", "999999999999999"), part("7", 1, "]", "", "999999999999999"),
        parts_envelope("7", 2)},
       {"7", "7"},
       {"(7,true,\"null\")"}},
      {"a text longer than its room",
       {part("7", 0, "[11111111111111,", "", "1"), part("7", 1, "22222222222222]", "", "1"),
        parts_envelope("7", 2)},
       {"7", "7"},
       {"(7,false,\"invalid arguments\")"}},
      {"a part without its length is ignored",
       {part("7", 0, "[1", "", "x"), parts_envelope("7", 1)},
       {},
       {"(7,false,\"malformed call\")"}},
      {"a part with a wrong secret is ignored",
       {part("7", 0, "[1"), part("7", 1, "]", std::string(32, '0')), parts_envelope("7", 2)},
       {"7"},
       {"(7,false,\"malformed call\")"}},
      {"parts of another call",
       {part("6", 0, "[1]"), parts_envelope("7", 1)},
       {"6"},
       {"(7,false,\"malformed call\")"}},
      {"window control in between",
       {part("7", 0, "[1"), envelope("8", "set_small", "[0]"), part("7", 1, "]"), parts_envelope("7", 2)},
       {"7", "7"},
       {"(7,true,\"null\")", "(8,true,\"false\")"}},
      {"both parts and arguments",
       {part("7", 0, "[1]"), "{\"id\":7,\"op\":\"load\",\"secret\":\"" + secret_ +
                                 "\",\"token\":\"page1\",\"parts\":1,\"args\":\"[1]\"}"},
       {"7"},
       {"(7,false,\"malformed call\")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clear_ops();
    for (const auto& m : c.messages) host_.deliver(*window_, m, kPage);
    settle();
    Ops acks;
    for (const auto& op : host_.ops()) {
      const std::string mark = "run_script window.__vtl_part&&window.__vtl_part(\"page1\",";
      if (op.rfind(mark, 0) == 0) acks.push_back(op.substr(mark.size(), op.size() - mark.size() - 1));
    }
    EXPECT_EQ(acks, c.acks);
    Ops got = answers();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.answers);
  }
  unsetenv("VTL_SAVE_DIR");
  unsetenv("APPDATA");
}

// A text in parts whose envelope never comes holds no lane: the next page's
// calls are served, and once the window has gone no call is left waiting.
TEST_F(BridgeMessages, AnUnfinishedTextInPartsHoldsNothingUp) {
  const std::string unfinished = "\x01" + secret_ + " page1 7 0 9 [1,";
  host_.deliver(*window_, unfinished, kPage);
  probe_token_ = "page2";  // the next page speaks
  settle();
  EXPECT_EQ(answers(), Ops{}) << "the unfinished call was answered";

  host_.deliver(*window_, unfinished, kPage);
  ASSERT_TRUE(host_.destroy(*window_));
  EXPECT_TRUE(host_.pump_until([&] { return host_.wait_for_calls(0ms); }, 10s))
      << "a call waits for the parts of a window that has gone";
  EXPECT_EQ(answers(), Ops{});
}

TEST_F(BridgeMessages, BigAnswersComeInPartsThatJoinToTheWhole) {
  test::TempDir dir;
  setenv("VTL_SAVE_DIR", dir.path().c_str(), 1);
  setenv("APPDATA", dir.path().c_str(), 1);
  store::settle_paths();
  // Characters of two, three and four bytes and escapes all through it, so
  // that parts end next to each of them.
  std::string text;
  while (text.size() < (5u << 19)) text += "ab\xC3\xA9\"c\xE2\x82\xAC\\\xF0\x9F\x98\x80 ";
  const json::Document record = json::Object{{"max", 3}, {"text", text}};
  test::write_file(dir.path() / "Vantorel" / "GameData.json", json::to_text(record));

  host_.deliver(*window_, envelope("1", "load", "[]"), kPage);
  ASSERT_TRUE(host_.pump_until([&] { return !answers().empty(); }, 10s));
  std::string joined;
  std::size_t parts = 0;
  const auto literal = [](const std::string& op, std::string_view head) {
    const auto value = json::parse(std::string_view(op).substr(head.size(), op.size() - head.size() - 1));
    return value && value->root().is_string() ? std::string(value->root().as_string())
                                              : std::string("(not a string)");
  };
  for (const auto& op : host_.ops()) {
    const std::string_view part_head =
        "run_script window.__vtl_reply_part&&window.__vtl_reply_part(\"page1\",1,";
    const std::string_view last_head = "run_script window.__vtl_reply&&window.__vtl_reply(\"page1\",1,true,";
    if (op.rfind(part_head, 0) == 0) {
      joined += literal(op, part_head);
      ++parts;
    } else if (op.rfind(last_head, 0) == 0) {
      joined += literal(op, last_head);
    }
  }
  EXPECT_GE(parts, 2u);
  EXPECT_EQ(json::parse(joined), record);
  unsetenv("VTL_SAVE_DIR");
  unsetenv("APPDATA");
}

// Call ids start at 1 on every page: an answer is for the page that made the
// call, and one for a page that has gone never reaches the next.
TEST_F(BridgeMessages, AnAnswerForAPageThatHasGoneIsDropped) {
  // The old page's call waits for the GUI thread, which the test pumps only
  // once the next page has spoken.
  host_.deliver(*window_, envelope("1", "set_small", "[true]", "oldpage"), kPage);
  host_.deliver(*window_, envelope("1", "set_small", "[false]", "newpage"), kPage);
  probe_token_ = "newpage";
  settle();
  EXPECT_EQ(answers("newpage"), Ops{"(1,true,\"false\")"});
  // Both calls ran, in order: the old page's call still did its work.
  EXPECT_FALSE(api_.small());
  Ops window_ops;
  for (const auto& op : host_.ops()) {
    if (op.rfind("run_script", 0) != 0) window_ops.push_back(op);
  }
  EXPECT_EQ(window_ops,
            (Ops{"is_fullscreen", "toggle_fullscreen", "resize 560x460", "move 40,40", "toggle_fullscreen"}));
}

// A close hides the window at once, runs the flush, and destroys the window
// once the page's bridge says that everything is sent; while the page is
// still sending, the window stays, however long past the flush's second.
TEST_F(BridgeMessages, ACloseWaitsForThePageToSayItHasSentEverything) {
  const std::string flushed = "{\"secret\":\"" + secret_ + "\",\"token\":\"page1\",\"flushed\":true}";
  host_.on_closing(*window_, [&] { host_.run_script(*window_, "flush"); });
  host_.close_by_user(*window_);
  host_.close_by_user(*window_);  // a second request changes nothing
  EXPECT_EQ(host_.ops(), (Ops{"hide", "run_script flush"}));

  const auto until = std::chrono::steady_clock::now() + 2 * Host::kFlushBound;
  for (int part = 0; std::chrono::steady_clock::now() < until; ++part) {
    host_.deliver(*window_, "\x01" + secret_ + " page1 7 " + std::to_string(part) + " 9 x", kPage);
    host_.pump_until([] { return false; }, 100ms);
    ASSERT_EQ(host_.windows(), std::vector<Window*>{window_}) << "destroyed while the page was sending";
  }
  host_.deliver(*window_, flushed, kPage);
  EXPECT_TRUE(host_.pump_until([&] { return host_.windows().empty(); }, 5s));
  EXPECT_EQ(host_.ops().back(), "destroy");
}

// A page's window (window.open of the game's own page) is a small window with
// the opener's title and bridge. Its own close runs its page's flush, once,
// and waits for the page's word; the opener's flush without a close (the
// session's end asking for the saves) leaves it; the opener's close closes it
// without flushing it a second time (the program's closing hook has flushed
// every window).
TEST_F(BridgeMessages, APagesWindowIsFlushedAtItsOwnCloseAndClosesWithItsOpener) {
  const std::string credits = "http://127.0.0.1:4000/credits.html";
  const std::string flush = "run_script " + std::string(kFlushScript);
  const auto flushed = [&](const std::string& token) {
    return "{\"secret\":\"" + secret_ + "\",\"token\":\"" + token + "\",\"flushed\":true}";
  };
  const auto flushes = [&] {
    const Ops ops = host_.ops();
    return std::count(ops.begin(), ops.end(), flush);
  };
  Window* page = host_.open_page_window(*window_, credits);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(host_.ops(), Ops{"create Vantorel " + credits + " 980x780 resizable"});
  EXPECT_EQ(page->options().bridge, &api_);

  // The opener's flush without a close (the session wants the saves now) is
  // done once every window's page has had its say.
  bool saved_now = false;
  ASSERT_TRUE(host_.save_now(*window_, [&] { saved_now = true; }));
  host_.pump_until([] { return false; }, 50ms);
  host_.deliver(*window_, flushed("page1"), kPage);
  host_.pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(saved_now) << "done before the page's window said it was done";
  host_.deliver(*page, flushed("page2"), credits);
  ASSERT_TRUE(host_.pump_until([&] { return saved_now; }, 5s));
  host_.pump_until([] { return false; }, 50ms);
  const Ops after_save = host_.ops();
  EXPECT_EQ(std::count(after_save.begin(), after_save.end(), "hide"), 0) << "the opener's flush closed it";

  host_.clear_ops();
  host_.close_by_user(*page);
  EXPECT_EQ(host_.ops(), (Ops{"hide", flush}));
  host_.pump_until([] { return false; }, 100ms);
  EXPECT_EQ(host_.windows(), (std::vector<Window*>{window_, page}))
      << "gone before its page said it was done";
  host_.deliver(*page, flushed("page2"), credits);
  EXPECT_TRUE(host_.pump_until([&] { return host_.windows() == std::vector<Window*>{window_}; }, 5s));

  Window* another = host_.open_page_window(*window_, credits);
  ASSERT_NE(another, nullptr);
  host_.clear_ops();
  host_.close_by_user(*window_);
  EXPECT_TRUE(host_.pump_until([&] { return host_.windows().empty(); }, 5s));
  EXPECT_EQ(flushes(), 0) << "flushed again with its opener";
}

// A flush whose Promise has not settled says so: the close waits for it
// past the quiet second, until the page says it has sent everything.
TEST_F(BridgeMessages, ACloseWaitsPastTheQuietSecondForAFlushStillAtWork) {
  const std::string pending = "{\"secret\":\"" + secret_ + "\",\"token\":\"page1\",\"pending\":true}";
  const std::string flushed = "{\"secret\":\"" + secret_ + "\",\"token\":\"page1\",\"flushed\":true}";
  host_.close_by_user(*window_);
  host_.deliver(*window_, pending, kPage);
  host_.pump_until([] { return false; }, 3 * Host::kFlushBound);
  ASSERT_EQ(host_.windows(), std::vector<Window*>{window_}) << "destroyed while the flush was at work";
  host_.deliver(*window_, flushed, kPage);
  EXPECT_TRUE(host_.pump_until([&] { return host_.windows().empty(); }, 5s));
  EXPECT_EQ(host_.ops().back(), "destroy");
}

TEST_F(BridgeMessages, ACloseThatHearsNothingFromThePageEndsAfterTheFlushBound) {
  host_.close_by_user(*window_);
  EXPECT_EQ(host_.windows(), std::vector<Window*>{window_});
  EXPECT_TRUE(host_.pump_until([&] { return host_.windows().empty(); }, 10 * Host::kFlushBound));
  EXPECT_EQ(host_.ops(), (Ops{"hide", "destroy"}));
}

// Another writer holds the saves here (the save lock), so the save-side calls
// stay in flight exactly as long as the test wants.
TEST_F(BridgeMessages, WindowControlIsAnsweredWhileSaveSideCallsWaitInOrder) {
  test::TempDir dir;
  setenv("VTL_SAVE_DIR", dir.path().c_str(), 1);
  setenv("APPDATA", dir.path().c_str(), 1);
  store::settle_paths();
  std::optional<store::SaveLock> other_writer;
  other_writer.emplace();
  ASSERT_TRUE(other_writer->held());
  const auto answered = [&](std::size_t n) {
    return host_.pump_until([&] { return answers().size() >= n; }, 5s);
  };

  host_.deliver(*window_, envelope("1", "save_game_data", R"([{"max": 1}])"), kPage);
  host_.deliver(*window_, envelope("2", "save_game_data", R"([{"max": 2}])"), kPage);
  host_.deliver(*window_, envelope("3", "set_small", "[true]"), kPage);
  const bool control_answered = answered(1);
  EXPECT_TRUE(control_answered) << "window control waited for the saves";
  EXPECT_EQ(answers(), Ops{"(3,true,\"true\")"});
  EXPECT_TRUE(api_.small());

  other_writer.reset();
  ASSERT_TRUE(answered(3));
  EXPECT_EQ(answers(), (Ops{"(3,true,\"true\")", "(1,true,\"true\")", "(2,true,\"true\")"}))
      << "the saves in the order they came";
  EXPECT_TRUE(host_.wait_for_calls(10s));
  EXPECT_EQ(test::read_file(store::SAVE_PATH()), R"({"max": 2, "gameData": {"vtl_prog_v2": "2"}})");
  unsetenv("VTL_SAVE_DIR");
  unsetenv("APPDATA");
}

}  // namespace
}  // namespace vtl
