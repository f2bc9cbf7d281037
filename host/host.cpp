#include "host/host.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <random>
#include <utility>

#include "base/guarded.h"
#include "host/bridge_script.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace vtl {
namespace {

// Leads a message that carries a part of a call's argument text.
constexpr std::string_view kPartMark = "\x01";
// The most room taken at once for a call's text that comes in parts.
constexpr std::int64_t kReserveUpTo = std::int64_t{1} << 30;
// The most bytes of UTF-8 that one of the page's UTF-16 units can take.
constexpr std::int64_t kBytesPerUnit = 3;
// An answer longer than this goes to the page in parts of this size.
constexpr std::size_t kReplyPart = 1 << 20;
// The document event that carries the page's messages to the bridge's sender
// in its own world.
constexpr std::string_view kSenderEvent = "vantorel-bridge-message";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string make_secret() {
  std::random_device random;
  std::string secret;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    secret += part;
  }
  return secret;
}

// A page's token: what bridge.js makes, a few letters and digits.
bool is_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string origin_of(std::string_view url) {
  // What the engines report is in canonical form; anything else is not taken
  // apart by guesses, and counts as no web address at all.
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  const std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    // An IPv6 address: hex digits, colons and the dots of an IPv4 tail.
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3 ||
        host.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return {};
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return {};
      port = host.substr(close + 2);
      if (port.empty()) return {};
    }
    host = host.substr(0, close + 1);
  } else {
    // Letters, digits, dots, dashes and underscores only: a user part ("x@"),
    // a backslash, an escape or white space makes an address of no origin.
    const std::size_t port_colon = host.find(':');
    if (port_colon != std::string_view::npos) {
      port = host.substr(port_colon + 1);
      host = host.substr(0, port_colon);
      if (port.empty()) return {};
    }
    if (host.empty() ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
            std::string_view::npos)
      return {};
  }
  if (!port.empty()) {
    // A number from 1 to 65535 as the engines write it: no sign, no leading 0.
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || port.front() == '0' || value > 65535)
      return {};
  }
  std::string origin = scheme + "://" + lower(host);
  if (!port.empty()) {
    origin += ':';
    origin += port;
  }
  return origin;
}

PageAt page_at(std::string_view url, std::string_view origin) {
  const std::string other = origin_of(url);
  if (other.empty()) return PageAt::neither;
  return !origin.empty() && other == origin ? PageAt::own : PageAt::web;
}

struct Window::State {
  bool open = true;                                     // guarded by the host's mutex_
  std::vector<std::function<void()>> closing_handlers;  // guarded by the host's mutex_
  // The close under way (guarded by the host's mutex_): when it began, when the
  // page last sent anything, whether its bridge has said that everything
  // the page handed over is sent, and whether the window's destruction has
  // been asked for. A window whose end of session holds it keeps it until
  // the backend lets it go.
  bool closing = false;
  bool flushed = false;
  // The page's flush returned a Promise that has not settled yet: the page
  // is still at work though it sends nothing, and is waited for up to the
  // close's bound instead of the quiet second.
  bool flush_pending = false;
  // A flush asked for without a close (the end of the session wants the
  // saves now, and the game goes on if it is called off), and when.
  bool flushing = false;
  std::chrono::steady_clock::time_point flush_began{};
  // The page is loading (GUI thread writes, under the host's mutex_): a close
  // that begins meanwhile waits for it and flushes it once it has loaded.
  bool loading = false;
  bool destroy_asked = false;
  bool held_for_session = false;
  // A page's window that closes because its opener does: the opener's close
  // has flushed it already.
  bool closes_with_opener = false;
  std::chrono::steady_clock::time_point close_began{};
  std::chrono::steady_clock::time_point last_heard{};
  // The page now in the window, as its bridge names itself (a random token
  // per page load); answers for any other page are dropped (GUI thread only).
  std::string page_token;
  // The argument text of a big call on its way, part by part, to the store
  // lane's worker, which reads it as it comes (GUI thread only).
  std::string parts_token;
  std::int64_t parts_id = 0;
  std::size_t parts_taken = 0;
  std::shared_ptr<IncomingText> incoming;
  // Whether the window system shows the window, not minimised, and whether
  // the host last said that the window is in front (GUI thread only).
  bool shown = false;
  bool in_front = false;
};

Window::Window(Host& host, int id, WindowOptions options, std::string origin)
    : host_(host),
      id_(id),
      options_(std::move(options)),
      origin_(std::move(origin)),
      state_(std::make_unique<State>()) {}

Window::~Window() = default;

