#pragma once
// A test double of the web-view host. It records the window operations in the
// order they reach the GUI thread, reports full screen as told, and can be told
// to fail any operation. Its GUI loop runs the calls handed over by other
// threads until the last window has closed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"

namespace vtl {

class FakeHost final : public Host {
 public:
  // What `run` does once it has shown the windows.
  enum class Loop {
    until_closed,   // runs handed-over calls until the last window has closed
    close_at_once,  // the player closes each window (closing handlers, then destroy)
  };

  FakeHost() = default;
  ~FakeHost() override;

  // The operations so far, e.g. "create Vantorel http://.. 980x780 resizable fullscreen",
  // "is_fullscreen", "toggle_fullscreen", "resize 560x460", "move 40,40",
  // "run_script <script>", "hide", "destroy", "run <profile> private=0", "present <activation>".
  std::vector<std::string> ops() const;
  void clear_ops();

  // Names of operations that fail from now on ("create", "run_script", "destroy",
  // "is_fullscreen", "toggle_fullscreen", "resize", "move", "present", "run").
  void fail(std::string op);
  // A destroy that succeeds but leaves the window open (a window that does not close).
  void keep_windows_open() { keep_open_ = true; }
  void set_loop(Loop loop) { loop_mode_ = loop; }

  // The full-screen state that is_fullscreen reports; toggles flip it.
  void set_fullscreen(bool fullscreen);

  // GUI thread: the window manager closes `window`: the host's close (hidden,
  // closing handlers, destroyed once the page has had its say).
  void close_by_user(Window& window);
  // GUI thread: the window system shows `window`, not minimised, or no more.
  void report_shown(Window& window, bool shown) { window_shown(window, shown); }
  // GUI thread: a message from `window`'s page, whose address is `page_uri`.
  void deliver(Window& window, std::string_view text, std::string_view page_uri);
  // GUI thread: runs handed-over calls until `done` holds or `timeout` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // How many times the GUI thread has been asked to run handed-over calls (a
  // call handed over from another thread asks once); any thread. Waits until
  // that count reaches `count`, at most `timeout`, and says whether it did.
  std::size_t wakes() const;
  bool wait_for_wakes(std::size_t count, std::chrono::milliseconds timeout) const;

  using Host::bridge_page_script;
  using Host::bridge_script;
  using Host::bridge_sender_script;
  using Host::hold_for_session;
  using Host::open_page_window;

 protected:
  bool do_create(Window& window) override;
  bool do_run_script(Window& window, const std::string& script) override;
  bool do_destroy(Window& window) override;
  std::optional<bool> do_is_fullscreen(Window& window) override;
  bool do_toggle_fullscreen(Window& window) override;
  bool do_resize(Window& window, int width, int height) override;
  bool do_move(Window& window, int x, int y) override;
  bool do_present(Window& window, const std::string& activation) override;
  LoopEnd do_run(const std::filesystem::path& profile_dir, bool private_mode) override;
  void do_hide(Window& window) override;
  void do_wake() override;
  std::string bridge_post_expression() const override;

 private:
  bool record(std::string op, std::string detail = {});  // false when `op` is set to fail

  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
  bool wake_ = false;
  std::size_t wakes_ = 0;
  std::vector<std::string> ops_;
  std::set<std::string> failing_;
  bool fullscreen_ = false;
  bool keep_open_ = false;
  Loop loop_mode_ = Loop::until_closed;
};

}  // namespace vtl
