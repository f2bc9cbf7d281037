// A game's page in the launcher as in a browser, checked from outside in the
// real engine: the look of a page that sets no background and of a dark one
// (what the screen shows before the first frame and after), the player's
// language, navigator.storage, the page's own dialogs, and the sounds that a
// game loads as GameMaker's and other engines' runtimes do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/screen.h"

namespace vtl::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "^Vantorel$";
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// Takes the head of the first request made to it, answering every request
// with an empty 204 that any origin may read.
class RequestCatcher {
 public:
  RequestCatcher() {
    listener_ = listen_on_loopback(4, port_);
    if (listener_ < 0) throw std::runtime_error("the catcher cannot listen");
    head_ = std::async(std::launch::async, [this] { return take_one(); });
  }
  ~RequestCatcher() {
    shutdown(listener_, SHUT_RDWR);
    if (head_.valid()) head_.wait();
    close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The value of header `name` in the first request, waiting for it; "" when none came.
  std::string header(const std::string& name) {
    if (head_.wait_for(20s) != std::future_status::ready) return "";
    std::smatch found;
    const std::string head = head_.get();
    if (!std::regex_search(head, found, std::regex("\r\n" + name + ":[ \t]*([^\r]*)", std::regex::icase)))
      return "";
    return found[1];
  }

 private:
  std::string take_one() {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return "";
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n";
    send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(connection);
    return head;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::future<std::string> head_;
};

class BrowserParity : public OnXSession<> {
 protected:
  // Starts the launcher on the driver's page (`extra` in its head) and waits
  // for its window and its page's start.
  std::string start_game(const std::string& extra = "", const std::vector<std::string>& wrapper = {}) {
    run_.reset();
    run_ = std::make_unique<LauncherRun>(*display_, dir_.path(), driver_.page(extra), wrapper);
    EXPECT_TRUE(driver_.take_report("start", 30s).has_value()) << "the page did not start";
    const auto window = display_->wait_window(kTitle, 10s);
    EXPECT_TRUE(window.has_value()) << "no window";
    return window.value_or("");
  }

  void quit() {
    EXPECT_EQ(driver_.eval("return await vantorel.api.exit()"), "ok:true");
    EXPECT_TRUE(run_->process().wait(15s).exited);
    run_.reset();
  }

  // The colour at the middle of the screen (full screen: of the page).
  Rgb middle(const std::string& shot = "") {
    const auto screen = Screen::take(*display_, shot.empty() ? fs::path() : shots() / shot);
    return screen ? screen->at(XSession::kWidth / 2, XSession::kHeight / 2) : Rgb{-1, -1, -1};
  }
};

// A page that sets no background shows white, as in a browser, and a dark
// page its own colour; before either has drawn its first frame (here held
// back by a script that waits four seconds in the page's head), the screen
// is black, never white: a dark game does not flash light at its start.
TEST_F(BrowserParity, ShowsAPageOnABrowsersWhiteWithNoLightBeforeADarkGameDraws) {
  // Two synchronous requests to the driver for commands of a page that does
  // not exist: each is answered, empty, after two seconds.
  const std::string hold =
      "for (let i = 0; i < 2; i++) { const r = new XMLHttpRequest();"
      " r.open('GET', DRIVER + '/next?page=hold', false); try { r.send(); } catch (e) {} }\n";
  struct Case {
    const char* name;
    const char* colour_script;
    Rgb expected;
  };
  const Case cases[] = {
      {"a page that sets no background", "", kWhite},
      {"a dark page", "document.documentElement.style.background = '#203040';", Rgb{0x20, 0x30, 0x40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_game(std::string(c.colour_script) + "\n" + hold);
    const Rgb before = middle(std::string(c.name) + "-before.png");
    EXPECT_TRUE(near(before, kBlack)) << "before the first frame: " << hex(before);
    ASSERT_TRUE(driver_.take_report("load", 30s).has_value());
    Rgb after;
    EXPECT_TRUE(eventually([&] { return near(after = middle(), c.expected, 8); }, 10s))
        << "after the first frame: " << hex(after);
    middle(std::string(c.name) + "-after.png");
    quit();
  }
}

// navigator.language, Intl and the Accept-Language of every request follow
// the player's locale as a browser derives them; a locale that names no
// language (C, as minimal systems and containers set it, or none) gives
// en-US. WebKit gives a page the first language only in
// navigator.languages, as Safari does.
TEST_F(BrowserParity, SpeaksThePlayersLanguage) {
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    const char* language;
    const char* accept_language_start;
  };
  const Case cases[] = {
      {"C.UTF-8", {}, "en-US", "en-US"},
      {"de_DE.UTF-8", {"/usr/bin/env", "LANG=de_DE.UTF-8"}, "de-DE", "de-DE"},
      {"no locale at all", {"/usr/bin/env", "-u", "LANG"}, "en-US", "en-US"},
      {"LANGUAGE's list", {"/usr/bin/env", "LANG=pt_BR.UTF-8", "LANGUAGE=pt_BR:fr"}, "pt-BR", "pt-BR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_game("", c.wrapper);
    ASSERT_TRUE(driver_.take_report("load", 30s).has_value());
    RequestCatcher catcher;
    EXPECT_EQ(driver_.eval("return [navigator.language, navigator.languages.join(','),"
                           " new Intl.NumberFormat().resolvedOptions().locale].join(' ')"),
              std::string("ok:") + c.language + " " + c.language + " " + c.language);
    EXPECT_EQ(driver_.eval("await fetch('http://127.0.0.1:" + std::to_string(catcher.port()) +
                           "/language'); return 1"),
              "ok:1");
    const std::string accepted = catcher.header("Accept-Language");
    EXPECT_EQ(accepted.rfind(c.accept_language_start, 0), 0u) << accepted;
    quit();
  }
}

// navigator.storage is there, as on a browser's secure page: a game that
// asks for its quota or for persistent storage at its start runs on.
TEST_F(BrowserParity, GivesThePageNavigatorStorage) {
  start_game();
  ASSERT_TRUE(driver_.take_report("load", 30s).has_value());
  EXPECT_EQ(driver_.eval("const s = navigator.storage, e = await s.estimate();"
                         " return [isSecureContext, typeof e.quota, typeof e.usage,"
                         " typeof await s.persisted(), typeof await s.persist()].join(' ')"),
            "ok:true number number boolean boolean");
  quit();
}

// alert, confirm and prompt are shown in boxes titled with the game's name,
// never with the engine's "JavaScript - http://127.0.0.1:<port>/...", and
// the page gets the player's answer.
TEST_F(BrowserParity, TitlesThePagesDialogsWithTheGamesName) {
  struct Case {
    const char* name;
    const char* script;
    const char* keys;
    const char* answer;
  };
  const Case cases[] = {
      {"alert", "alert('Level one is done'); return 'read'", "Return", "ok:read"},
      {"confirm, yes", "return confirm('Start again?')", "Return", "ok:true"},
      {"confirm, no", "return confirm('Start again?')", "Escape", "ok:false"},
      {"prompt", "return prompt('Your name?', 'Pilot')", "Return", "ok:Pilot"},
      {"prompt, cancelled", "return prompt('Your name?', 'Pilot')", "Escape", "ok:null"},
  };
  const std::string window = start_game();
  ASSERT_TRUE(driver_.take_report("load", 30s).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async, [&] { return driver_.eval(c.script, 30s); });
    // The game's window and its dialog, of the same name.
    EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 2; }, 10s));
    EXPECT_TRUE(display_->windows("JavaScript").empty());
    std::this_thread::sleep_for(300ms);  // the box takes the keys once mapped
    display_->key(c.keys);
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_TRUE(eventually([&] { return display_->windows(kTitle).size() == 1; }, 10s));
  }
  quit();
}

