#pragma once
// What the window tests share: the game window's options as the launcher makes
// them, the window as the system lists it, a poll with a deadline, and a save
// folder of the test's own.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "host/host.h"
#include "json/json_reader.h"
#include "program/api.h"
#include "save_store/paths.h"

namespace vtl::test {

inline WindowOptions game_window(std::string url, Api* bridge = nullptr) {
  WindowOptions o;
  o.title = "Vantorel";
  o.url = std::move(url);
  o.width = 980;
  o.height = 780;
  o.resizable = true;
  o.fullscreen = true;
  o.bridge = bridge;
  return o;
}

inline HWND find_window() {
  return ::FindWindowW(L"VantorelWindow", L"Vantorel");
}

// Polls `done` for up to `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A save folder of its own for a test, with the save paths settled on it.
class SaveFolder {
 public:
  SaveFolder() {
    path_ =
        std::filesystem::temp_directory_path() / ("vtl-window-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    ::SetEnvironmentVariableW(L"VTL_SAVE_DIR", path_.c_str());
    ::SetEnvironmentVariableW(L"APPDATA", path_.c_str());
    store::settle_paths();
  }
  ~SaveFolder() {
    ::SetEnvironmentVariableW(L"VTL_SAVE_DIR", nullptr);
    ::SetEnvironmentVariableW(L"APPDATA", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // The progress in the save file; -1 when there is no readable record.
  static std::int64_t saved_max() {
    std::ifstream in(store::SAVE_PATH(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto record = json::parse(text.str());
    const json::Value* max = record ? json::member(*record, "max") : nullptr;
    return max != nullptr && max->is_int() ? max->as_int() : -1;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vtl::test