std::optional<bool> Window::is_fullscreen() {
  return host_.is_fullscreen(*this);
}
bool Window::toggle_fullscreen() {
  return host_.toggle_fullscreen(*this);
}
bool Window::resize(int width, int height) {
  return host_.resize(*this, width, height);
}
bool Window::move(int x, int y) {
  return host_.move(*this, x, y);
}
bool Window::close() {
  return host_.close(*this);
}
std::optional<std::chrono::steady_clock::time_point> Window::close_began() const {
  return host_.close_began();
}
std::chrono::steady_clock::time_point Window::last_progress() const {
  return host_.last_progress();
}
std::chrono::milliseconds Window::close_bound() const {
  return Host::kCloseBound;
}

// The GUI thread hands each part over as it comes; the worker appends it to
// the text that it reads, in room for the whole text taken at the first part.
// A part is acknowledged (the page then sends its next one) as it is taken in,
// unless kBacklog parts already wait for the reader: then only once the reader
// has taken one of them, so that a page sending faster than the reader reads
// never piles up more than those few copies.
struct IncomingText {
  enum class End { open, sealed, dropped };
  static constexpr std::size_t kBacklog = 4;

  // `acknowledge` tells the page that a part was taken in; from the worker's
  // thread, for a part whose acknowledgement waited.
  IncomingText(std::size_t room_bytes, std::function<void()> acknowledge)
      : room(room_bytes), acknowledge_later(std::move(acknowledge)) {}

  // GUI thread: whether to acknowledge the part now.
  bool add(std::string_view part) {
    bool now = true;
    {
      const std::lock_guard lock(mutex);
      if (end != End::open || done_reading) return true;
      parts.emplace_back(part);
      if (parts.size() > kBacklog) {
        ++unacknowledged;
        now = false;
      }
    }
    changed.notify_all();
    return now;
  }
  void finish(End how, std::string call_op = {}) noexcept {
    {
      const std::lock_guard lock(mutex);
      if (end != End::open) return;
      end = how;
      op = std::move(call_op);
    }
    changed.notify_all();
  }

  // The worker: the next part, once it has come; false at the end.
  bool next(std::string& text) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !parts.empty() || end != End::open; });
    if (end == End::dropped || parts.empty()) return false;
    std::string part = std::move(parts.front());
    parts.pop_front();
    const bool acknowledge = unacknowledged > 0;
    if (acknowledge) --unacknowledged;
    lock.unlock();
    if (acknowledge) acknowledge_later();
    // A text longer than its length allows has no room left: it is no text.
    if (part.size() > text.capacity() - text.size()) {
      overran = true;
      return false;
    }
    text.append(part);
    return true;
  }
  // The worker, once the reader is done: how the call ended. What comes
  // from now on is not kept, and every part is acknowledged.
  End wait_for_end() {
    std::unique_lock lock(mutex);
    done_reading = true;
    parts.clear();
    const std::size_t waiting = std::exchange(unacknowledged, 0);
    lock.unlock();
    for (std::size_t i = 0; i < waiting; ++i) acknowledge_later();
    lock.lock();
    changed.wait(lock, [&] { return end != End::open; });
    return end;
  }

  const std::size_t room;
  const std::function<void()> acknowledge_later;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> parts;  // come, not read yet
  std::size_t unacknowledged = 0;
  End end = End::open;
  std::string op;  // once sealed
  bool done_reading = false;
  bool overran = false;  // the worker's: the text did not fit its room
};

struct Host::Task {
  std::function<void()> fn;
  std::promise<bool> ran;  // false when the loop ended before its turn
};

Host::Host() : gui_thread_(std::this_thread::get_id()), secret_(make_secret()) {}

Host::~Host() {
  stop_bridge();
}

void Host::stop_bridge() {
  end_loop();  // a call that waits for the GUI thread fails now instead of hanging
  {
    std::lock_guard lock(calls_mutex_);
    stopping_ = true;
    // A text still coming in parts never will now.
    for (Lane& lane : lanes_) {
      if (lane.reading) lane.reading->finish(Incoming::End::dropped);
      for (Call& call : lane.calls) {
        if (call.incoming) call.incoming->finish(Incoming::End::dropped);
      }
    }
  }
  calls_cv_.notify_all();
  for (Lane& lane : lanes_) {
    if (lane.worker.joinable()) lane.worker.join();
  }
  {
    // The saves handed to the store answer through this object.
    std::unique_lock lock(calls_mutex_);
    calls_cv_.wait(lock, [this] { return saves_due_ == 0; });
  }
  {
    std::lock_guard lock(mutex_);
    close_watch_stopping_ = true;
  }
  close_changed_.notify_all();
  if (close_watch_.joinable()) close_watch_.join();
}

