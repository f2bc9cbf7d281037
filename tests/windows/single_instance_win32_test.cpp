// One running copy per save folder on Windows, in a real X session (Wine
// under Xvfb with openbox; run_in_x.sh provides it): the owner's window, with
// the stand-in engine, minimised, then a later start of the same folder (on
// a thread of its own, as the mutex belongs to a thread) under another
// spelling of its path: the window comes back and the later start ends. A
// copy in another process that does not answer in time is asked to close
// and then ended; a mutex held by something that is not the game does not
// keep the game from its guard.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "host/host.h"
#include "program/single_instance.h"
#include "tests/windows/window_helpers.h"
#include "webview2/engine_stub.h"

namespace vtl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Role = SingleInstance::Role;

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / (L"vantorel-instance-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The same folder, spelt in upper case with the other slash.
fs::path other_spelling(const fs::path& folder) {
  std::wstring text = folder.wstring();
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) {
    if (c == L'\\') return L'/';
    return static_cast<wchar_t>(::towupper(c));
  });
  return fs::path(text + L"/");
}

TEST(SingleInstance, ALaterStartBringsTheMinimisedWindowBackAndEnds) {
  win32::stub::configure({});
  TempFolder dir;
  const fs::path profile = dir.path() / L"Vantorel" / L"webview_profile";
  std::unique_ptr<Host> host = make_platform_host();
  ASSERT_NE(host, nullptr);
  Window* window = host->create_window(test::game_window("http://127.0.0.1:9/game.html?max=0"));
  ASSERT_NE(window, nullptr);

  std::optional<SingleInstance> owner(std::in_place, profile);
  ASSERT_EQ(owner->role(), Role::owner);
  std::atomic<int> asked = 0;
  owner->on_raise([&](const std::string& activation) {
    ++asked;
    return host->present(*window, activation);
  });

  std::thread later([&] {
    HWND hwnd = nullptr;
    if (!test::eventually(
            [&] { return (hwnd = test::find_window()) != nullptr && ::IsWindowVisible(hwnd); })) {
      ADD_FAILURE() << "the window never showed";
    } else {
      ::ShowWindow(hwnd, SW_MINIMIZE);
      EXPECT_TRUE(test::eventually([&] { return ::IsIconic(hwnd) != 0; }));
      EXPECT_EQ(SingleInstance(other_spelling(profile), 2000ms).role(), Role::forwarded);
      EXPECT_EQ(asked, 1);
      EXPECT_TRUE(test::eventually([&] { return !::IsIconic(hwnd) && ::IsWindowVisible(hwnd); }));
      // Another save folder is another game's.
      EXPECT_EQ(SingleInstance(dir.path() / L"Elsewhere" / L"webview_profile", 500ms).role(), Role::owner);
    }
    host->destroy(*window);
  });
  EXPECT_EQ(host->run(dir.path() / L"profile", false), Host::LoopEnd::closed);
  later.join();

  // Closing: a later start is not answered but waits for the owner to end,
  // and owns the folder after it.
  owner->closing();
  Role role = Role::forwarded;
  std::thread after([&] { role = SingleInstance(profile).role(); });
  std::this_thread::sleep_for(300ms);
  owner.reset();  // on the thread that holds the mutex
  after.join();
  EXPECT_EQ(role, Role::owner);
  EXPECT_EQ(asked, 1);
}

// A copy of the game in a process of its own, win32_instance_holder beside
// this test (see there for `answers`); ended with the object.
class Holder {
 public:
  Holder(const fs::path& profile, const std::string& answers, const fs::path& ready) {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const fs::path exe = fs::path(std::wstring(self, n)).parent_path() / VTL_INSTANCE_HOLDER_FILE;
    std::wstring command = L"\"" + exe.wstring() + L"\" \"" + profile.wstring() + L"\" " +
                           std::wstring(answers.begin(), answers.end()) + L" \"" + ready.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process_))
      return;
    ::CloseHandle(process_.hThread);
    started_ = test::eventually([&] { return fs::exists(ready) || !running(); }) && fs::exists(ready);
  }
  ~Holder() {
    if (process_.hProcess == nullptr) return;
    if (running()) ::TerminateProcess(process_.hProcess, 99);
    ::CloseHandle(process_.hProcess);
  }
  bool started() const { return started_; }
  bool running() const { return ::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  // Its exit status once it has ended, within a few seconds; nullopt otherwise.
  std::optional<DWORD> status() const {
    if (::WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

TEST(SingleInstance, TheCopySeenIsAskedToCloseAndThenEnded) {
  struct Case {
    const char* name;
    const char* answers;
    DWORD status;  // 0: it closed when asked; 1: it was ended
  };
  const Case cases[] = {
      {"a slow copy closes when asked", "slow", 0},
      {"a hung copy is ended", "hung", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path profile = dir.path() / L"Vantorel" / L"webview_profile";
    const Holder seen(profile, c.answers, dir.path() / L"ready");
    ASSERT_TRUE(seen.started());
    SingleInstance later(profile, 300ms);
    ASSERT_EQ(later.role(), Role::unresponsive);
    EXPECT_TRUE(later.end_other());
    EXPECT_EQ(seen.status(), std::optional<DWORD>(c.status));
  }
}

// Something else holds the folder's mutex, with no channel: the start does
// not wait for it (its wait here would end as a guest) but answers later
// starts on its own channel, also once the mutex has come free.
TEST(SingleInstance, AMutexHeldBySomethingElseDoesNotKeepTheGameFromItsGuard) {
  TempFolder dir;
  const fs::path profile = dir.path() / L"Vantorel" / L"webview_profile";
  std::promise<void> held;
  std::promise<void> let_go;
  std::thread squatter([&] {
    const SingleInstance claim(profile);
    // The channel taken away, the mutex alone stays: as another program
    // holding that name would have it.
    ::DestroyWindow(::FindWindowExW(HWND_MESSAGE, nullptr, L"VantorelInstance", nullptr));
    held.set_value();
    let_go.get_future().wait();
  });
  held.get_future().wait();

  // The start, on a thread that takes messages as the game's does.
  std::promise<Role> started;
  std::atomic<bool> stop = false;
  std::thread start([&] {
    const SingleInstance game(profile, 60s);
    started.set_value(game.role());
    while (!stop) {
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
      ::Sleep(10);
    }
  });
  EXPECT_EQ(started.get_future().get(), Role::owner);
  EXPECT_EQ(SingleInstance(profile, 300ms).role(), Role::forwarded);
  let_go.set_value();
  squatter.join();
  EXPECT_EQ(SingleInstance(profile, 300ms).role(), Role::forwarded);
  stop = true;
  start.join();
}

}  // namespace
}  // namespace vtl
