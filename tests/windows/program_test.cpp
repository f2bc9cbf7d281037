// Vantorel.exe as a player starts it, from a folder of its own, on a machine
// without the WebView2 Runtime (Wine has none): told in a message box where to
// get it, and a failure status once the box is closed; without a game.html,
// an end at once with status 0. Runs in a real X session (Wine under Xvfb with
// openbox; run_in_x.sh provides it).

#include <windows.h>

#include <WebView2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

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

// A player's folder holding Vantorel.exe and the loader beside it.
class PlayerFolder {
 public:
  PlayerFolder() {
    path_ = fs::temp_directory_path() / (L"vantorel-program-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
    for (const wchar_t* file : {L"Vantorel.exe", L"WebView2Loader.dll"}) {
      if (fs::exists(build_folder() / file)) fs::copy_file(build_folder() / file, path_ / file);
    }
  }
  ~PlayerFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Program {
 public:
  explicit Program(const fs::path& folder) {
    const fs::path exe = folder / L"Vantorel.exe";
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                folder.c_str(), &startup, &info_) != 0;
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

TEST(ProgramTest, WithoutTheRuntimeThePlayerIsToldWhereToGetIt) {
  if (runtime_installed()) GTEST_SKIP() << "a WebView2 Runtime is installed here";
  PlayerFolder folder;
  std::ofstream(folder.path() / L"game.html") << "<!doctype html><title>game</title>";
  Program program(folder.path());
  ASSERT_TRUE(program.started());

  HWND box = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (box = program.window(kDialogClass)) != nullptr || !program.running(); }, 30s));
  ASSERT_NE(box, nullptr) << "ended without a message";
  const std::wstring text = dialog_text(box);
  EXPECT_NE(text.find(L"Microsoft Edge WebView2 Runtime"), std::wstring::npos);
  EXPECT_NE(text.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"), std::wstring::npos);
  EXPECT_EQ(program.window(L"VantorelWindow"), nullptr) << "no game window before the runtime is there";

  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(program.running()) << "the program waits for the player to close the box";
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);  // the OK button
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
