#include "program/api.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vtl {
namespace {

using namespace std::chrono_literals;

constexpr int kSmallWidth = 560;
constexpr int kSmallHeight = 460;
constexpr int kSmallX = 40;
constexpr int kSmallY = 40;

// false, null, numbers equal to zero, "", [] and {} count as false.
bool counts_as_true(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::null:
      return false;
    case json::Value::Kind::boolean:
      return v.as_bool();
    case json::Value::Kind::integer:
      return v.as_int() != 0;
    case json::Value::Kind::big_integer:
      return true;  // never zero
    case json::Value::Kind::real:
      return !(v.as_real() == 0.0);  // NaN is not equal to zero
    case json::Value::Kind::string:
      return !v.as_string().empty();
    case json::Value::Kind::array:
    case json::Value::Kind::object:
      return !v.empty();
  }
  return true;
}

json::Value arg(const json::Document& args, std::size_t i) {
  return args.root().is_array() && i < args.root().size() ? args.root().as_array()[i] : json::Value();
}

// The argument with the arguments' storage taken over; null when it is missing.
json::Document take_arg(json::Document& args, std::size_t i) {
  if (!args.root().is_array() || i >= args.root().size()) return json::Document();
  const json::Value v = args.root().as_array()[i];
  return std::move(args).with_root(v);
}

}  // namespace

Api::Api() : _own_store_(std::make_unique<store::Store>()), _store_(*_own_store_), _clock_(real_clock()) {}

Api::Api(store::Store& saves, const Clock& clock) : _store_(saves), _clock_(clock) {}

bool Api::exit() {
  const auto called = _clock_.now();
  try {
    std::thread([this, called] { _do(called); }).detach();
  } catch (...) {
    return true;  // no delayed close, so no watchdog either
  }
  try {
    std::thread([this, called] {
      _clock_.sleep_until(called + kWatchdog);
      _let_close_finish();
      _hard_exit();
    }).detach();
  } catch (...) {
  }
  return true;
}

void Api::_do(Clock::time_point called) {
  _clock_.sleep_until(called + kCloseDelay);
  WindowControl* const window = _window_.load();  // read now, not when exit was called
  if (window == nullptr) {
    _hard_exit();
    return;  // the process could not be ended; nothing else to do
  }
  // The close that the player's close takes: the flush, then the last saves.
  if (!window->close()) _hard_exit();
}

void Api::_let_close_finish() {
  const WindowControl* const window = _window_.load();
  if (window == nullptr) return;
  for (;;) {
    // Only progress made since the close began counts: a page that has gone
    // quiet is not waited for past the watchdog's own bound.
    const auto began = window->close_began();
    const auto progress = window->last_progress();
    const auto now = _clock_.now();
    if (!began || now >= *began + window->close_bound() || progress <= *began || now >= progress + kWatchdog)
      return;
    _clock_.sleep_until(now + 100ms);
  }
}

void Api::_hard_exit() {
  std::_Exit(0);
}

bool Api::set_small(const json::Value& small) {
  WindowControl* const window = _window_.load();
  if (window == nullptr) return false;
  const bool want = counts_as_true(small);
  if (want && !_small_.load()) {
    _small_.store(true);  // before any window operation
    const std::optional<bool> fullscreen = window->is_fullscreen();
    if (!fullscreen) return _small_.load();
    if (*fullscreen && !window->toggle_fullscreen()) return _small_.load();
    if (!window->resize(kSmallWidth, kSmallHeight)) return _small_.load();
    window->move(kSmallX, kSmallY);
  } else if (!want && _small_.load()) {
    _small_.store(false);
    window->toggle_fullscreen();  // the toggle alone restores full screen
  }
  return _small_.load();
}

bool Api::save(json::Document data) {
  return _store_.save(std::move(data));
}

std::optional<json::Document> Api::load() {
  return _store_.load();
}

bool Api::save_game_data(json::Document data) {
  return _store_.save_game_data(std::move(data));
}

std::optional<json::Document> Api::call(std::string_view op, json::Document args) {
  return call_bridge(*this, op, std::move(args));
}

bool Api::submit(std::string_view op, json::Document& args, std::function<void(bool)> answer) {
  return submit_save(_store_, op, args, std::move(answer));
}

bool Api::is_window_control(std::string_view op) const {
  return vtl::is_window_control(op);
}

std::optional<json::Document> call_bridge(Api& api, std::string_view op, json::Document args) {
  if (op == "load") {
    std::optional<json::Document> record = api.load();
    return record ? std::move(*record) : json::Document();
  }
  // A record of many megabytes goes on to the store moved, never copied.
  if (op == "save") return json::Document(json::Value(api.save(take_arg(args, 0))));
  if (op == "save_game_data") return json::Document(json::Value(api.save_game_data(take_arg(args, 0))));
  if (op == "set_small") return json::Document(json::Value(api.set_small(arg(args, 0))));
  if (op == "exit") return json::Document(json::Value(api.exit()));
  return std::nullopt;
}

bool submit_save(store::Store& saves, std::string_view op, json::Document& args,
                 std::function<void(bool)> answer) {
  if (op != "save" && op != "save_game_data") return false;
  saves.submit_save(op == "save" ? store::SaveOp::save : store::SaveOp::save_game_data, take_arg(args, 0),
                    std::move(answer));
  return true;
}

bool is_window_control(std::string_view op) {
  return op == "set_small" || op == "exit";
}

}  // namespace vtl
