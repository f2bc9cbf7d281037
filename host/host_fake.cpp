/*
 * Stands in for a real window system: window operations are written to a log and answered from
 * flags, so a caller can check their order or force a failure. `mutex_` guards the log, the
 * failing names, the full-screen flag and the wake state. `do_wake` sets a flag and signals
 * `woken_`; `do_run` and `pump_until` sleep on it between rounds of `run_pending`.
 */
#include "host/host_fake.h"

namespace vtl {

FakeHost::~FakeHost() {
  // Must happen here: by the time the base destructor runs, this class's overrides and members are
  // gone.
  stop_bridge();
}

std::vector<std::string> FakeHost::ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

void FakeHost::clear_ops() {
  std::lock_guard lock(mutex_);
  ops_.clear();
}

void FakeHost::fail(std::string op) {
  std::lock_guard lock(mutex_);
  failing_.insert(std::move(op));
}

void FakeHost::set_fullscreen(bool fullscreen) {
  std::lock_guard lock(mutex_);
  fullscreen_ = fullscreen;
}

bool FakeHost::record(std::string op, std::string detail) {
  std::lock_guard lock(mutex_);
  // Logged before the failure check, so a failing operation shows up too. "resize" with "560x460"
  // is stored as "resize 560x460", but looked up in `failing_` as "resize".
  ops_.push_back(detail.empty() ? op : op + " " + detail);
  return failing_.count(op) == 0;
}

void FakeHost::close_by_user(Window& window) {
  begin_close(window);
}

void FakeHost::deliver(Window& window, std::string_view text, std::string_view page_uri) {
  handle_message(window, text, page_uri);
}

bool FakeHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Runs without `mutex_`, which is not recursive and which `record` and `do_wake` take. Coming
    // first, it gives even a zero timeout one round.
    run_pending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // `done` may turn true without a wake (on another thread, after its call
    // came back), so look again now and then.
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, std::chrono::milliseconds(5), [&] { return wake_; });
    wake_ = false;
  }
}

bool FakeHost::do_create(Window& window) {
  const WindowOptions& o = window.options();
  {
    // The block releases the lock before `record` takes it again.
    std::lock_guard lock(mutex_);
    fullscreen_ = o.fullscreen;
  }
  return record("create", o.title + " " + o.url + " " + std::to_string(o.width) + "x" +
                              std::to_string(o.height) + (o.resizable ? " resizable" : "") +
                              (o.fullscreen ? " fullscreen" : ""));
}

void FakeHost::do_hide(Window&) {
  record("hide");
}

bool FakeHost::do_run_script(Window&, const std::string& script) {
  return record("run_script", script);
}

bool FakeHost::do_destroy(Window& window) {
  if (!record("destroy")) return false;
  // Both a failed destroy and `keep_open_` skip this notice, but only the first returns false.
  if (!keep_open_) notify_destroyed(window);
  return true;
}

std::optional<bool> FakeHost::do_is_fullscreen(Window&) {
  if (!record("is_fullscreen")) return std::nullopt;
  std::lock_guard lock(mutex_);
  return fullscreen_;
}

bool FakeHost::do_toggle_fullscreen(Window&) {
  if (!record("toggle_fullscreen")) return false;
  std::lock_guard lock(mutex_);
  fullscreen_ = !fullscreen_;
  return true;
}

bool FakeHost::do_resize(Window&, int width, int height) {
  return record("resize", std::to_string(width) + "x" + std::to_string(height));
}

bool FakeHost::do_move(Window&, int x, int y) {
  return record("move", std::to_string(x) + "," + std::to_string(y));
}

bool FakeHost::do_present(Window&, const std::string& activation) {
  return record("present", activation);
}

Host::LoopEnd FakeHost::do_run(const std::filesystem::path& profile_dir, bool private_mode) {
  if (!record("run", profile_dir.string() + " private=" + (private_mode ? "1" : "0"))) return LoopEnd::failed;
  if (loop_mode_ == Loop::close_at_once) {
    for (Window* window : windows()) close_by_user(*window);
  }
  for (;;) {
    run_pending();
    if (windows().empty()) return LoopEnd::closed;
    std::unique_lock lock(mutex_);
    // No timeout: only `do_wake` ends this wait. A wake that came since `run_pending` has left
    // `wake_` set, so it is not lost; several merge into one round.
    woken_.wait(lock, [&] { return wake_; });
    wake_ = false;
  }
}

void FakeHost::do_wake() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
    ++wakes_;
  }
  // All, because the loop and `wait_for_wakes` share this condition variable.
  woken_.notify_all();
}

std::size_t FakeHost::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

bool FakeHost::wait_for_wakes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `wakes_` is never reset, so `count` is a total since construction: after 3 wakes, pass 4 to
  // await the next.
  return woken_.wait_for(lock, timeout, [&] { return wakes_ >= count; });
}

std::string FakeHost::bridge_post_expression() const {
  return "function (s) { window.__vtl_posted = s; }";
}

}  // namespace vtl
