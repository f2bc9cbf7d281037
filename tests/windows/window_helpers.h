#pragma once
// What the window tests share: the game window's options as the launcher makes
// them, the window as the system lists it, and a poll with a deadline.

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host/host.h"
#include "program/api.h"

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

}  // namespace vtl::test