Window* Host::create_window(WindowOptions options) {
  if (options.width <= 0 || options.height <= 0) return nullptr;
  std::string origin = origin_of(options.url);
  if (origin.empty()) return nullptr;
  Window* created = nullptr;
  call_on_gui([&] {
    Window* window;
    {
      std::lock_guard lock(mutex_);
      const int id = static_cast<int>(all_windows_.size()) + 1;
      all_windows_.push_back(
          std::unique_ptr<Window>(new Window(*this, id, std::move(options), std::move(origin))));
      window = all_windows_.back().get();
    }
    if (do_create(*window)) {
      created = window;
    } else {
      std::lock_guard lock(mutex_);
      window->state_->open = false;
    }
  });
  return created;
}

std::vector<Window*> Host::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<Window*> open;
  for (const auto& window : all_windows_) {
    if (window->state_->open) open.push_back(window.get());
  }
  return open;
}

bool Host::on_closing(Window& window, std::function<void()> handler) {
  if (!handler) return false;
  std::lock_guard lock(mutex_);
  if (!window.state_->open) return false;
  window.state_->closing_handlers.push_back(std::move(handler));
  return true;
}

bool Host::is_open(const Window& window) const {
  std::lock_guard lock(mutex_);
  return window.state_->open;
}

bool Host::close(Window& window) {
  if (!is_open(window)) return false;
  return post_to_gui([this, &window] { begin_close(window); });
}

void Host::begin_close(Window& window) {
  bool watched = false;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    if (!window.state_->open || window.state_->closing) return;
    const auto now = std::chrono::steady_clock::now();
    window.state_->closing = true;
    // A page without a bridge has no way to say it is done, nor to save.
    window.state_->flushed = window.options().bridge == nullptr;
    window.state_->flush_pending = false;
    window.state_->close_began = now;
    window.state_->last_heard = now;
    if (!close_began_) close_began_ = now;
    held = window.state_->held_for_session;
    try {
      if (!close_watch_.joinable() && !close_watch_stopping_)
        close_watch_ = std::thread([this] { guarded([this] { watch_closes(); }); });
      watched = close_watch_.joinable();
    } catch (...) {
    }
  }
  if (!held) do_hide(window);
  update_in_front(window);  // a window kept on the screen for the session's end is no game in front either
  notify_closing(window);
  close_changed_.notify_all();
  if (!watched && !held) do_destroy(window);  // nothing could wait for the page: close as before
}

void Host::hold_for_session(Window& window) {
  std::lock_guard lock(mutex_);
  window.state_->held_for_session = true;
}

bool Host::begin_flush(Window& window) {
  std::lock_guard lock(mutex_);
  if (!window.state_->open || window.state_->closing) return false;
  const auto now = std::chrono::steady_clock::now();
  window.state_->flushing = true;
  window.state_->flushed = window.options().bridge == nullptr;
  window.state_->flush_pending = false;
  window.state_->flush_began = now;
  window.state_->last_heard = now;
  return true;
}

std::vector<Window*> Host::begin_flush_all(Window& window) {
  if (!begin_flush(window)) return {};
  std::vector<Window*> flushed{&window};
  for (Window* other : windows()) {
    if (other != &window && begin_flush(*other)) flushed.push_back(other);
  }
  return flushed;
}

bool Host::flushes_settled(const std::vector<Window*>& windows) {
  return std::all_of(windows.begin(), windows.end(), [&](const Window* w) { return flush_settled(*w); });
}

