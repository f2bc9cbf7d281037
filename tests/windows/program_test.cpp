// The game's program (Vantorel.exe unless the build names another game) as a
// player starts it, from a folder of its own: on a machine
// without the WebView2 Runtime (Wine has none), told in a message box where to
// get it; without its loader DLL, or over a stand-in loader whose runtime
// fails in one way or another, told what happened; each time a failure status
// once the box is closed. Without a game.html, an end at once with status 0.
// Runs in a real X session (Wine under Xvfb with openbox; run_in_x.sh
// provides it).

#include <windows.h>

#include <WebView2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The build folder, where the test and the program are built.
fs::path build_folder() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
}

bool runtime_installed() {
  LPWSTR version = nullptr;
  const HRESULT hr = ::GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  const bool found = SUCCEEDED(hr) && version != nullptr && *version != L'\0';
  ::CoTaskMemFree(version);
  return found;
}

// Which WebView2Loader.dll goes beside the program: the SDK's, none, or a
// stand-in over the stand-in runtime with the names that SDK 1.0.2210.55's
// loader exports, or with those of newer SDKs.
enum class Loader { real, none, standin, standin_newer };

// The program's file name, as the build named it.
constexpr wchar_t kProgram[] = L"" VTL_PROGRAM_FILE;

// A player's folder holding the program and the loader beside it; with a
// stand-in loader, the stand-in runtime's browser program beside it too.
class PlayerFolder {
 public:
  explicit PlayerFolder(Loader loader = Loader::real) {
    static int count = 0;
    path_ = fs::temp_directory_path() / (L"vantorel-program-" + std::to_wstring(::GetCurrentProcessId()) +
                                         L"-" + std::to_wstring(++count));
    fs::remove_all(path_);
    fs::create_directories(path_);
    fs::copy_file(build_folder() / kProgram, path_ / kProgram);
    const fs::path dll =
        loader == Loader::standin         ? build_folder() / L"standin-loader" / L"WebView2Loader.dll"
        : loader == Loader::standin_newer ? build_folder() / L"standin-loader-newer" / L"WebView2Loader.dll"
                                          : build_folder() / L"WebView2Loader.dll";
    if (loader != Loader::none && fs::exists(dll)) fs::copy_file(dll, path_ / L"WebView2Loader.dll");
    if (loader == Loader::standin || loader == Loader::standin_newer) {
      fs::copy_file(build_folder() / L"standin_browser.exe", path_ / L"standin_browser.exe");
    }
  }
  // The stand-in's browser processes hold the folder's files a while after
  // the program has ended, as the runtime's do.
  ~PlayerFolder() {
    for (int tries = 0; tries < 100; ++tries) {
      std::error_code error;
      fs::remove_all(path_, error);
      if (!error) return;
      std::this_thread::sleep_for(100ms);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Environment variables of this process, set for a while (programs started
// meanwhile inherit them).
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::wstring, std::wstring>> values)
      : values_(std::move(values)) {
    for (const auto& [name, value] : values_) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : values_) ::SetEnvironmentVariableW(name.c_str(), nullptr);
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> values_;
};

class Program {
 public:
  // With `error` (inheritable) as its standard error; without, it has none,
  // as when a player starts it.
  explicit Program(const fs::path& folder, HANDLE error = nullptr) {
    const fs::path exe = folder / kProgram;
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (error != nullptr) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdError = error;
    }
    // Its saves, and the engine's data folder, in the player's folder.
    const ScopedEnvironment saves({{L"VTL_SAVE_DIR", folder.wstring()}});
    started_ =
        ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, error != nullptr ? TRUE : FALSE, 0,
                         nullptr, folder.c_str(), &startup, &info_) != 0;
  }
  ~Program() {
    if (!started_) return;
    if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(info_.hProcess, 99);
    ::CloseHandle(info_.hThread);
    ::CloseHandle(info_.hProcess);
  }
  bool started() const { return started_; }
  bool running() const { return ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit status, or nothing when the program is still running after `timeout`.
  std::optional<DWORD> wait(std::chrono::milliseconds timeout) const {
    if (::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
      return {};
    DWORD status = 0;
    ::GetExitCodeProcess(info_.hProcess, &status);
    return status;
  }

  // The program's visible top-level window of `class_name`, or null.
  HWND window(const wchar_t* class_name) const {
    struct Search {
      DWORD pid;
      const wchar_t* class_name;
      HWND found;
    } search{info_.dwProcessId, class_name, nullptr};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto& s = *reinterpret_cast<Search*>(param);
          DWORD pid = 0;
          wchar_t name[64] = {};
          ::GetWindowThreadProcessId(hwnd, &pid);
          ::GetClassNameW(hwnd, name, 64);
          if (pid != s.pid || !::IsWindowVisible(hwnd) || std::wstring(name) != s.class_name) return TRUE;
          s.found = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

// The texts of a dialog's controls, one after the other.
std::wstring dialog_text(HWND dialog) {
  std::wstring text;
  ::EnumChildWindows(
      dialog,
      [](HWND child, LPARAM param) -> BOOL {
        wchar_t buffer[1024] = {};
        ::GetWindowTextW(child, buffer, 1024);
        *reinterpret_cast<std::wstring*>(param) += std::wstring(buffer) + L"\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

constexpr wchar_t kDialogClass[] = L"#32770";
constexpr wchar_t kDownloadPage[] = L"https://developer.microsoft.com/microsoft-edge/webview2/";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the program on a game in `folder` and waits for its message box. The
// box's text, empty when the program ended without one.
std::wstring box_text(Program& program, HWND& box) {
  box = nullptr;
  eventually([&] { return (box = program.window(kDialogClass)) != nullptr || !program.running(); }, 30s);
  return box != nullptr ? dialog_text(box) : std::wstring();
}

// Closes the box as the player does: No where it offers the download page,
// so that no browser starts, else OK.
void dismiss(HWND box) {
  const int button = ::GetDlgItem(box, IDNO) != nullptr ? IDNO : IDOK;
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
}

void write_game(const fs::path& folder) {
  std::ofstream(folder / L"game.html") << "<!doctype html><title>game</title>";
}

TEST(ProgramTest, WithoutTheRuntimeThePlayerIsToldWhereToGetIt) {
  if (runtime_installed()) GTEST_SKIP() << "a WebView2 Runtime is installed here";
  PlayerFolder folder;
  write_game(folder.path());
  Program program(folder.path());
  ASSERT_TRUE(program.started());

  HWND box = nullptr;
  const std::wstring text = box_text(program, box);
  ASSERT_NE(box, nullptr) << "ended without a message";
  EXPECT_NE(text.find(L"Microsoft Edge WebView2 Runtime"), std::wstring::npos) << text;
  EXPECT_NE(text.find(kDownloadPage), std::wstring::npos) << text;
  EXPECT_NE(::GetDlgItem(box, IDYES), nullptr) << "a button that opens the download page";
  EXPECT_EQ(program.window(L"VantorelWindow"), nullptr) << "no game window before the runtime is there";

  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(program.running()) << "the program waits for the player to close the box";
  dismiss(box);
  EXPECT_EQ(program.wait(15s), std::optional<DWORD>(EXIT_FAILURE));
}

// Every way the engine can fail to start ends in a box that says what
// happened, then a failure status.
TEST(ProgramTest, EveryStartFailureIsToldInABox) {
  if (!fs::exists(build_folder() / L"WebView2Loader.dll")) {
    GTEST_SKIP() << "the program links the WebView2 loader in: no loader DLL to leave out or stand in";
  }
  struct Case {
    const char* name;
    Loader loader;
    std::vector<std::pair<std::wstring, std::wstring>> environment;  // for the stand-in runtime
    std::vector<std::wstring> told;                                  // in the box's text
  };
  const Case cases[] = {
      {"no loader DLL", Loader::none, {}, {L"WebView2Loader.dll is missing"}},
      {"no runtime", Loader::standin, {{L"VTL_STANDIN_VERSION", L"none"}}, {L"not installed", kDownloadPage}},
      {"runtime too old",
       Loader::standin,
       {{L"VTL_STANDIN_VERSION", L"109.0.1518.78"}},
       {L"109.0.1518.78", L"120.0.2210.55", L"or newer", kDownloadPage}},
      {"data folder not writable",
       Loader::standin,
       {{L"VTL_STANDIN_ENVIRONMENT_RESULT", L"80070005"}},
       {L"cannot write", L"webview_profile", L"0x80070005"}},
      {"no runtime that fits",
       Loader::standin,
       {{L"VTL_STANDIN_ENVIRONMENT_RESULT", L"80070002"}},
       {L"not installed", kDownloadPage}},
      {"data folder in use with other options",
       Loader::standin,
       {{L"VTL_STANDIN_ENVIRONMENT_RESULT", L"8007139F"}},
       {L"in use", L"webview_profile", L"0x8007139F"}},
      {"controller fails",
       Loader::standin,
       {{L"VTL_STANDIN_CONTROLLER_RESULT", L"80004005"}},
       {L"could not start", L"0x80004005"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerFolder folder(c.loader);
    write_game(folder.path());
    const ScopedEnvironment environment(c.environment);
    Program program(folder.path());
    ASSERT_TRUE(program.started());

    HWND box = nullptr;
    const std::wstring text = box_text(program, box);
    ASSERT_NE(box, nullptr) << "ended without a message";
    for (const std::wstring& words : c.told) {
      EXPECT_NE(text.find(words), std::wstring::npos) << "no \"" << vtl::narrow(words) << "\" in:\n"
                                                      << vtl::narrow(text);
    }
    dismiss(box);
    EXPECT_EQ(program.wait(15s), std::optional<DWORD>(EXIT_FAILURE));
  }
}

// The runtime check and the start, through either shape of the loader: the
// oldest SDK's has no GetAvailableCoreWebView2BrowserVersionStringWithOptions.
TEST(ProgramTest, EitherShapeOfTheLoaderChecksTheRuntimeAndStartsTheGame) {
  if (!fs::exists(build_folder() / L"WebView2Loader.dll")) {
    GTEST_SKIP() << "the program links the WebView2 loader in: no loader DLL to stand in";
  }
  for (const Loader loader : {Loader::standin, Loader::standin_newer}) {
    SCOPED_TRACE(loader == Loader::standin ? "SDK 1.0.2210.55's names" : "a newer SDK's names");
    {
      PlayerFolder folder(loader);
      write_game(folder.path());
      const ScopedEnvironment old_runtime({{L"VTL_STANDIN_VERSION", std::wstring(L"109.0.1518.78")}});
      Program program(folder.path());
      ASSERT_TRUE(program.started());
      HWND box = nullptr;
      const std::wstring text = box_text(program, box);
      ASSERT_NE(box, nullptr) << "ended without a message";
      EXPECT_NE(text.find(L"109.0.1518.78"), std::wstring::npos) << vtl::narrow(text);
      dismiss(box);
      EXPECT_EQ(program.wait(15s), std::optional<DWORD>(EXIT_FAILURE));
    }
    PlayerFolder folder(loader);
    write_game(folder.path());
    Program program(folder.path());
    ASSERT_TRUE(program.started());
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = program.window(L"VantorelWindow")) != nullptr; }, 30s))
        << "no game window; a box: " << (program.window(kDialogClass) != nullptr);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.wait(30s), std::optional<DWORD>(0));
  }
}

// Developer mode: the page's console lines go to the standard error that the
// program (which has no console of its own) was started with; without
// VTL_DEVTOOLS=1 nothing does, even a line that the page marks as one.
TEST(ProgramTest, DeveloperModeWritesThePageConsoleToStandardError) {
  if (!fs::exists(build_folder() / L"WebView2Loader.dll")) {
    GTEST_SKIP() << "the program links the WebView2 loader in: no stand-in runtime to run the page";
  }
  const std::string line = "console.log: x-from-the-page {\"level\":3}";
  for (const bool developer : {true, false}) {
    SCOPED_TRACE(developer ? "VTL_DEVTOOLS=1" : "no VTL_DEVTOOLS");
    PlayerFolder folder(Loader::standin);
    write_game(folder.path());
    const fs::path error_file = folder.path() / L"stderr.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE error = ::CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(error, INVALID_HANDLE_VALUE);
    std::vector<std::pair<std::wstring, std::wstring>> environment{
        {L"VTL_STANDIN_CONSOLE", std::wstring(line.begin(), line.end())}};
    if (developer) environment.emplace_back(L"VTL_DEVTOOLS", L"1");
    const ScopedEnvironment set(environment);
    {
      Program program(folder.path(), error);
      ::CloseHandle(error);
      ASSERT_TRUE(program.started());
      HWND window = nullptr;
      ASSERT_TRUE(eventually([&] { return (window = program.window(L"VantorelWindow")) != nullptr; }, 30s));
      if (developer) {
        EXPECT_TRUE(eventually([&] { return read_text(error_file).find(line) != std::string::npos; }, 30s))
            << read_text(error_file);
      } else {
        std::this_thread::sleep_for(2s);  // the page has loaded and posted by now
      }
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      EXPECT_EQ(program.wait(30s), std::optional<DWORD>(0));
    }
    const std::string written = read_text(error_file);
    EXPECT_EQ(written.find("x-from-the-page") != std::string::npos, developer) << written;
    if (developer) {
      EXPECT_NE(written.find(line + "\n"), std::string::npos) << "one whole line";
    }
  }
}

// A start soon after the last copy of the game, whose engine's browser
// process still holds the engine's data folder a while: 100 ms after the
// player closed it (the browser writes its data out first), and right after
// the player had a copy that does not respond ended (its browser lives on a
// while by itself). Either reaches the game's page, with no box. A copy that
// was only slow is asked to close first, and closes as the player's close
// does; one that hangs for good is ended.
TEST(ProgramTest, AStartSoonAfterTheLastCopyReachesThePage) {
  if (!fs::exists(build_folder() / L"WebView2Loader.dll")) {
    GTEST_SKIP() << "the program links the WebView2 loader in: no stand-in runtime to run the page";
  }
  struct Case {
    const char* name;
    const wchar_t* hang;  // how the first copy stops answering (VTL_STANDIN_HANG); null: the player closes it
    DWORD first_status;   // how it ended: 0 closed, 1 ended by the later start
  };
  const Case cases[] = {{"100 ms after a close", nullptr, 0},
                        {"after ending a copy that hangs", L"forever", 1},
                        {"after asking a copy that was only slow", L"4000", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerFolder folder(Loader::standin);
    write_game(folder.path());
    const fs::path first_log = folder.path() / L"first.log";
    const fs::path second_log = folder.path() / L"second.log";
    const auto logged = [](const fs::path& log, const std::string& entry) {
      return read_text(log).find(entry + "\n") != std::string::npos;
    };
    // The browser writes its data out for a second and a half once it is
    // told to end, or has seen its program end.
    std::vector<std::pair<std::wstring, std::wstring>> first_environment{
        {L"VTL_STANDIN_LOG", first_log.wstring()}, {L"VTL_STANDIN_BROWSER_LINGER_MS", L"1500"}};
    const bool hung = c.hang != nullptr;
    if (hung) first_environment.emplace_back(L"VTL_STANDIN_HANG", c.hang);
    std::optional<Program> first;
    {
      const ScopedEnvironment set(first_environment);
      first.emplace(folder.path());
    }
    ASSERT_TRUE(first->started());
    ASSERT_TRUE(eventually([&] { return logged(first_log, hung ? "hung" : "navigation-completed"); }, 30s))
        << read_text(first_log);
    if (!hung) {
      const HWND window = first->window(L"VantorelWindow");
      ASSERT_NE(window, nullptr);
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      EXPECT_EQ(first->wait(30s), std::optional<DWORD>(0));
      std::this_thread::sleep_for(100ms);
    }

    const ScopedEnvironment set({{L"VTL_STANDIN_LOG", second_log.wstring()}});
    Program second(folder.path());
    ASSERT_TRUE(second.started());
    if (hung) {
      HWND box = nullptr;
      const std::wstring text = box_text(second, box);
      ASSERT_NE(box, nullptr) << "no question about the copy that does not respond";
      EXPECT_NE(text.find(L"does not respond"), std::wstring::npos) << vtl::narrow(text);
      ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
      EXPECT_TRUE(eventually([&] { return second.window(kDialogClass) == nullptr; }, 10s));
    }
    HWND box = nullptr;
    EXPECT_TRUE(eventually(
        [&] {
          box = second.window(kDialogClass);
          return box != nullptr || logged(second_log, "navigation-completed") || !second.running();
        },
        60s));
    if (box != nullptr) {
      std::this_thread::sleep_for(500ms);  // its text comes with its controls
      ADD_FAILURE() << "a box: " << vtl::narrow(dialog_text(box)) << "\n" << read_text(second_log);
      dismiss(box);
    }
    EXPECT_TRUE(logged(second_log, "navigation-completed")) << read_text(second_log);
    if (const HWND window = second.window(L"VantorelWindow")) ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(second.wait(30s).has_value());
    EXPECT_EQ(first->wait(0ms), std::optional<DWORD>(c.first_status)) << read_text(first_log);
  }
}

// On a Windows older than 10 (Wine, told to be Windows 8.1 for this program
// alone) the game says in its own box that it needs Windows 10, and ends
// with a failure status: none of the calls it makes is missing before it can.
TEST(ProgramTest, OnAnOlderWindowsThePlayerIsToldThatTheGameNeedsWindows10) {
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
    GTEST_SKIP() << "only Wine is told here to be another Windows";
  }
  const std::wstring key = std::wstring(L"Software\\Wine\\AppDefaults\\") + kProgram;
  HKEY defaults = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &defaults, nullptr),
            ERROR_SUCCESS);
  const wchar_t version[] = L"win81";
  ::RegSetValueExW(defaults, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
  ::RegCloseKey(defaults);
  const std::shared_ptr<void> restore(nullptr,
                                      [&](void*) { ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str()); });

  PlayerFolder folder(Loader::standin);
  write_game(folder.path());
  Program program(folder.path());
  ASSERT_TRUE(program.started());
  HWND box = nullptr;
  const std::wstring text = box_text(program, box);
  ASSERT_NE(box, nullptr) << "ended without a message";
  EXPECT_NE(text.find(L"Windows 10 or later"), std::wstring::npos) << vtl::narrow(text);
  EXPECT_EQ(program.window(L"VantorelWindow"), nullptr);
  dismiss(box);
  EXPECT_EQ(program.wait(15s), std::optional<DWORD>(EXIT_FAILURE));
}

TEST(ProgramTest, WithoutGameHtmlEndsAtOnceAndQuietly) {
  PlayerFolder folder;
  Program program(folder.path());
  ASSERT_TRUE(program.started());
  bool box_seen = false;
  eventually(
      [&] {
        box_seen = box_seen || program.window(kDialogClass) != nullptr;
        return !program.running();
      },
      15s);
  EXPECT_EQ(program.wait(0ms), std::optional<DWORD>(0));
  EXPECT_FALSE(box_seen);
}

}  // namespace
