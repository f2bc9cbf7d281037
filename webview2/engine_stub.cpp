// The stand-in engine behind engine_win32.h, for testing the Windows window
// without WebView2.

#include "webview2/engine_stub.h"

#include <chrono>
#include <mutex>

#include "base/no_destructor.h"
#include "host/engine_win32.h"
#include "webview2/timers_win32.h"

namespace vtl::win32 {
namespace {

// Simulates the web engine in memory and keeps what the window asked of it where a test can read
// it. One process-wide record, guarded by its mutex, joins the two sides: the controls at the end
// write the settings and read the notes, while the runtime and its engines do the reverse. A
// script is noted, may post messages to the window's events, and is reported finished by a timer.
struct Record {
  std::mutex mutex;
  stub::Settings settings;
  std::vector<std::string> scripts;
  std::string last_url;
  std::string last_bridge_script;
  int focus_count = 0;
};

Record& record() {
  static NoDestructor<Record> r;  // tests read it from other threads
  return *r;
}

class StubEngine final : public Engine {
 public:
  StubEngine(EngineEvents& events, std::string url) : events_(events), url_(std::move(url)) {}
  ~StubEngine() override { close(); }

  bool run_script(const std::string& script) override {
    if (closed_) return false;
    int ms;
    std::vector<std::string> posts;
    bool posts_after_done;
    {
      // The lock covers only this block. The events called below may come straight back into
      // focus() or run_script(), which would lock the same non-recursive mutex again.
      Record& r = record();
      std::lock_guard lock(r.mutex);
      r.scripts.push_back(script);
      ms = r.settings.script_ms;
      if (script.find("__vtl_flush") != std::string::npos) posts = r.settings.flush_posts;
      posts_after_done = r.settings.posts_after_done;
    }
    if (!posts_after_done) post(posts);
    if (script.rfind(stub::kPagePost, 0) == 0) {
      // The array's size counts its terminating null, hence the minus one. With "A\nhi" after the
      // prefix, end is 1, so "hi" is posted as coming from address "A"; without a line end nothing
      // is posted.
      const std::string rest = script.substr(sizeof stub::kPagePost - 1);
      const std::size_t end = rest.find('\n');
      if (end != std::string::npos) events_.engine_message(rest.substr(end + 1), rest.substr(0, end));
    }
    // Posts meant to follow the finish are dropped here too, since only the timer would send them.
    if (ms < 0) return true;  // never reports back
    // Each script on a timer of its own, all owned by the engine.
    return timers_.set(++last_timer_, std::chrono::milliseconds(ms),
                       [this, posts = posts_after_done ? std::move(posts) : std::vector<std::string>()] {
                         if (closed_) return;
                         events_.engine_script_done();
                         post(posts);
                       });
  }

  void set_bounds(const RECT&) override {}

  void focus() override {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    ++r.focus_count;
  }

  void close() override {
    closed_ = true;
    timers_.cancel_all();  // the scripts still running report nothing more
  }

 private:
  void post(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      // Checked before each text, because the window may close the engine while handling the
      // previous one.
      if (closed_) return;
      events_.engine_message(text, url_);
    }
  }

  EngineEvents& events_;
  const std::string url_;
  bool closed_ = false;
  UINT_PTR last_timer_ = 0;
  Timers timers_;
};

class StubRuntime final : public EngineRuntime {
 public:
  bool start(const std::filesystem::path&, bool) override {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return !r.settings.fail_start;
  }

  std::unique_ptr<Engine> attach(HWND, const EngineSetup& setup, EngineEvents& events) override {
    {
      Record& r = record();
      std::lock_guard lock(r.mutex);
      r.last_url = setup.url;
      r.last_bridge_script = setup.bridge_script;
    }
    return std::make_unique<StubEngine>(events, setup.url);
  }
};

}  // namespace

std::unique_ptr<EngineRuntime> make_engine_runtime() {
  return std::make_unique<StubRuntime>();
}

namespace stub {

void configure(const Settings& settings) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  // Replaces the settings whole but leaves the notes: scripts and the focus count go on
  // accumulating, so compare against an earlier reading. A script already started keeps its old
  // delay and posts.
  r.settings = settings;
}

std::vector<std::string> scripts() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  // The copy is made before the lock is released, so the caller's list stays unchanged while
  // further scripts are added.
  return r.scripts;
}

std::string last_url() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.last_url;
}

std::string last_bridge_script() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.last_bridge_script;
}

int focus_count() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.focus_count;
}

}  // namespace stub
}  // namespace vtl::win32