bool Host::save_now(Window& window, std::function<void()> done) {
  std::vector<Window*> flushed = begin_flush_all(window);
  if (flushed.empty()) return false;
  return post_to_gui([this, &window, flushed = std::move(flushed), done = std::move(done)]() mutable {
    notify_closing(window);
    try {
      std::thread([this, flushed = std::move(flushed), done = std::move(done)]() mutable {
        guarded([&] {
          while (!flushes_settled(flushed)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          post_to_gui(std::move(done));
        });
      }).detach();
    } catch (...) {
    }
  });
}

bool Host::flush_settled(const Window& window) {
  {
    std::lock_guard lock(mutex_);
    if (!window.state_->open) return true;
  }
  return close_settled(window);
}

Window* Host::open_page_window(Window& opener, std::string url) {
  const WindowOptions& from = opener.options();
  WindowOptions options;
  options.title = from.title;
  options.url = std::move(url);
  options.width = from.width;
  options.height = from.height;
  options.resizable = true;
  options.bridge = from.bridge;
  options.isolated = from.isolated;
  Window* window = create_window(std::move(options));
  if (window == nullptr) return nullptr;
  // Closed by itself, the page has its flush as the game's has at its close;
  // the close then waits for the page's word and for the saves it handed
  // over. Once only: closed with its opener, the opener's close has run it.
  on_closing(*window, [this, window] {
    {
      std::lock_guard lock(mutex_);
      if (window->state_->closes_with_opener) return;
    }
    do_run_script(*window, std::string(kFlushScript));
  });
  // The opener's closing handlers run also for a flush without a close (the
  // end of the session wants the saves now): the window stays for that.
  on_closing(opener, [this, &opener, window] {
    {
      std::lock_guard lock(mutex_);
      if (!opener.state_->closing || !window->state_->open || window->state_->closing) return;
      window->state_->closes_with_opener = true;
    }
    close(*window);
  });
  return window;
}

bool Host::is_closing(const Window& window) const {
  std::lock_guard lock(mutex_);
  return window.state_->closing;
}

void Host::page_loading(Window& window, bool loading) {
  bool flush_again = false;
  {
    std::lock_guard lock(mutex_);
    flush_again = window.state_->loading && !loading && (window.state_->closing || window.state_->flushing) &&
                  !window.state_->flushed;
    window.state_->loading = loading;
    if (flush_again) {
      window.state_->last_heard = std::chrono::steady_clock::now();
      window.state_->flush_pending = false;
    }
  }
  // The page that was loading when the close (or the flush of the end of
  // the session) began never had its flush: it has it now, and the close
  // waits for its word as for any page's.
  if (flush_again) notify_closing(window);
  close_changed_.notify_all();
}

void Host::display_lost() {
  end_loop();  // calls waiting for the GUI thread fail from now on
  try {
    if (display_lost_) display_lost_();
  } catch (...) {
  }
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

bool Host::close_settled(const Window& window) {
  const auto now = std::chrono::steady_clock::now();
  bool page_done;
  std::chrono::steady_clock::time_point began;
  {
    std::lock_guard lock(mutex_);
    if (!window.state_->closing && !window.state_->flushing) return false;
    began = window.state_->closing ? window.state_->close_began : window.state_->flush_began;
    if (now >= began + kCloseBound) return true;
    page_done = window.state_->flushed ||
                now >= (window.state_->loading         ? began + kLoadBound
                        : window.state_->flush_pending ? began + kCloseBound
                                                       : window.state_->last_heard + kFlushBound);
  }
  if (!page_done) return false;
  // The page has had its say: what it sent is done, or has made no progress
  // for as long as the exit watchdog allows.
  return wait_for_calls(std::chrono::milliseconds(0)) ||
         now >= std::max(last_progress(), began) + std::chrono::seconds(5);
}

std::optional<std::chrono::steady_clock::time_point> Host::close_began() const {
  std::lock_guard lock(mutex_);
  return close_began_;
}

std::chrono::steady_clock::time_point Host::last_progress() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_progress_.load()));
}

