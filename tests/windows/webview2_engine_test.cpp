// The WebView2 engine (engine_webview2.cpp) in the Windows host's window, over
// a stand-in runtime written against the SDK's interfaces (webview2_standin.h),
// in a real X session (Wine under Xvfb with openbox; run_in_x.sh provides it).

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "host/console_relay.h"
#include "host/host.h"
#include "host/languages.h"
#include "host/page_keeper.h"
#include "program/api.h"
#include "program/startup.h"
#include "tests/windows/webview2_standin.h"
#include "tests/windows/window_helpers.h"
#include "webview2/engine_webview2.h"

namespace vtl {

namespace win32 {
// The engine of this test program: the real one, over the stand-in runtime.
std::unique_ptr<EngineRuntime> make_engine_runtime() {
  return make_webview2_runtime(standin::loader());
}
}  // namespace win32

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::find_window;
namespace standin = win32::standin;

constexpr char kPage[] = "http://127.0.0.1:9/game.html?max=0";
constexpr char kOrigin[] = "http://127.0.0.1:9";
constexpr char kElsewhere[] = "http://127.0.0.2:9";

std::ptrdiff_t position(const std::vector<std::string>& log, const std::string& entry) {
  const auto it = std::find(log.begin(), log.end(), entry);
  return it == log.end() ? -1 : it - log.begin();
}

bool logged(const std::string& entry) {
  return position(standin::log(), entry) >= 0;
}

// The last "<prefix>..." entry, or "" when there is none.
std::string last(const std::string& prefix) {
  const auto log = standin::log();
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->rfind(prefix, 0) == 0) return *it;
  }
  return "";
}

// How many entries are `entry`.
int count(const std::string& entry) {
  const auto log = standin::log();
  return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

// A window of the host's other than `game`, as the system lists it; null
// when there is none.
HWND other_window(HWND game) {
  struct Search {
    HWND game;
    HWND found = nullptr;
  } search{game};
  ::EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        wchar_t name[64] = L"";
        ::GetClassNameW(hwnd, name, 64);
        if (hwnd == s.game || std::wstring_view(name) != L"VantorelWindow" || !::IsWindowVisible(hwnd))
          return TRUE;
        s.found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring window_title(HWND hwnd) {
  wchar_t title[128] = L"";
  ::GetWindowTextW(hwnd, title, 128);
  return title;
}

// The log, for a failure's message.
std::string everything_logged() {
  std::string all;
  for (const auto& entry : standin::log()) all += entry.substr(0, 120) + "\n";
  return all;
}

std::string bounds_of(const RECT& r) {
  return "bounds " + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

std::string client_bounds(HWND hwnd) {
  RECT client{};
  ::GetClientRect(hwnd, &client);
  return bounds_of(client);
}

// Whether the bridge call `id` was answered in the page, through ExecuteScript.
bool answered(int id) {
  const std::string reply = "__vtl_reply(\"page1\"," + std::to_string(id) + ",true,";
  const auto log = standin::log();
  return std::any_of(log.begin(), log.end(), [&](const std::string& e) {
    return e.rfind("execute ", 0) == 0 && e.find(reply) != std::string::npos;
  });
}

// An environment variable of this process set (or removed, for null) for a
// while, then as it was.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t before[256];
    const DWORD n = ::GetEnvironmentVariableW(name, before, 256);
    if (n > 0 && n < 256) before_ = std::wstring(before, n);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, before_ ? before_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> before_;
};

class WebView2EngineTest : public ::testing::Test {
 protected:
  // When `drive` starts: once the page has loaded (its first navigation has
  // completed), or once its load has been asked for.
  enum class Drive { once_loaded, once_asked };

  // Runs the game's window with the launcher's closing hook on the stand-in
  // configured as `settings`: the GUI loop here, `drive` on a thread of its
  // own once the page has been loaded (or asked for). The loop's result.
  // Each run starts on a machine where no browser of an earlier run is left,
  // unless `after_earlier` (a start right after a close).
  bool run_with(const standin::Settings& settings, const std::function<void(Window&, HWND)>& drive,
                Drive when = Drive::once_loaded, bool after_earlier = false) {
    if (!after_earlier) {
      EXPECT_TRUE(standin::browsers_gone(10s)) << "a browser of an earlier run lives on";
    }
    standin::configure(settings);
    host_ = make_platform_host();
    EXPECT_NE(host_, nullptr);
    if (host_ == nullptr) return false;
    Window* window = host_->create_window(test::game_window(kPage, &api_));
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return false;
    api_.bind_window(window);
    Host& host = *host_;
    host.on_closing(*window, [&host] { _on_closing(host); });
    std::thread driver([&, window] {
      HWND hwnd = nullptr;
      if (eventually([&] {
            return (hwnd = find_window()) != nullptr && ::IsWindowVisible(hwnd) &&
                   logged(std::string("navigate ") + kPage) &&
                   (when == Drive::once_asked || logged("navigation-completed"));
          })) {
        drive(*window, hwnd);
      } else {
        ADD_FAILURE() << "the page was never loaded";
        host.destroy(*window);
      }
    });
    const bool ran = host_->run("profile", false) == Host::LoopEnd::closed;
    driver.join();
    return ran;
  }

  // Makes the stand-in page act (webview2_standin.h).
  bool page_does(Window& window, const std::string& script) { return host_->run_script(window, script); }

  // The page posts a bridge call, as bridge.js does, from a frame at `source`
  // in a top-level page at `page`.
  bool page_calls(Window& window, const std::string& source, const std::string& page, int id) {
    return page_does(window, standin::kPost + source + " " + page + "\n" + envelope(id, "[false]"));
  }

  // The secret of the bridge script that the engine put in place.
  static std::string secret() {
    const std::string bridge = standin::added_script();
    const std::size_t at = bridge.find("var secret = \"");
    if (at == std::string::npos) return "";
    return bridge.substr(at + 14, bridge.find('"', at + 14) - (at + 14));
  }

  // A set_small call as bridge.js posts it; `args` is JSON text without
  // double quotes.
  static std::string envelope(int id, const std::string& args, const std::string& op = "set_small") {
    return "{\"id\":" + std::to_string(id) + ",\"op\":\"" + op + "\",\"secret\":\"" + secret() +
           "\",\"token\":\"page1\",\"args\":\"" + args + "\"}";
  }
  // The bridge's word that everything the page handed over is sent.
  static std::string flushed() {
    return "{\"secret\":\"" + secret() + "\",\"token\":\"page1\",\"flushed\":true}";
  }

  Api api_;
  std::unique_ptr<Host> host_;
};

// The environment gets the autoplay argument; the bridge script is in place
// before the page is first loaded; the controller is shown, given the focus
// and the window's dark background.
TEST_F(WebView2EngineTest, BringsUpTheViewWithTheBridgeBeforeThePage) {
  const bool ran = run_with({}, [&](Window&, HWND hwnd) {
    const auto log = standin::log();
    EXPECT_EQ(position(log, std::string("environment ") + "--autoplay-policy=no-user-gesture-required"), 0);
    const auto done = position(log, "add-script-done");
    ASSERT_GE(done, 0);
    EXPECT_LT(position(log, "add-script"), done);
    EXPECT_GT(position(log, std::string("navigate ") + kPage), done) << "the page loaded before the bridge";
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const auto& e) { return e.rfind("navigate ", 0) == 0; }), 1);
    EXPECT_NE(standin::added_script().find("var secret = \""), std::string::npos);
    EXPECT_GE(position(log, "visible 1"), 0);
    EXPECT_GE(position(log, "focus"), 0);
    EXPECT_GE(position(log, "background 255,0,0,0"), 0);
    EXPECT_EQ(last("bounds "), client_bounds(hwnd));
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(logged("controller-close"));
}

// The page is shown as a browser shows it: in the player's display language
// (a language tag, whatever the system names), and on white behind a page
// that sets no background once it has drawn its first frame, black before
// it and again for a load anew (a crash's), so that a dark game never
// flashes light.
TEST_F(WebView2EngineTest, ShowsThePageInThePlayersLanguageOnABrowsersWhite) {
  const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = L"";
    ULONG count = 0;
    ULONG size = LOCALE_NAME_MAX_LENGTH;
    ::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, name, &size);
    EXPECT_EQ(last("language "), "language " + checked_language_tag(narrow(name)));
    EXPECT_NE(standin::added_scripts().front().find("requestAnimationFrame"), std::string::npos);
    EXPECT_EQ(last("background "), "background 255,0,0,0");

    // The page's first frame, then a frame's page posting the mark (which
    // changes nothing more), then the page's process crashes.
    EXPECT_TRUE(page_does(window, standin::kPost + std::string(kPage) + " " + kPage + "\n\x03"));
    EXPECT_TRUE(eventually([] { return last("background ") == "background 255,255,255,255"; }))
        << everything_logged();
    EXPECT_TRUE(page_does(
        window,
        standin::kProcessFailed + std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)));
    EXPECT_TRUE(eventually([] { return last("background ") == "background 255,0,0,0"; }))
        << everything_logged();
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
}