// A game's sounds, loaded as GameMaker's runtime loads them (the file's
// bytes through XMLHttpRequest, then the Web Audio API's decodeAudioData)
// and played in an <audio> element, in every format the game's folder is
// served with a sound type for. The audio context runs without a click.
// What the engine answers a sound it cannot read is what a GameMaker export
// meets as "Could not determine type of stream" and "Failed to decode audio
// data": a file that the game asks for and its folder does not hold (a name
// in another case, say) is answered 404, its text is no sound, and
// developer mode names the address that failed.
TEST_F(BrowserParity, DecodesAndPlaysAGamesSoundsInEveryFormat) {
  struct Case {
    const char* file;
    const char* encoder;  // GStreamer's, with its muxer
  };
  const Case cases[] = {
      {"tone.ogg", "vorbisenc ! oggmux"}, {"tone.opus", "opusenc ! oggmux"},
      {"tone.mp3", "lamemp3enc"},         {"tone.wav", "wavenc"},
      {"tone.m4a", "avenc_aac ! mp4mux"}, {"tone.weba", "opusenc ! webmmux"},
      {"tone.flac", "flacenc"},
  };
  start_game("", {"/usr/bin/env", "VTL_DEVTOOLS=1"});
  ASSERT_TRUE(driver_.take_report("load", 30s).has_value());
  const fs::path sounds = dir_.path() / "app" / "sounds";
  fs::create_directories(sounds);
  const std::string load = R"js(
    const bytes = await new Promise((ok, bad) => {
      const r = new XMLHttpRequest();
      r.open('GET', 'sounds/' + FILE);
      r.responseType = 'arraybuffer';
      r.onload = () => ok(r.response);
      r.onerror = () => bad(new Error('the request failed'));
      r.send();
    });
    window.ctx = window.ctx || new AudioContext();
    try {
      const buffer = await ctx.decodeAudioData(bytes);
      if (!(buffer.duration > 0.3)) return 'too short: ' + buffer.duration;
    } catch (e) { return 'decode failed: ' + e; }
    const audio = new Audio('sounds/' + FILE);
    audio.volume = 0.01;
    try { await audio.play(); } catch (e) { return 'play failed: ' + e; }
    audio.pause();
    return 'played';)js";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(test::capture(std::string(VTL_MAKE_AUDIO_PATH) + " '" + c.encoder + "' '" +
                            (sounds / c.file).string() + "' >/dev/null 2>&1; echo $?"),
              "0\n")
        << "the test's GStreamer cannot encode " << c.file;
    EXPECT_EQ(driver_.eval("const FILE = '" + std::string(c.file) + "';" + load, 20s), "ok:played");
  }
  EXPECT_EQ(driver_.eval("return ctx.state"), "ok:running");

  EXPECT_EQ(driver_.eval("const FILE = 'Tone.OGG';" + load, 20s),
            "ok:decode failed: EncodingError: Decoding failed");
  EXPECT_TRUE(eventually(
      [&] {
        const std::string out = log();
        return out.find("Could not determine type of stream") != std::string::npos &&
               out.find("failed to load: http://127.0.0.1:") != std::string::npos &&
               out.find("/sounds/Tone.OGG (status 404)") != std::string::npos;
      },
      10s))
      << log();
  quit();
}

}  // namespace
}  // namespace vtl::e2e