void Host::note_progress() {
  last_progress_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void Host::watch_closes() {
  try {
    std::unique_lock lock(mutex_);
    while (!close_watch_stopping_) {
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      std::vector<Window*> due;
      for (const auto& owned : all_windows_) {
        Window& w = *owned;
        if (!w.state_->open || !w.state_->closing || w.state_->destroy_asked || w.state_->held_for_session)
          continue;
        // A page still loading is waited for (a while): it is
        // flushed once it has loaded.
        const auto give_up = w.state_->close_began + kCloseBound;
        const auto quiet = w.state_->loading         ? w.state_->close_began + kLoadBound
                           : w.state_->flush_pending ? give_up
                                                     : w.state_->last_heard + kFlushBound;
        if (w.state_->flushed || now >= quiet || now >= give_up) {
          w.state_->destroy_asked = true;
          due.push_back(&w);
        } else {
          const auto at = std::min(quiet, give_up);
          next = next ? std::min(*next, at) : at;
        }
      }
      if (!due.empty()) {
        lock.unlock();
        for (Window* w : due) {
          post_to_gui([this, w] {
            if (is_open(*w)) do_destroy(*w);
          });
        }
        lock.lock();
        continue;
      }
      if (next) {
        close_changed_.wait_until(lock, *next);
      } else {
        close_changed_.wait(lock);
      }
    }
  } catch (...) {
    // Nothing may leave a thread; the windows then close with the loop's end.
  }
}

void Host::heard_from(Window& window, const std::string& token) {
  // Another page speaks: the parts of a call that the last one was sending
  // are of no use, and its call never comes.
  if (window.state_->incoming && token != window.state_->parts_token) drop_parts(window);
  window.state_->page_token = token;
  note_progress();
  bool closing;
  {
    std::lock_guard lock(mutex_);
    window.state_->last_heard = std::chrono::steady_clock::now();
    closing = window.state_->closing;
  }
  if (closing) close_changed_.notify_all();
}

bool Host::run_script(Window& window, std::string script) {
  bool ok = false;
  return call_on_gui([&] { ok = is_open(window) && do_run_script(window, script); }) && ok;
}

bool Host::destroy(Window& window) {
  bool ok = false;
  return call_on_gui([&] { ok = is_open(window) && do_destroy(window); }) && ok;
}

std::optional<bool> Host::is_fullscreen(Window& window) {
  std::optional<bool> state;
  call_on_gui([&] {
    if (is_open(window)) state = do_is_fullscreen(window);
  });
  return state;
}

bool Host::toggle_fullscreen(Window& window) {
  bool ok = false;
  return call_on_gui([&] { ok = is_open(window) && do_toggle_fullscreen(window); }) && ok;
}

bool Host::resize(Window& window, int width, int height) {
  if (width <= 0 || height <= 0) return false;
  bool ok = false;
  return call_on_gui([&] { ok = is_open(window) && do_resize(window, width, height); }) && ok;
}

bool Host::move(Window& window, int x, int y) {
  bool ok = false;
  return call_on_gui([&] { ok = is_open(window) && do_move(window, x, y); }) && ok;
}

bool Host::present(Window& window, std::string activation) {
  bool ok = false;
  return call_on_gui([&] {
           bool leaving;
           {
             std::lock_guard lock(mutex_);
             leaving = !window.state_->open || window.state_->closing;
           }
           // A window on its way out (hidden, or held by the end of the
           // session, while its last saves are sent) is not brought back.
           ok = !leaving && do_present(window, activation);
         }) &&
         ok;
}

std::optional<bool> Host::ask_to_end_unresponsive_copy(const std::string& title) {
  if (!on_gui_thread()) return std::nullopt;
  return do_ask_to_end_unresponsive_copy(title);
}

Host::LoopEnd Host::run(const std::filesystem::path& profile_dir, bool private_mode) {
  if (!on_gui_thread()) return LoopEnd::failed;
  {
    std::lock_guard lock(mutex_);
    if (loop_ != Loop::not_started) return LoopEnd::failed;
    loop_ = Loop::running;
  }
  const LoopEnd end = do_run(profile_dir, private_mode);
  end_loop();
  return end;
}

bool Host::wait_for_calls(std::chrono::milliseconds timeout) {
  std::unique_lock lock(calls_mutex_);
  return calls_cv_.wait_for(lock, timeout, [&] {
    for (const Lane& lane : lanes_) {
      if (!lane.calls.empty() || lane.running) return false;
    }
    return saves_due_ == 0;
  });
}

bool Host::call_on_gui(std::function<void()> fn) {
  if (on_gui_thread()) {
    fn();
    return true;
  }
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  std::future<bool> ran = task->ran.get_future();
  {
    std::lock_guard lock(mutex_);
    if (loop_ == Loop::over) return false;
    tasks_.push_back(task);
  }
  do_wake();
  return ran.get();
}

bool Host::post_to_gui(std::function<void()> fn) {
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  {
    std::lock_guard lock(mutex_);
    if (loop_ == Loop::over) return false;
    tasks_.push_back(std::move(task));
  }
  do_wake();
  return true;
}

void Host::run_pending() {
  std::deque<std::shared_ptr<Task>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    bool ran = true;
    try {
      task->fn();
    } catch (...) {
      ran = false;
    }
    task->ran.set_value(ran);
  }
}

void Host::end_loop() {
  std::deque<std::shared_ptr<Task>> abandoned;
  {
    std::lock_guard lock(mutex_);
    loop_ = Loop::over;
    abandoned.swap(tasks_);
  }
  for (auto& task : abandoned) task->ran.set_value(false);
}

void Host::notify_closing(Window& window) {
  try {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = window.state_->closing_handlers;
    }
    for (auto& handler : handlers) {
      try {
        handler();
      } catch (...) {
        // A handler's failure never stops the close, nor the other handlers.
      }
    }
  } catch (...) {
  }
}

void Host::notify_destroyed(Window& window) {
  drop_parts(window);  // the rest of a text in parts never comes
  {
    std::lock_guard lock(mutex_);
    window.state_->open = false;
  }
  update_in_front(window);
}

void Host::window_shown(Window& window, bool shown) {
  window.state_->shown = shown;
  update_in_front(window);
}

void Host::window_mapped_anew(Window& window) {
  if (!window.state_->in_front || !in_front_handler_) return;
  try {
    in_front_handler_(window, false, NativeWindow{});
    in_front_handler_(window, true, do_native_window(window));
  } catch (...) {
  }
}