// The page's own dialogs are the game's boxes, not the engine's (which name
// the loopback server and its port): the player is asked from the window's
// loop, and the page gets the answer.
TEST_F(WebView2EngineTest, AsksThePagesDialogsInTheGamesBoxes) {
  struct Case {
    const char* name;
    int kind;  // COREWEBVIEW2_SCRIPT_DIALOG_KIND
    const char* default_text;
    const char* answer;  // the player's
    const char* outcome;
  };
  const Case cases[] = {
      {"alert", COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, "-", "ok", "dialog 0 accepted "},
      {"confirm, OK", COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, "-", "ok", "dialog 1 accepted "},
      {"confirm, Cancel", COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, "-", "cancel", "dialog 1 dismissed"},
      {"prompt, typed", COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, "Pilot", "ok Ace", "dialog 2 accepted Ace"},
      {"prompt, cancelled", COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, "Pilot", "cancel", "dialog 2 dismissed"},
      {"leaving the page", COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD, "-", "ok", "dialog 3 accepted "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Settings settings;
    settings.dialog_answers = {c.answer};
    const bool ran = run_with(settings, [&](Window& window, HWND hwnd) {
      EXPECT_TRUE(logged("setting AreDefaultScriptDialogsEnabled=0"));
      EXPECT_TRUE(page_does(
          window, standin::kDialog + std::to_string(c.kind) + " " + c.default_text + "\nStart again?"));
      EXPECT_TRUE(eventually([&] { return logged(c.outcome); })) << everything_logged();
      const auto log = standin::log();
      EXPECT_LT(position(log, "asked dialog " + std::to_string(c.kind) + " Start again?"),
                position(log, c.outcome));
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
  }
}

// The player's save dialog (Wine's own, a real window) as the test finds it:
// by its title, and its file name box by the name in it.
HWND save_dialog(const std::wstring& name) {
  return ::FindWindowW(L"#32770", (L"Save \u201c" + name + L"\u201d").c_str());
}

// A child of `parent` of the class `kind` whose text is `text`; null when none.
HWND child_with_text(HWND parent, const wchar_t* kind, const std::wstring& text) {
  struct Search {
    const wchar_t* kind;
    const std::wstring* text;
    HWND found;
  } search{kind, &text, nullptr};
  ::EnumChildWindows(
      parent,
      [](HWND child, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        wchar_t name[64] = L"";
        ::GetClassNameW(child, name, 64);
        const int length = ::GetWindowTextLengthW(child);
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        ::GetWindowTextW(child, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(length));
        if (::lstrcmpiW(name, s.kind) != 0 || text != *s.text) return TRUE;
        s.found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The player's Downloads folder moved, for a while, to a folder of the
// test's own (the prefix's is the home folder it was made in, shared with
// Documents and the Desktop), then back: the known folder's entry in the
// user's shell folders, which Wine has no SHSetKnownFolderPath to change.
class ScopedDownloads {
 public:
  ScopedDownloads()
      : path_(std::filesystem::temp_directory_path() /
              ("vtl-player-downloads-" + std::to_string(::GetCurrentProcessId()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    wchar_t before[MAX_PATH] = L"";
    DWORD size = sizeof before;
    had_ =
        ::RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                       nullptr, before, &size) == ERROR_SUCCESS;
    if (had_) before_ = before;
    const std::wstring path = path_.wstring();
    moved_ = ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_EXPAND_SZ, path.c_str(),
                               static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~ScopedDownloads() {
    if (had_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_EXPAND_SZ, before_.c_str(),
                        static_cast<DWORD>((before_.size() + 1) * sizeof(wchar_t)));
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedDownloads(const ScopedDownloads&) = delete;
  ScopedDownloads& operator=(const ScopedDownloads&) = delete;
  // Whether Windows now names the test's folder as the Downloads folder.
  bool moved() const {
    PWSTR known = nullptr;
    const bool named = moved_ && SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known)) &&
                       std::filesystem::path(known) == path_;
    ::CoTaskMemFree(known);
    return named;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr wchar_t kKey[] =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr wchar_t kValue[] = L"{374DE290-123F-4565-9164-39C4925E467B}";  // FOLDERID_Downloads
  std::filesystem::path path_;
  std::wstring before_;
  bool had_ = false;
  bool moved_ = false;
};

// A download the page starts (an <a download>, a Blob of an "export" button)
// is never written in silence, nor with the engine's own download UI: the
// player's save dialog asks where, over the game, with the last part of the
// suggested name; the file lands where the player said, Cancel writes
// nothing, and a file already there is replaced only once the player has
// said so.
TEST_F(WebView2EngineTest, ADownloadGoesWhereThePlayersSaveDialogSays) {
  struct Case {
    const char* name;
    const char* suggested;  // by the page
    const wchar_t* typed;   // in the dialog's name box, then Save; null: Cancel
    bool there_before;      // a file of that name is there, and the player says to replace it
    bool bare = false;      // the name typed alone: saved in the folder the dialog opened in
  };
  const Case cases[] = {
      {"saved under the name the dialog was given", "saves/export.json", L"chosen.json", false},
      {"Cancel writes nothing", "export.json", nullptr, false},
      {"a file already there is replaced once the player says so", "export.json", L"export.json", true},
      {"the dialog opens in the Downloads folder", "export.json", L"vtl-chosen-download.json", false, true},
  };
  const ScopedDownloads player;
  ASSERT_TRUE(player.moved());
  const std::filesystem::path& downloads = player.path();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vtl-downloads-" + std::to_string(::GetCurrentProcessId()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path target =
        (c.bare ? downloads : folder) / (c.typed != nullptr ? c.typed : L"unused.json");
    std::filesystem::remove(target);
    if (c.there_before) std::ofstream(target, std::ios::binary) << "old";
    const std::wstring shown = std::filesystem::path(c.suggested).filename().wstring();
    bool asked_to_replace = false;
    const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
      EXPECT_TRUE(page_does(window, standin::kDownload + std::string(c.suggested) + "\n{\"max\":7}"));
      HWND dialog = nullptr;
      if (!eventually([&] { return (dialog = save_dialog(shown)) != nullptr && ::IsWindowVisible(dialog); },
                      30s)) {
        ADD_FAILURE() << "no save dialog\n" << everything_logged();
        ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return;
      }
      EXPECT_EQ(::GetWindow(dialog, GW_OWNER), hwnd) << "the dialog is not over the game's window";
      HWND name_box = nullptr;
      EXPECT_TRUE(eventually([&] { return (name_box = child_with_text(dialog, L"Edit", shown)) != nullptr; }))
          << "the name box does not hold the suggested name's last part";
      if (c.typed == nullptr || name_box == nullptr) {
        ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      } else {
        const std::wstring typed = c.bare ? std::wstring(c.typed) : target.wstring();
        ::SendMessageW(name_box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
        ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        if (c.there_before) {
          // The question before a file is replaced, owned by the dialog: Yes.
          HWND question = nullptr;
          asked_to_replace = eventually([&] {
            question = ::FindWindowExW(nullptr, nullptr, L"#32770", nullptr);
            for (; question != nullptr; question = ::FindWindowExW(nullptr, question, L"#32770", nullptr)) {
              if (::GetWindow(question, GW_OWNER) == dialog && ::IsWindowVisible(question)) return true;
            }
            return false;
          });
          if (asked_to_replace) ::PostMessageW(question, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
        }
      }
      EXPECT_TRUE(
          eventually([&] { return !last("download ").empty() && last("download ") != "download-ui"; }, 10s))
          << everything_logged();
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
    const auto log = standin::log();
    EXPECT_FALSE(logged("download-ui")) << "the engine's own download UI was asked for";
    if (c.typed == nullptr) {
      EXPECT_TRUE(logged("download cancelled")) << everything_logged();
      EXPECT_TRUE(std::filesystem::is_empty(folder));
    } else {
      EXPECT_EQ(last("download saved ").rfind("download saved ", 0), 0u) << everything_logged();
      EXPECT_EQ(read_file(target), "{\"max\":7}");
      EXPECT_EQ(asked_to_replace, c.there_before);
    }
  }
  std::filesystem::remove_all(folder);
}

// With no window to ask over (the page starts a download while the game
// closes), the file goes to the player's Downloads folder under a name that
// replaces nothing there, and a notice names it.
TEST_F(WebView2EngineTest, ADownloadWhileTheGameClosesGoesToDownloadsUnderANewNameWithANotice) {
  const ScopedDownloads player;
  ASSERT_TRUE(player.moved());
  const std::filesystem::path& downloads = player.path();
  const std::string name = "vtl-export-" + std::to_string(::GetCurrentProcessId()) + ".json";
  const std::filesystem::path taken = downloads / name;
  const std::filesystem::path expected = downloads / ("(2) " + name);
  std::ofstream(taken, std::ios::binary) << "old";
  standin::Settings settings;
  settings.script_ms = -1;  // the page's flush never says it is done: the close waits a while
  const bool ran = run_with(settings, [&](Window& window, HWND hwnd) {
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return logged("execute " + std::string(FLUSH_SCRIPT)); }));
    EXPECT_TRUE(page_does(window, standin::kDownload + name + "\n{\"max\":3}"));
    EXPECT_TRUE(eventually([&] { return !last("told saved ").empty(); })) << everything_logged();
    eventually([&] { return !::IsWindow(hwnd); });
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(logged("download-ui"));
  EXPECT_EQ(save_dialog(std::filesystem::path(name).wstring()), nullptr);
  ASSERT_TRUE(logged("download saved " + expected.string())) << everything_logged();
  EXPECT_TRUE(logged("told saved " + expected.string()));
  EXPECT_EQ(read_file(expected), "{\"max\":3}");
  EXPECT_EQ(read_file(taken), "old") << "a file already there was replaced";
}

// Release builds keep the engine's menu, developer tools, browser keys and
// zoom away from the game; others keep them for the developer. Swipes back
// and forward, autofill and password saving are off in both.
TEST_F(WebView2EngineTest, ReleaseSettings) {
  struct Case {
    const char* name;
    bool release;
    const char* bit;
  };
  const Case cases[] = {{"release", true, "0"}, {"developer", false, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ran = run_with({.release = c.release}, [&](Window&, HWND hwnd) {
      EXPECT_TRUE(logged("setting IsWebMessageEnabled=1"));
      EXPECT_TRUE(logged("setting IsStatusBarEnabled=0"));
      // Off in every build, as on Linux.
      for (const char* name :
           {"IsSwipeNavigationEnabled", "IsGeneralAutofillEnabled", "IsPasswordAutosaveEnabled"}) {
        EXPECT_TRUE(logged(std::string("setting ") + name + "=0")) << name;
      }
      for (const char* name :
           {"AreDefaultContextMenusEnabled", "AreDevToolsEnabled", "AreBrowserAcceleratorKeysEnabled",
            "IsZoomControlEnabled", "IsPinchZoomEnabled"}) {
        EXPECT_TRUE(logged(std::string("setting ") + name + "=" + c.bit)) << name;
      }
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
  }
}

// A web message from the top-level page of the own origin reaches the bridge
// and is answered through ExecuteScript; one from a frame or a page elsewhere
// is dropped.
TEST_F(WebView2EngineTest, WebMessagesReachTheBridgeFromTheOwnOriginOnly) {
  const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
    const std::string elsewhere = std::string(kElsewhere) + "/game.html";
    EXPECT_TRUE(page_calls(window, elsewhere, kPage, 1));      // a frame of another origin
    EXPECT_TRUE(page_calls(window, elsewhere, elsewhere, 2));  // the page has gone elsewhere
    EXPECT_TRUE(page_calls(window, kPage, kPage, 3));
    EXPECT_TRUE(eventually([] { return answered(3); })) << everything_logged();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(answered(1));
    EXPECT_FALSE(answered(2));
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
}

// A big call's text comes in parts of its own before its envelope, each
// acknowledged through ExecuteScript as it is taken in, and the call is
// answered once its envelope has come.
TEST_F(WebView2EngineTest, ABigCallComesInPartsEachAcknowledged) {
  const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
    const auto post = [&](const std::string& message) {
      return page_does(window, standin::kPost + std::string(kPage) + " " + kPage + "\n" + message);
    };
    const auto part = [](int index, const std::string& text) {
      return "\x01" + secret() + " page1 7 " + std::to_string(index) + " 7 " + text;
    };
    EXPECT_TRUE(post(part(0, "[fal")));
    EXPECT_TRUE(post(part(1, "se]")));
    EXPECT_TRUE(post("{\"id\":7,\"op\":\"set_small\",\"secret\":\"" + secret() +
                     "\",\"token\":\"page1\",\"parts\":2}"));
    EXPECT_TRUE(eventually([] { return answered(7); })) << everything_logged();
    const auto log = standin::log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& e) {
                              return e.rfind("execute ", 0) == 0 &&
                                     e.find("__vtl_part(\"page1\",7)") != std::string::npos;
                            }),
              2)
        << everything_logged();
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
}

// Top-level navigations and new windows: elsewhere goes to the player's
// browser (started from the loop, after the engine's handler has returned)
// only when the player asked for it, one at a time; an address of no origin
// of its own nowhere; a page of the game's own in a new window goes to no
// browser (it opens in a window of the host's:
// TheGamesOwnPageOpensInAWindowOfItsOwn), and the player's back and forward
// are cancelled in release builds.
TEST_F(WebView2EngineTest, NavigationsAndNewWindows) {
  const std::string own = std::string(kOrigin) + "/level2.html";
  const std::string away = std::string(kElsewhere) + "/news.html";
  const std::string user_part = "http://x@127.0.0.1:9/top.html";
  struct Case {
    const char* name;
    bool release;
    std::string script;
    std::string outcome;
    bool opened;  // in the player's browser, once
  };
  const Case cases[] = {
      {"own page", true, standin::kNavigate + own + " 1 0", "navigation " + own + " allowed", false},
      {"about:blank", true, std::string(standin::kNavigate) + "about:blank 0 0",
       "navigation about:blank cancelled", false},
      {"a page of the own host behind a user part", true, standin::kNavigate + user_part + " 0 0",
       "navigation " + user_part + " cancelled", false},
      {"a data: page", true, std::string(standin::kNavigate) + "data:text/html,hi 0 0",
       "navigation data:text/html,hi cancelled", false},
      {"page elsewhere", true, standin::kNavigate + away + " 1 0", "navigation " + away + " cancelled", true},
      {"page elsewhere by a script or a frame", true, standin::kNavigate + away + " 0 0",
       "navigation " + away + " cancelled", false},
      {"page elsewhere, asked again before the loop turns", true, standin::kNavigate + away + " 1 0 5",
       "navigation " + away + " cancelled", true},
      {"player's back", true, standin::kNavigate + own + " 1 1", "navigation " + own + " cancelled", false},
      {"page's own history.back", true, standin::kNavigate + own + " 0 1", "navigation " + own + " allowed",
       false},
      {"player's back, developer build", false, standin::kNavigate + own + " 1 1",
       "navigation " + own + " allowed", false},
      {"new window elsewhere", true, standin::kNewWindow + away, "new-window " + away + " handled", true},
      {"new window elsewhere by a script", true, standin::kNewWindow + away + " 0",
       "new-window " + away + " handled", false},
      {"new window of the own origin", true, standin::kNewWindow + own, "new-window " + own + " handled",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ran = run_with({.release = c.release}, [&](Window& window, HWND hwnd) {
      EXPECT_TRUE(page_does(window, c.script));
      EXPECT_TRUE(eventually([&] { return logged(c.outcome); }))
          << last("navigation ") << last("new-window ");
      const auto opened = [] { return !last("open ").empty(); };
      if (c.opened) {
        EXPECT_TRUE(eventually(opened));
        const auto log = standin::log();
        EXPECT_GT(position(log, "open " + away), position(log, c.outcome))
            << "the shell ran inside the handler";
        std::this_thread::sleep_for(100ms);
        const auto later = standin::log();
        EXPECT_EQ(std::count(later.begin(), later.end(), "open " + away), 1) << everything_logged();
      } else {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(opened());
      }
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
  }
}

// A page of the game's own asked for in a new window, by a script or by the
// player's click, opens in a second window of the host's list: a framed
// window of its own, with a view of its own on the same environment set up
// as the game's, on that page, answering the bridge; the request is handled
// with no NewWindow (the opener gets no handle on the page), and nothing goes
// to the player's browser. It closes by itself (its close button, its page's
// window.close()), and the game plays on.
TEST_F(WebView2EngineTest, TheGamesOwnPageOpensInAWindowOfItsOwn) {
  const std::string credits = std::string(kOrigin) + "/credits.html";
  struct Case {
    const char* name;
    std::string ask;
    bool page_closes;  // by window.close(); otherwise by its close button
  };
  const Case cases[] = {
      {"window.open by a script, closed by the player", standin::kNewWindow + credits + " 0", false},
      {"a _blank link clicked, closed by its page", standin::kNewWindow + credits + " 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ran = run_with({}, [&](Window& game, HWND hwnd) {
      const auto end = [&] { ::PostMessageW(hwnd, WM_CLOSE, 0, 0); };
      const int game_settings = count("setting AreDefaultScriptDialogsEnabled=0");
      const int game_backgrounds = count("background 255,0,0,0");
      EXPECT_TRUE(page_does(game, c.ask));
      HWND second_hwnd = nullptr;
      if (!eventually([&] { return (second_hwnd = other_window(hwnd)) != nullptr; })) {
        ADD_FAILURE() << "no second window\n" << everything_logged();
        return end();
      }
      EXPECT_TRUE(logged("new-window " + credits + " handled"));
      const std::vector<Window*> windows = host_->windows();
      if (windows.size() != 2) {
        ADD_FAILURE() << windows.size() << " windows in the host's list";
        return end();
      }
      Window& second = *windows[1];
      EXPECT_EQ(second.options().url, credits);
      EXPECT_TRUE(eventually([&] {
        return logged("navigate " + credits) && count("navigation-completed") == 2;
      })) << everything_logged();
      EXPECT_NE(::GetWindowLongPtrW(second_hwnd, GWL_STYLE) & WS_CAPTION, 0) << "not a framed window";
      EXPECT_EQ(host_->is_fullscreen(second), false);
      EXPECT_EQ(window_title(second_hwnd), window_title(hwnd));
      // Set up as the game's view: its settings, its background, its scripts.
      EXPECT_EQ(count("setting AreDefaultScriptDialogsEnabled=0"), 2 * game_settings);
      EXPECT_EQ(count("background 255,0,0,0"), 2 * game_backgrounds);
      const auto scripts = standin::added_scripts();
      const auto half = static_cast<std::ptrdiff_t>(scripts.size() / 2);
      EXPECT_TRUE(scripts.size() % 2 == 0 &&
                  std::equal(scripts.begin(), scripts.begin() + half, scripts.begin() + half))
          << "the second view's scripts are not the game's";
      EXPECT_TRUE(page_calls(second, credits, credits, 11));
      EXPECT_TRUE(eventually([] { return answered(11); })) << everything_logged();
      EXPECT_EQ(last("open "), "");

      if (c.page_closes) {
        EXPECT_TRUE(page_does(second, standin::kWindowClose));
      } else {
        ::PostMessageW(second_hwnd, WM_CLOSE, 0, 0);
      }
      EXPECT_TRUE(eventually([&] { return !::IsWindow(second_hwnd); })) << everything_logged();
      EXPECT_TRUE(::IsWindowVisible(hwnd));
      EXPECT_EQ(host_->windows(), std::vector<Window*>{&game});
      // The game's own window.close() leaves it as on Linux.
      EXPECT_TRUE(page_does(game, standin::kWindowClose));
      EXPECT_TRUE(eventually([&] { return count("window-close asked") == (c.page_closes ? 2 : 1); }));
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(::IsWindowVisible(hwnd));
      end();
    });
    EXPECT_TRUE(ran);
  }
}

// A second window closed by itself is flushed first, as the game's window is
// at its close: the flush script runs in its page alone, and the save it
// hands over is written before the window goes; the game plays on.
TEST_F(WebView2EngineTest, ASecondWindowClosedByItselfIsFlushedFirst) {
  const std::string credits = std::string(kOrigin) + "/credits.html";
  struct Case {
    const char* name;
    bool page_closes;  // by window.close(); otherwise by its close button
    int max;
  };
  const Case cases[] = {{"closed by the player", false, 6}, {"closed by its page", true, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SaveFolder saves;
    const bool ran = run_with({}, [&](Window& game, HWND hwnd) {
      api_.bind_window(&game);
      HWND second_hwnd = nullptr;
      EXPECT_TRUE(page_does(game, standin::kNewWindow + credits + " 0"));
      if (!eventually([&] {
            return (second_hwnd = other_window(hwnd)) != nullptr && host_->windows().size() == 2 &&
                   count("navigation-completed") == 2;
          })) {
        ADD_FAILURE() << "no second window\n" << everything_logged();
        return (void)::PostMessageW(hwnd, WM_CLOSE, 0, 0);
      }
      Window& second = *host_->windows()[1];
      standin::set_flush_posts(
          {envelope(5, "[{\\\"max\\\":" + std::to_string(c.max) + "}]", "save_game_data"), flushed()}, 20);
      if (c.page_closes) {
        EXPECT_TRUE(page_does(second, standin::kWindowClose));
      } else {
        ::PostMessageW(second_hwnd, WM_CLOSE, 0, 0);
      }
      EXPECT_TRUE(eventually([&] { return !::IsWindow(second_hwnd); })) << everything_logged();
      EXPECT_EQ(test::SaveFolder::saved_max(), c.max)
          << "the second page's flush did not land before it went";
      EXPECT_EQ(count("execute " + std::string(FLUSH_SCRIPT)), 1);
      EXPECT_TRUE(::IsWindowVisible(hwnd));
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
  }
}

// The game's close closes every window, each flushed: both pages run the
// flush script, the saves they hand over are written, both views close, and
// the loop ends well.
TEST_F(WebView2EngineTest, ClosingTheGameClosesAndFlushesEveryWindow) {
  test::SaveFolder saves;
  const std::string credits = std::string(kOrigin) + "/credits.html";
  HWND second_hwnd = nullptr;
  const bool ran = run_with({}, [&](Window& game, HWND hwnd) {
    api_.bind_window(&game);
    EXPECT_TRUE(page_does(game, standin::kNewWindow + credits + " 0"));
    EXPECT_TRUE(eventually([&] { return (second_hwnd = other_window(hwnd)) != nullptr; }));
    EXPECT_TRUE(eventually([&] { return count("navigation-completed") == 2; })) << everything_logged();
    standin::set_flush_posts({envelope(5, "[{\\\"max\\\":4}]", "save_game_data"), flushed()}, 20);
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    eventually([&] { return !::IsWindow(hwnd) && !::IsWindow(second_hwnd); });
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(::IsWindow(second_hwnd));
  EXPECT_EQ(count("execute " + std::string(FLUSH_SCRIPT)), 2) << everything_logged();
  EXPECT_EQ(count("controller-close"), 2);
  wait_for_last_saves(*host_, api_.store());
  EXPECT_EQ(test::SaveFolder::saved_max(), 4);
}

// What the page asks for is decided as on Linux: a permission (camera,
// notifications, location, the clipboard) is refused without the engine's
// prompt; an element that goes full screen in the small window takes the
// window full screen, which goes back to the small window when it leaves.
TEST_F(WebView2EngineTest, ThePagesPermissionsAndFullScreenRequestsAreDecidedAsOnLinux) {
  const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
    for (const COREWEBVIEW2_PERMISSION_KIND kind :
         {COREWEBVIEW2_PERMISSION_KIND_CAMERA, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS,
          COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}) {
      const std::string asked = std::to_string(static_cast<int>(kind));
      EXPECT_TRUE(page_does(window, standin::kPermission + asked));
      EXPECT_TRUE(eventually([&] { return logged("permission " + asked + " deny"); })) << last("permission ");
    }
    api_.bind_window(&window);
    EXPECT_TRUE(api_.set_small(json::Value(true)));
    ASSERT_EQ(host_->is_fullscreen(window), std::optional<bool>(false));
    EXPECT_TRUE(page_does(window, std::string(standin::kFullScreen) + "1"));
    EXPECT_TRUE(eventually([&] { return host_->is_fullscreen(window) == std::optional<bool>(true); }));
    EXPECT_TRUE(page_does(window, std::string(standin::kFullScreen) + "0"));
    EXPECT_TRUE(eventually([&] { return host_->is_fullscreen(window) == std::optional<bool>(false); }));
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
}

// The controller follows the window's client area: full screen at the start,
// the small window and back.
TEST_F(WebView2EngineTest, ControllerFollowsTheClientArea) {
  const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
    EXPECT_TRUE(eventually([&] { return last("bounds ") == client_bounds(hwnd); })) << last("bounds ");
    RECT full{};
    ::GetClientRect(hwnd, &full);
    EXPECT_EQ(full.right, ::GetSystemMetrics(SM_CXSCREEN)) << "full screen at the start";

    EXPECT_TRUE(api_.set_small(json::Value(true)));
    EXPECT_TRUE(eventually([&] { return last("bounds ") == "bounds 0,0,560,460"; })) << last("bounds ");
    EXPECT_EQ(client_bounds(hwnd), "bounds 0,0,560,460");

    // The small window moved: the engine hears of it.
    const auto moves = [] {
      const auto log = standin::log();
      return std::count(log.begin(), log.end(), "parent-moved");
    };
    const auto moved_before = moves();
    EXPECT_TRUE(host_->move(window, 60, 50));
    EXPECT_TRUE(eventually([&] { return moves() > moved_before; }));

    EXPECT_FALSE(api_.set_small(json::Value(false)));
    EXPECT_TRUE(eventually([&] { return last("bounds ") == bounds_of(full); })) << last("bounds ");
    EXPECT_EQ(host_->is_fullscreen(window), std::optional<bool>(true));
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
}

// Minimised, the view is hidden rather than shrunk to nothing; restored, it
// is shown again at the window's size.
TEST_F(WebView2EngineTest, MinimiseHidesTheViewAndRestoreShowsIt) {
  const bool ran = run_with({}, [&](Window&, HWND hwnd) {
    ASSERT_TRUE(eventually([&] { return last("visible ") == "visible 1"; }));
    const std::string before = client_bounds(hwnd);
    ::ShowWindowAsync(hwnd, SW_MINIMIZE);
    EXPECT_TRUE(eventually([&] { return last("visible ") == "visible 0"; })) << everything_logged();
    EXPECT_FALSE(logged("bounds 0,0,0,0"));
    ::ShowWindowAsync(hwnd, SW_RESTORE);
    EXPECT_TRUE(eventually([&] { return last("visible ") == "visible 1"; })) << everything_logged();
    EXPECT_TRUE(eventually([&] { return last("bounds ") == before; })) << last("bounds ");
    EXPECT_FALSE(logged("bounds 0,0,0,0"));
    ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_TRUE(ran);
}

// The page's process crashed: the page is loaded again at the same address,
// twice; the third time within the minute the player is told and the window
// closes. The browser process ended: the environment and the view
// are made again, once; the second time the player is told.
TEST_F(WebView2EngineTest, EngineProcessFailures) {
  const auto failed = [](COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    return standin::kProcessFailed + std::to_string(static_cast<int>(kind));
  };
  const auto count = [](const std::string& entry) {
    const auto log = standin::log();
    return std::count(log.begin(), log.end(), entry);
  };
  const std::string navigate = std::string("navigate ") + kPage;
  const std::string browser_environment = std::string("environment ") + narrow(win32::kBrowserArguments);
  {
    SCOPED_TRACE("renderer exited");
    const auto exited = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
      for (int reloads = 1; reloads <= PageKeeper::kCrashReloads; ++reloads) {
        EXPECT_TRUE(page_does(window, failed(exited)));
        EXPECT_TRUE(eventually([&] {
          return count(navigate) == 1 + reloads && count("navigation-completed") == 1 + reloads;
        })) << everything_logged();
      }
      // A frame's or the GPU's process comes back by itself.
      EXPECT_TRUE(page_does(window, failed(COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED)));
      EXPECT_TRUE(page_does(window, failed(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED)));
      EXPECT_TRUE(page_does(window, failed(exited)));
      EXPECT_TRUE(eventually([&] { return !::IsWindow(hwnd); })) << everything_logged();
    });
    EXPECT_FALSE(ran) << "the loop ends as failed";
    EXPECT_EQ(count(navigate), 1 + PageKeeper::kCrashReloads);
    EXPECT_TRUE(logged("told page-keeps-failing 0x00000000")) << everything_logged();
    EXPECT_EQ(count("environment " + narrow(win32::kBrowserArguments)), 1);
  }

  const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
    EXPECT_TRUE(page_does(window, failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)));
    EXPECT_TRUE(eventually([&] { return count(navigate) == 2; })) << everything_logged();
    EXPECT_EQ(count(browser_environment), 2);
    EXPECT_EQ(count("controller"), 2);
    // The first frame's word and the bridge, for each view.
    EXPECT_EQ(count("add-script-done"), 4) << "the bridge comes back with the view";
    EXPECT_EQ(last("bounds "), client_bounds(hwnd));
    EXPECT_TRUE(page_does(window, failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)));
    EXPECT_TRUE(eventually([&] { return !::IsWindow(hwnd); })) << everything_logged();
  });
  EXPECT_FALSE(ran) << "the loop ends as failed";
  EXPECT_TRUE(logged("told engine-lost 0x00000000")) << everything_logged();
  EXPECT_EQ(count(browser_environment), 2) << "made again once only";
}

// A busy page is reported unresponsive every few seconds until it answers.
// A short hang (answered by the probe the engine sends) costs nothing; only
// one that has lasted PageKeeper::kHangAskAfter brings the question, Wait or Reload,
// which comes again after as long when the player waits, closes by itself
// when the page answers, and never ends the game however often it reloads.
TEST_F(WebView2EngineTest, ABusyPageIsAskedAboutOnlyAfterALongWhileAndNeverEndsTheGame) {
  const std::string unresponsive =
      standin::kProcessFailed + std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  const std::string navigate = std::string("navigate ") + kPage;
  const auto count = [](const std::string& entry) {
    const auto log = standin::log();
    return std::count(log.begin(), log.end(), entry);
  };
  const auto later = [](ULONGLONG ms) { return standin::kClock + std::to_string(ms); };
  const ULONGLONG ask_after = PageKeeper::kHangAskAfter.count();

  {
    SCOPED_TRACE("short hangs");
    const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
      for (int hang = 0; hang < 3; ++hang) {
        EXPECT_TRUE(page_does(window, std::string(standin::kBusy) + "1"));
        for (int report = 0; report < 4; ++report) {
          EXPECT_TRUE(page_does(window, unresponsive));
          EXPECT_TRUE(page_does(window, later(ask_after / 5)));
        }
        EXPECT_TRUE(eventually([&] { return logged("execute 0"); })) << everything_logged();
        EXPECT_TRUE(page_does(window, std::string(standin::kBusy) + "0"));
        // Every script handed over so far has finished: the probe among them.
        EXPECT_TRUE(eventually([&] {
          const auto log = standin::log();
          return std::count_if(log.begin(), log.end(), [](const std::string& e) {
                   return e.rfind("execute ", 0) == 0;
                 }) == count("script-done");
        })) << everything_logged();
      }
      EXPECT_TRUE(page_does(window, unresponsive));
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(logged("asked hung-page")) << everything_logged();
      EXPECT_EQ(count(navigate), 1) << "a short hang reloaded the page";
      EXPECT_TRUE(::IsWindowVisible(hwnd));
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
  }

  {
    SCOPED_TRACE("long hangs: wait, then reload again and again");
    const bool ran =
        run_with({.answers = {"wait", "reload", "reload", "reload"}}, [&](Window& window, HWND hwnd) {
          EXPECT_TRUE(page_does(window, std::string(standin::kBusy) + "1"));
          EXPECT_TRUE(page_does(window, unresponsive));
          EXPECT_TRUE(page_does(window, later(ask_after - 1000)));
          EXPECT_TRUE(page_does(window, unresponsive));
          EXPECT_TRUE(page_does(window, later(1000)));
          EXPECT_TRUE(page_does(window, unresponsive));
          EXPECT_TRUE(eventually([&] { return logged("answered wait"); })) << everything_logged();
          EXPECT_EQ(count("asked hung-page"), 1);
          // Waiting: asked again only after as long once more.
          EXPECT_TRUE(page_does(window, unresponsive));
          EXPECT_TRUE(page_does(window, later(ask_after)));
          EXPECT_TRUE(page_does(window, unresponsive));
          EXPECT_TRUE(eventually([&] { return logged("answered reload"); })) << everything_logged();
          EXPECT_EQ(count("asked hung-page"), 2);
          EXPECT_TRUE(eventually([&] { return count(navigate) == 2; })) << everything_logged();
          // Two more long hangs within the minute, each reloaded: the game goes on.
          for (int again = 3; again <= 4; ++again) {
            // The page hangs again once it has loaded anew.
            EXPECT_TRUE(eventually([&] { return count("navigation-completed") == again - 1; }))
                << everything_logged();
            EXPECT_TRUE(page_does(window, std::string(standin::kBusy) + "1"));
            EXPECT_TRUE(page_does(window, unresponsive));
            EXPECT_TRUE(page_does(window, later(ask_after)));
            EXPECT_TRUE(page_does(window, unresponsive));
            EXPECT_TRUE(eventually([&] { return count(navigate) == again; })) << everything_logged();
          }
          std::this_thread::sleep_for(200ms);
          EXPECT_TRUE(::IsWindowVisible(hwnd));
          ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(logged("told page-keeps-failing 0x00000000")) << everything_logged();
  }

  {
    SCOPED_TRACE("the page answers while the player is asked");
    const bool ran = run_with({.answers = {"none"}}, [&](Window& window, HWND hwnd) {
      EXPECT_TRUE(page_does(window, std::string(standin::kBusy) + "1"));
      EXPECT_TRUE(page_does(window, unresponsive));
      EXPECT_TRUE(page_does(window, later(ask_after)));
      EXPECT_TRUE(page_does(window, unresponsive));
      ASSERT_TRUE(eventually([&] { return logged("asked hung-page"); })) << everything_logged();
      EXPECT_TRUE(page_does(window, std::string(standin::kBusy) + "0"));
      EXPECT_TRUE(eventually([&] { return logged("answered closed"); })) << everything_logged();
      EXPECT_EQ(count(navigate), 1);
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
  }
}

// The start's watch ends at the commit of the game's page (its first
// document has come), as on Linux: a page whose onload comes only after the
// watch's bound is loaded once; one whose load fails shows the engine's error
// page, which is no commit of the game's, and is loaded again.
TEST_F(WebView2EngineTest, TheStartIsWatchedUntilThePageCommitsNotUntilItsOnload) {
  struct Case {
    const char* name;
    standin::Settings settings;
    int loads;
  };
  const Case cases[] = {
      {"onload after 15 s", {.onload_ms = 15'000}, 1},
      {"the first load fails", {.failed_loads = 1}, 2},
  };
  const std::string navigate = std::string("navigate ") + kPage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ran = run_with(
        c.settings,
        [&](Window&, HWND hwnd) {
          EXPECT_TRUE(eventually([] { return logged("navigation-completed"); }, 30s)) << everything_logged();
          const auto log = standin::log();
          EXPECT_EQ(std::count(log.begin(), log.end(), navigate), c.loads) << everything_logged();
          EXPECT_TRUE(::IsWindowVisible(hwnd));
          ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        },
        Drive::once_asked);
    EXPECT_TRUE(ran);
    EXPECT_EQ(last("told "), "") << "the player was told: " << last("told ");
  }
}

// Log-off as Windows asks it of every program in its order (the stand-in's
// end_session): the engine's browser ends at its question, so the game must
// be asked before it, and its page's flush must have landed by its answer.
// Called off right after the game has answered, the page stays as it was,
// never reloaded.
TEST_F(WebView2EngineTest, TheEndOfTheSessionSavesWhileThePageStillLives) {
  struct Case {
    const char* name;
    bool called_off;
  };
  const Case cases[] = {{"log-off", false}, {"called off after the game's answer", true}};
  const std::string navigate = std::string("navigate ") + kPage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SaveFolder saves;
    bool ended = !c.called_off;
    std::int64_t saved = -2;
    const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
      api_.bind_window(&window);
      standin::set_flush_posts({envelope(5, "[{\\\"max\\\":9}]", "save_game_data"), flushed()}, 50);
      ended = standin::end_session(hwnd, ENDSESSION_LOGOFF, c.called_off);
      saved = test::SaveFolder::saved_max();
      if (c.called_off) {
        std::this_thread::sleep_for(300ms);
        const auto log = standin::log();
        EXPECT_EQ(std::count(log.begin(), log.end(), navigate), 1) << "the page was reloaded";
        EXPECT_FALSE(logged("browser-exited 2")) << "the engine's browser was ended";
        EXPECT_TRUE(::IsWindowVisible(hwnd));
        ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
      }
      eventually([&] { return !::IsWindow(hwnd); });
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ended, !c.called_off);
    EXPECT_EQ(saved, 9) << "the flush's save had not landed when the session's end was answered\n"
                        << everything_logged();
  }
}

// The engine lost while the end of the session waits for the page (WebView2's
// processes do end while the session ends): no new engine, no box; the wait
// ends, the window goes, and the GUI loop ends, not as a failure.
TEST_F(WebView2EngineTest, AnEngineLostWhileTheSessionEndsEndsTheWait) {
  const std::string lost =
      standin::kProcessFailed +
      std::to_string(static_cast<int>(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
  const std::string browser_environment = std::string("environment ") + narrow(win32::kBrowserArguments);
  const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
    // The page keeps the close waiting: it posts a call, and never says it is done.
    standin::set_flush_posts({envelope(7, "[true]")}, 100);
    EXPECT_EQ(::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    std::thread loser([&] {
      std::this_thread::sleep_for(300ms);
      page_does(window, lost);
    });
    ::SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    loser.join();
    EXPECT_TRUE(eventually([&] { return !::IsWindow(hwnd); })) << everything_logged();
  });
  EXPECT_TRUE(ran) << "the loop ended as failed";
  const auto log = standin::log();
  EXPECT_EQ(std::count(log.begin(), log.end(), browser_environment), 1) << "the engine was made again";
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.rfind("told ", 0) == 0; }), 0)
      << "the player was shown a box";
}

// Developer mode (VTL_DEVTOOLS=1 and nothing else): the console relay is put
// in place before the bridge, and both before the page loads. A console line
// that the page posts reaches the console sink whatever it holds, and never
// the bridge, while the bridge's calls still reach the bridge; a load of the
// page's that the server answered with a failure is named there too. Without
// it no relay is added and the console sink hears nothing.
TEST_F(WebView2EngineTest, DeveloperModeCopiesTheConsoleAndNeverToTheBridge) {
  struct Case {
    const char* name;
    const wchar_t* devtools;  // null: unset
    bool relayed;
  };
  const Case cases[] = {
      {"VTL_DEVTOOLS=1", L"1", true}, {"unset", nullptr, false}, {"VTL_DEVTOOLS=0", L"0", false}};
  const std::string mark(1, win32::kConsoleMark);
  const auto page_posts = [&](Window& window, const std::string& text) {
    return page_does(window, standin::kPost + std::string(kPage) + " " + kPage + "\n" + text);
  };
  const auto console_lines = [] {
    const auto log = standin::log();
    return std::count_if(log.begin(), log.end(),
                         [](const std::string& e) { return e.rfind("console ", 0) == 0; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedVariable devtools(L"VTL_DEVTOOLS", c.devtools);
    const bool ran = run_with({}, [&](Window& window, HWND hwnd) {
      const auto scripts = standin::added_scripts();
      // The relay, the first frame's word, the bridge.
      ASSERT_EQ(scripts.size(), c.relayed ? 3u : 2u);
      if (c.relayed) {
        EXPECT_EQ(scripts.front(), console_relay_script(win32::kConsolePostExpression));
        EXPECT_NE(scripts.front().find("console[level]"), std::string::npos);
      }
      EXPECT_NE(scripts.back().find("var secret = \""), std::string::npos) << "the bridge comes last";
      const auto log = standin::log();
      EXPECT_EQ(std::count(log.begin(), log.begin() + position(log, std::string("navigate ") + kPage),
                           std::string("add-script-done")),
                static_cast<std::ptrdiff_t>(scripts.size()))
          << "the page loaded before its scripts were in place";

      EXPECT_TRUE(page_posts(window, mark + "console.log: x"));
      // A console line that holds a whole bridge call.
      EXPECT_TRUE(page_posts(window, mark + envelope(5, "[true]")));
      // Loads of the page's that the server answered: one that failed, one that did not.
      const std::string missing = std::string(kOrigin) + "/missing.png";
      EXPECT_TRUE(page_does(window, standin::kResponse + missing + " 404"));
      EXPECT_TRUE(page_does(window, standin::kResponse + std::string(kOrigin) + "/found.png 200"));
      EXPECT_TRUE(page_calls(window, kPage, kPage, 6));
      EXPECT_TRUE(eventually([] { return answered(6); })) << everything_logged();
      if (c.relayed) {
        EXPECT_TRUE(eventually([&] { return logged("console " + envelope(5, "[true]")); }))
            << everything_logged();
        EXPECT_TRUE(logged("console console.log: x"));
        EXPECT_TRUE(eventually([&] {
          return logged("console failed to load: " + missing + " (status 404)");
        })) << everything_logged();
      }
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(answered(5)) << "a console line was taken as a bridge call";
      EXPECT_FALSE(api_.small());
      EXPECT_EQ(console_lines(), c.relayed ? 3 : 0);
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(ran);
  }
}

// A close runs the flush script through ExecuteScript and waits for the
// page's word that everything is sent (the bridge's "flushed"), which may
// come after the script's completion: the call that the page sent before it
// is still served, and only then is the controller closed. A page that says
// nothing is waited for about a second.
TEST_F(WebView2EngineTest, CloseWaitsForThePagesFlushNotForTheScript) {
  struct Case {
    const char* name;
    bool page_answers;
  };
  const Case cases[] = {
      {"the page's messages after the script's completion", true},
      {"a page that says nothing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Settings settings;
    settings.script_ms = 1;
    const bool ran = run_with(settings, [&](Window&, HWND hwnd) {
      if (c.page_answers) {
        // The secret is known once the engine has put the bridge script in place.
        standin::set_flush_posts(
            {envelope(7, "[true]"), "{\"secret\":\"" + secret() + "\",\"token\":\"page1\",\"flushed\":true}"},
            100);
      }
      ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
      eventually([&] { return !::IsWindow(hwnd); });
    });
    EXPECT_TRUE(ran);
    const auto log = standin::log();
    const auto flush = position(log, "execute " + std::string(FLUSH_SCRIPT));
    const auto closed = position(log, "controller-close");
    ASSERT_GE(flush, 0);
    ASSERT_GT(closed, flush);
    EXPECT_GE(position(log, "script-done"), flush);
    if (c.page_answers) {
      EXPECT_LT(position(log, "script-done"), position(log, "post " + envelope(7, "[true]").substr(0, 60)));
      EXPECT_TRUE(eventually([&] { return api_.small(); }))
          << "the call sent after the script's completion was lost";
    }
  }
}

// Every start failure is told to the player (by its kind and code), and the
// loop ends as failed without the page: before any window when the runtime is
// missing or too old, once the window is up when the environment or the
// controller cannot be made.
TEST_F(WebView2EngineTest, StartFailures) {
  struct Case {
    const char* name;
    standin::Settings settings;
    std::string told;
  };
  const Case cases[] = {
      {"no runtime installed", {.version = ""}, "told runtime-missing 0x80070002"},
      {"runtime too old", {.version = "119.0.2151.97"}, "told runtime-too-old 0x00000000"},
      {"a newer runtime passes the check; its controller fails",
       {.version = "131.0.2903.70", .controller_result = E_FAIL},
       "told engine-failed 0x80004005"},
      {"data folder not writable",
       {.environment_result = E_ACCESSDENIED},
       "told profile-not-writable 0x80070005"},
      {"no runtime that fits",
       {.environment_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
       "told runtime-missing 0x80070002"},
      {"data folder in use with other options",
       {.environment_result = HRESULT_FROM_WIN32(ERROR_INVALID_STATE)},
       "told profile-in-use 0x8007139F"},
      {"controller fails", {.controller_result = E_ABORT}, "told engine-failed 0x80004004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(standin::browsers_gone(10s)) << "a browser of an earlier run lives on";
    standin::configure(c.settings);
    host_ = make_platform_host();
    ASSERT_NE(host_, nullptr);
    ASSERT_NE(host_->create_window(test::game_window(kPage)), nullptr);
    EXPECT_EQ(host_->run("profile", false), Host::LoopEnd::failed);
    EXPECT_TRUE(logged(c.told)) << everything_logged();
    const auto log = standin::log();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.rfind("told ", 0) == 0; }),
        1);
    EXPECT_FALSE(logged(std::string("navigate ") + kPage));
    EXPECT_EQ(find_window(), nullptr);
    host_.reset();  // the runtime lets go of its environment, and its browser ends
  }
}

}  // namespace
}  // namespace vtl
