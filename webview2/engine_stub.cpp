// The stand-in engine behind engine_win32.h, for testing the Windows window
// without WebView2.

#include "webview2/engine_stub.h"

#include <map>
#include <mutex>
#include <set>

#include "base/no_destructor.h"
#include "host/engine_win32.h"

namespace vtl::win32 {
namespace {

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

class StubEngine;

// Thread timers of the GUI thread, by id, to the engine whose script they finish.
std::map<UINT_PTR, StubEngine*>& timers() {
  static NoDestructor<std::map<UINT_PTR, StubEngine*>> t;
  return *t;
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
      Record& r = record();
      std::lock_guard lock(r.mutex);
      r.scripts.push_back(script);
      ms = r.settings.script_ms;
      if (script.find("__vtl_flush") != std::string::npos) posts = r.settings.flush_posts;
      posts_after_done = r.settings.posts_after_done;
    }
    if (!posts_after_done) post(posts);
    if (script.rfind(stub::kPagePost, 0) == 0) {
      const std::string rest = script.substr(sizeof stub::kPagePost - 1);
      const std::size_t end = rest.find('\n');
      if (end != std::string::npos) events_.engine_message(rest.substr(end + 1), rest.substr(0, end));
    }
    if (ms < 0) return true;  // never reports back
    const UINT_PTR id = ::SetTimer(nullptr, 0, static_cast<UINT>(ms), &on_timer);
    if (id == 0) return false;
    timers()[id] = this;
    pending_.insert(id);
    if (posts_after_done) posts_after_[id] = std::move(posts);
    return true;
  }

  void set_bounds(const RECT&) override {}

  void focus() override {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    ++r.focus_count;
  }

  void close() override {
    closed_ = true;
    for (UINT_PTR id : pending_) {
      ::KillTimer(nullptr, id);
      timers().erase(id);
    }
    pending_.clear();
    posts_after_.clear();
  }

 private:
  static void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    auto it = timers().find(id);
    if (it == timers().end()) return;
    StubEngine* engine = it->second;
    timers().erase(it);
    engine->pending_.erase(id);
    std::vector<std::string> posts;
    if (auto after = engine->posts_after_.find(id); after != engine->posts_after_.end()) {
      posts = std::move(after->second);
      engine->posts_after_.erase(after);
    }
    if (engine->closed_) return;
    engine->events_.engine_script_done();
    engine->post(posts);
  }

  void post(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      if (closed_) return;
      events_.engine_message(text, url_);
    }
  }

  EngineEvents& events_;
  const std::string url_;
  bool closed_ = false;
  std::set<UINT_PTR> pending_;
  std::map<UINT_PTR, std::vector<std::string>> posts_after_;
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
  r.settings = settings;
}

std::vector<std::string> scripts() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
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
