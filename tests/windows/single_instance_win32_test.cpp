// One running copy per save folder on Windows, in a real X session (Wine
// under Xvfb with openbox; run_in_x.sh provides it): the owner's window, with
// the stand-in engine, minimised, then a later start of the same folder (on
// a thread of its own, as the mutex belongs to a thread) under another
// spelling of its path: the window comes back and the later start ends.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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

}  // namespace
}  // namespace vtl