void Host::update_in_front(Window& window) {
  bool in_front = window.state_->shown;
  if (in_front) {
    std::lock_guard lock(mutex_);
    in_front = window.state_->open && !window.state_->closing;
  }
  if (in_front == window.state_->in_front) return;
  window.state_->in_front = in_front;
  if (!in_front_handler_) return;
  try {
    in_front_handler_(window, in_front, in_front ? do_native_window(window) : NativeWindow{});
  } catch (...) {
  }
}

std::string Host::bridge_script() const {
  std::string script(bridge_js_source());
  replace_all(script, "\"@VTL_SECRET@\"", "\"" + secret_ + "\"");
  replace_all(script, "@VTL_POST@", bridge_post_expression());
  return script;
}

std::string Host::bridge_page_script() const {
  // The page's side of the hand-over to the sender: the document, the event
  // and dispatchEvent taken as they are before any page script runs.
  std::string post =
      "(function (target, Detail, dispatch) { var send = dispatch.bind(target); "
      "return function (s) { send(new Detail(\"";
  post += kSenderEvent;
  post += "\", {detail: s})); }; })(document, CustomEvent, EventTarget.prototype.dispatchEvent)";
  std::string script(bridge_js_source());
  replace_all(script, "\"@VTL_SECRET@\"", "\"\"");
  replace_all(script, "@VTL_POST@", post);
  return script;
}

std::string Host::bridge_sender_script() const {
  std::string script(bridge_sender_js_source());
  replace_all(script, "\"@VTL_SECRET@\"", "\"" + secret_ + "\"");
  replace_all(script, "@VTL_POST@", bridge_post_expression());
  replace_all(script, "@VTL_EVENT@", kSenderEvent);
  return script;
}

void Host::handle_message(Window& window, std::string_view text, std::string_view page_uri) {
  try {
    if (window.options().bridge == nullptr) return;
    // The top-level page must be on the window's own origin: a page that has
    // navigated elsewhere gets nothing, even if it learnt the secret.
    if (origin_of(page_uri) != window.origin()) return;
    if (text.starts_with(kPartMark)) {
      take_part(window, text.substr(kPartMark.size()));
      return;
    }
    std::optional<json::Document> envelope = json::parse(text);
    if (!envelope) return;
    const json::Value& fields = envelope->root();
    const json::Value* secret = json::member(fields, "secret");
    if (secret == nullptr || !secret->is_string() || secret->as_string() != secret_) return;
    const json::Value* token = json::member(fields, "token");
    if (token == nullptr || !token->is_string() || !is_token(token->as_string())) return;
    const std::string page(token->as_string());
    heard_from(window, page);
    if (const json::Value* pending = json::member(fields, "pending")) {
      // The page's flush is still at work (its Promise has not settled).
      if (pending->is_bool() && pending->as_bool()) {
        {
          std::lock_guard lock(mutex_);
          window.state_->flush_pending = window.state_->closing || window.state_->flushing;
        }
        close_changed_.notify_all();
      }
      return;
    }
    if (const json::Value* flushed = json::member(fields, "flushed")) {
      // The bridge has sent everything that the page handed over, the
      // flush's calls last: the close need not wait any longer for the page.
      if (flushed->is_bool() && flushed->as_bool()) {
        {
          std::lock_guard lock(mutex_);
          window.state_->flushed = window.state_->closing || window.state_->flushing;
        }
        close_changed_.notify_all();
      }
      return;
    }
    const json::Value* id = json::member(fields, "id");
    if (id == nullptr || !id->is_int()) return;
    const json::Value* op = json::member(fields, "op");
    const json::Value* args = json::member(fields, "args");
    const json::Value* parts = json::member(fields, "parts");
    const bool named = op != nullptr && op->is_string();
    if (parts != nullptr) {
      // The call of the parts before it, already with the store lane's
      // worker, which reads them: it runs now. Parts of any other call are
      // no use to any.
      const bool sealed = named && args == nullptr && parts->is_int() && window.state_->incoming &&
                          window.state_->parts_id == id->as_int() && window.state_->parts_token == page &&
                          static_cast<std::size_t>(parts->as_int()) == window.state_->parts_taken;
      if (sealed) {
        window.state_->incoming->finish(Incoming::End::sealed, std::string(op->as_string()));
        window.state_->incoming.reset();
      }
      drop_parts(window);
      if (!sealed) answer(window, page, id->as_int(), false, "malformed call");
      return;
    }
    if (!named || args == nullptr || !args->is_string()) {
      answer(window, page, id->as_int(), false, "malformed call");
      return;
    }
    const LaneIndex lane =
        window.options().bridge->is_window_control(op->as_string()) ? kControlLane : kStoreLane;
    queue_call(
        Call{&window, id->as_int(), std::string(op->as_string()), std::string(args->as_string()), page, {}},
        lane);
  } catch (...) {
    // Nothing may leave a platform callback; the call gets no answer.
  }
}

