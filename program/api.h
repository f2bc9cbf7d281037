#pragma once
// The bridge object: what page script may call, and the window control behind it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "host/page_bridge.h"
#include "host/window_control.h"
#include "json/json_value.h"
#include "save_store/operations.h"

namespace vtl {

class Api final : public PageBridge {
 public:
  // The delay of the close that exit starts, and its watchdog's bound.
  static constexpr std::chrono::milliseconds kCloseDelay{300};
  static constexpr std::chrono::milliseconds kWatchdog{5000};

  // A bridge object over a save store of its own, on the platform's file layer.
  Api();
  // A bridge object over `saves`, whose saves and loads it makes; `clock`
  // counts the close's delay and the watchdog's bound. Both must outlive it.
  explicit Api(store::Store& saves, const Clock& clock = real_clock());
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Starts the close of the window (kCloseDelay later, on its own thread) and
  // a watchdog that ends the process with status 0 at kWatchdog, unless the
  // close is still making progress then (a big save's parts arriving, saves
  // finishing), which it lets go on within the close's bounds; returns true at
  // once. Both threads refer to this object: it must live until the process
  // ends.
  bool exit();
  // Ends the process at once with status 0: no clean-up, nothing flushed or
  // waited for, no closing event.
  void _hard_exit();
  // Small mode on (560 x 460 at x 40, y 40) when `small` counts as true, back
  // to full screen when it counts as false. Answers whether small mode is on
  // afterwards; false when no window is bound.
  bool set_small(const json::Value& small);

  // The save operations; any thread, never throw.
  bool save(json::Document data);
  std::optional<json::Document> load();
  bool save_game_data(json::Document data);

  // The page's calls, as the host hands them over: call_bridge and
  // is_window_control below.
  std::optional<json::Document> call(std::string_view op, json::Document args) override;
  bool submit(std::string_view op, json::Document& args, std::function<void(bool)> answer) override;
  bool is_window_control(std::string_view op) const override;

  // Binds the window that shows the page. The start-up sequence calls it once,
  // before the GUI loop starts.
  void bind_window(WindowControl* window) { _window_.store(window); }
  WindowControl* window() const { return _window_.load(); }
  bool small() const { return _small_.load(); }
  store::Store& store() const { return _store_; }

 private:
  void _do(Clock::time_point called);  // the delayed close
  void _let_close_finish();            // the watchdog's patience with a close under way

  std::unique_ptr<store::Store> _own_store_;  // of the object made without a store
  store::Store& _store_;
  const Clock& _clock_;
  std::atomic<WindowControl*> _window_{nullptr};
  std::atomic<bool> _small_{false};
};

// Runs the public operation `op` of `api` with the page's arguments (a missing
// argument counts as null, extra ones are ignored). nullopt when `op` names no
// public operation. The result of `load` is null when there is no record. The
// arguments (an array) are taken over: a big record goes on to the store without a copy.
std::optional<json::Document> call_bridge(Api& api, std::string_view op, json::Document args);

// Hands a save ("save" or "save_game_data") of the page's arguments to
// `saves` and returns at once: `answer` gets the save's answer on the store's
// thread, once the write that took it is done. The saves handed over while one
// is written go to the disk together. False, with nothing handed over and
// `args` untouched, when `op` names no save.
bool submit_save(store::Store& saves, std::string_view op, json::Document& args,
                 std::function<void(bool)> answer);

// Whether `op` names an operation of the window control (set_small, exit),
// which never has to wait for the saves.
bool is_window_control(std::string_view op);

}  // namespace vtl