void Host::drop_parts(Window& window) {
  if (window.state_->incoming) window.state_->incoming->finish(Incoming::End::dropped);
  window.state_->incoming.reset();
  window.state_->parts_token.clear();
  window.state_->parts_id = 0;
  window.state_->parts_taken = 0;
}

bool Host::queue_call(Call&& call, LaneIndex index) {
  {
    std::lock_guard lock(calls_mutex_);
    if (stopping_) return false;
    Lane& lane = lanes_[index];
    if (!lane.worker.joinable())
      lane.worker = std::thread([this, &lane] { guarded([&] { serve_calls(lane); }); });
    lane.calls.push_back(std::move(call));
  }
  calls_cv_.notify_all();
  return true;
}

void Host::take_part(Window& window, std::string_view part) {
  // "<secret> <token> <id> <index> <length> <text>": the secret as for a
  // call, the page's token, the call's id, the number of the part, counted
  // from 0, and the length of the whole text in the page's UTF-16 units.
  if (!part.starts_with(secret_) || part.size() <= secret_.size() || part[secret_.size()] != ' ') return;
  part.remove_prefix(secret_.size() + 1);
  const std::size_t token_end = part.find(' ');
  if (token_end == std::string_view::npos || !is_token(part.substr(0, token_end))) return;
  const std::string token(part.substr(0, token_end));
  part.remove_prefix(token_end + 1);
  const auto number = [&part](std::int64_t& n) {
    const std::size_t space = part.find(' ');
    if (space == std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + space, n);
    if (ec != std::errc() || end != part.data() + space || n < 0) return false;
    part.remove_prefix(space + 1);
    return true;
  };
  std::int64_t id = 0;
  std::int64_t index = 0;
  std::int64_t length = 0;
  if (!number(id) || !number(index) || !number(length) || id == 0) return;
  heard_from(window, token);
  if (token != window.state_->parts_token || id != window.state_->parts_id ||
      static_cast<std::size_t>(index) != window.state_->parts_taken) {
    // The first part of a call's text, or one out of turn (a page that went
    // while it sent parts): whatever came before is no use.
    drop_parts(window);
    if (index != 0) return;
    // The call goes to the store lane's worker now, which reads its text as
    // the parts come, in room for all of it taken at once: the length is in
    // the page's UTF-16 units, and none takes more than three bytes of UTF-8.
    const std::int64_t room =
        length < kReserveUpTo / kBytesPerUnit ? length * kBytesPerUnit + 1 : kReserveUpTo;
    auto incoming = std::make_shared<Incoming>(static_cast<std::size_t>(room), [this, &window, token, id] {
      post_to_gui([this, &window, token, id] {
        if (is_open(window) && window.state_->page_token == token) acknowledge_part(window, token, id);
      });
    });
    if (!queue_call(Call{&window, id, {}, {}, token, incoming}, kStoreLane)) return;
    window.state_->parts_token = token;
    window.state_->parts_id = id;
    window.state_->incoming = std::move(incoming);
  }
  ++window.state_->parts_taken;
  if (window.state_->incoming->add(part)) acknowledge_part(window, token, id);
}

void Host::acknowledge_part(Window& window, const std::string& token, std::int64_t id) {
  do_run_script(window, "window.__vtl_part&&window.__vtl_part(\"" + token + "\"," + std::to_string(id) + ")");
}

void Host::serve_calls(Lane& lane) {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(calls_mutex_);
      calls_cv_.wait(lock, [&] { return stopping_ || !lane.calls.empty(); });
      if (lane.calls.empty()) return;
      call = std::move(lane.calls.front());
      lane.calls.pop_front();
      lane.running = true;
    }
    try {
      // The text goes to the reader, which lets it go as it reads: a big save
      // holds its text only once.
      std::optional<json::Document> args;
      bool came = true;
      if (call.incoming) {
        came = read_incoming(lane, call, args);
      } else {
        args = json::parse_taking(std::move(call.args), json::Bom::skip, nullptr, nullptr, args_pool_);
      }
      if (!came) {
        // Its parts were dropped, and its envelope never came: there is no
        // call to answer.
      } else if (!args && !(call.incoming && call.incoming->overran)) {
        // The bridge writes JSON text only: what cannot be read is nested
        // deeper than the reader goes. The call is not carried out, and
        // says so as a save that could not be written does.
        answer(*call.window, call.token, call.id, true, "false");
      } else if (!args || !args->root().is_array()) {
        answer(*call.window, call.token, call.id, false, "invalid arguments");
      } else if (hand_save_over(call, *args)) {
        // Answered by the store once its write is done; the lane goes on, so
        // that the saves behind it join the store's next write.
      } else if (auto result = call.window->options().bridge->call(call.op, std::move(*args))) {
        answer(*call.window, call.token, call.id, true, json::to_text(result->root()));
      } else {
        answer(*call.window, call.token, call.id, false, "unknown operation");
      }
    } catch (...) {
      try {
        answer(*call.window, call.token, call.id, false, "internal error");
      } catch (...) {
      }
    }
    note_progress();
    {
      std::lock_guard lock(calls_mutex_);
      lane.running = false;
    }
    calls_cv_.notify_all();
  }
}

bool Host::read_incoming(Lane& lane, Call& call, std::optional<json::Document>& args) {
  Incoming& in = *call.incoming;
  {
    std::lock_guard lock(calls_mutex_);
    lane.reading = call.incoming;
    if (stopping_) in.finish(Incoming::End::dropped);  // stop_bridge has looked at the lanes already
  }
  struct Done {
    Host& host;
    Lane& lane;
    ~Done() {
      std::lock_guard lock(host.calls_mutex_);
      lane.reading.reset();
    }
  } done{*this, lane};
  std::string room;
  try {
    room.reserve(in.room);
    args = json::parse_fed(
        std::move(room), [&in](std::string& text) { return in.next(text); }, json::Bom::skip, nullptr,
        nullptr, args_pool_);
  } catch (...) {  // no room for the text: the call answers that its arguments are invalid
    args.reset();
    in.overran = true;
  }
  if (in.wait_for_end() != Incoming::End::sealed) return false;
  call.op = std::move(in.op);
  return true;
}

bool Host::hand_save_over(const Call& call, json::Document& args) {
  {
    std::lock_guard lock(calls_mutex_);
    ++saves_due_;
  }
  const auto answered = [this] {
    note_progress();
    {
      std::lock_guard lock(calls_mutex_);
      --saves_due_;
    }
    calls_cv_.notify_all();
  };
  bool handed = false;
  try {
    handed = call.window->options().bridge->submit(
        call.op, args, [this, answered, window = call.window, token = call.token, id = call.id](bool ok) {
          // On the store's thread.
          guarded([&] { answer(*window, token, id, true, ok ? "true" : "false"); });
          answered();
        });
  } catch (...) {
  }
  if (!handed) answered();
  return handed;
}

void Host::answer(Window& window, const std::string& token, std::int64_t id, bool ok, std::string payload) {
  // The payload travels as a script string and is parsed page-side, so a key
  // such as __proto__ arrives as an own property and NaN or Infinity survive.
  // A big one goes in parts, each a script of its own. An answer for a page
  // that has gone is dropped here once the next page has spoken, and by the
  // next page's bridge before that.
  if (payload.size() <= kReplyPart) {
    post_to_gui([this, &window, token, script = reply_script(token, id, ok, payload, true)] {
      if (is_open(window) && window.state_->page_token == token) do_run_script(window, script);
    });
    return;
  }
  answer_part(window, token, id, std::make_shared<const std::string>(std::move(payload)), 0);
}

std::string Host::reply_script(const std::string& token, std::int64_t id, bool ok, std::string_view text,
                               bool last) {
  // Built in one buffer, sized once.
  const std::string head = "(\"" + token + "\"," + std::to_string(id) + ",";
  std::string script = last ? "window.__vtl_reply&&window.__vtl_reply" + head + (ok ? "true" : "false") + ","
                            : "window.__vtl_reply_part&&window.__vtl_reply_part" + head;
  json::write_string(text, script);
  script += ')';
  return script;
}

void Host::answer_part(Window& window, const std::string& token, std::int64_t id,
                       std::shared_ptr<const std::string> text, std::size_t at) {
  // Each part's task hands over the next one when it has run, so that whatever
  // else the GUI thread has to do (window control above all) gets in between.
  post_to_gui([this, &window, token, id, text = std::move(text), at] {
    if (!is_open(window) || window.state_->page_token != token) return;
    std::size_t end = std::min(at + kReplyPart, text->size());
    // Never inside a character: the text is UTF-8, a part must be too.
    while (end < text->size() && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
    const bool last = end == text->size();
    do_run_script(window, reply_script(token, id, true, std::string_view(*text).substr(at, end - at), last));
    if (!last) answer_part(window, token, id, text, end);
  });
}

}  // namespace vtl
