// The stand-in WebView2 runtime of the engine's tests (webview2_standin.h).

#include "tests/windows/webview2_standin.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "host/engine_win32.h"
#include "webview2/webview2_com.h"

namespace vtl::win32::standin {
namespace {

using com::ComPtr;

struct Browser;

struct Record {
  // Guards the other fields. It is not recursive, and note() and current() both take it, so
  // neither may be called by code that already holds it; the functions below hold it for a short
  // block and do their logging outside.
  std::mutex mutex;
  Settings settings;
  std::vector<std::string> log;
  std::vector<std::string> added_scripts;
  // Entries stay here after their process has ended or failed to get its folder. The shared
  // pointer keeps the Browser and its process handle in place for those who wait on it.
  std::vector<std::shared_ptr<Browser>> browsers;  // every browser process started, in order
};

Record& record() {
  static Record* const r = new Record;  // never destroyed: tests read it from other threads
  return *r;
}

// Gives a copy, so a caller can go on using it without the lock. A closure that must see the
// settings as they were when it was queued captures values from such a copy; one that calls
// current() when it runs sees those of that moment.
Settings current() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.settings;
}

// Writes the entry to the log file, when one is set, and to the log in memory under one lock, so
// both have the entries in the same order. A file that cannot be opened is passed over, and the
// entry still reaches the log in memory.
void note(std::string entry) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.settings.log_file.empty()) {
    // Opened for appending and closed again for each entry, so a line is out of this process's
    // buffers before the next step, even if that step blocks the thread or ends the process.
    if (FILE* file = std::fopen(r.settings.log_file.c_str(), "ab")) {
      std::fprintf(file, "%s\n", entry.c_str());
      std::fclose(file);
    }
  }
  r.log.push_back(std::move(entry));
}

std::string bit(BOOL value) {
  return value ? "1" : "0";
}

// HRESULT is signed, hence the cast before it is printed as hex: E_FAIL gives "0x80004005" and
// S_OK gives "0x00000000", ten characters and the terminator in a buffer of sixteen.
std::string hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// Work for later on the GUI thread, on thread timers that its loop runs, as
// the runtime reports its completions and events. GUI thread only. Work left
// over from before the last configure() is dropped when its time comes: it
// belongs to a run that is over.
struct Pending {
  // The value of generation() when the work was queued. run_pending() compares it with the present
  // one and drops the work when they differ.
  int generation;
  std::function<void()> work;
};

// Keyed by the timer's id. It has no lock: a thread timer calls back on the thread that set it, so
// adding, finding and erasing stay on one thread as long as later() is called from the GUI thread.
// Like the other statics here it is never destroyed, so late callers at exit still find it.
std::map<UINT_PTR, Pending>& pending() {
  static auto* const p = new std::map<UINT_PTR, Pending>;
  return *p;
}

// How far the engine's clock is ahead of the system's.
std::atomic<ULONGLONG>& clock_ahead() {
  // In milliseconds. Scripts starting with kClock add to it, now_ms() adds it to the system's tick
  // count, and configure() puts it back to 0.
  static auto* const ahead = new std::atomic<ULONGLONG>(0);
  return *ahead;
}

// Questions asked so far in this run.
std::atomic<int>& questions() {
  // Serves as the index into Settings::answers: ask_reload() takes the present value and raises it
  // by one.
  static auto* const asked = new std::atomic<int>(0);
  return *asked;
}

// Serves in the same way as the index into Settings::dialog_answers, in ask_script_dialog().
std::atomic<int>& dialogs() {
  static auto* const count = new std::atomic<int>(0);  // never destroyed
  return *count;
}

// Raised by each configure(). Raising it is enough to cancel the queued work, because
// run_pending() checks it; the timers themselves need not be found and killed.
std::atomic<int>& generation() {
  static auto* const g = new std::atomic<int>(0);
  return *g;
}

// The callback of the timers that later() sets. A system timer repeats until it is killed, so it
// is killed first, which makes the work run once.
void CALLBACK run_pending(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  auto it = pending().find(id);
  if (it == pending().end()) return;
  // The work is moved out and its entry erased before it runs, because the work may call later()
  // itself and change the map, as watch() does every time it polls.
  Pending due = std::move(it->second);
  pending().erase(it);
  // Dropping the work also lets go of what it captured, such as references to views and handlers.
  // A handler waiting for this completion is then never called.
  if (due.generation != generation().load()) return;
  // The system calls this function from its message dispatch, and a C++ exception must not pass
  // through that, so whatever the work throws ends here.
  try {
    due.work();
  } catch (...) {
  }
}

// Queues `work` to run once after about `ms` milliseconds, when the thread's loop dispatches the
// timer. The system raises very short times to its own minimum, so 1 and 10 come to much the same.
// Callers whose setting uses a negative time for never, such as commit_ms, onload_ms and
// script_ms, test for it before they call, since the cast would turn it into a very long wait.
void later(int ms, std::function<void()> work) {
  const UINT_PTR id = ::SetTimer(nullptr, 0, static_cast<UINT>(ms), &run_pending);
  // The entry may follow SetTimer because the callback can come only from this thread's message
  // loop, not between the two lines. If no timer could be had, the work is dropped.
  if (id != 0) pending()[id] = Pending{generation().load(), std::move(work)};
}

// The browser's program, beside the module that holds this code (the test
// program, or the stand-in loader DLL).
std::wstring browser_program() {
  // The address of this very function tells the system which module to look for, so the answer is
  // right in a program as well as in a DLL. The reference count is left unchanged, so there is no
  // handle to free.
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&browser_program), &module);
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring program(path, n);
  // Keeps the folder with its last separator: "C:\t\tests.exe" becomes "C:\t\". Without a
  // separator, npos + 1 wraps to 0 and the whole text goes, which leaves the bare program name.
  program.erase(program.find_last_of(L"\\/") + 1);
  return program + L"standin_browser.exe";
}

// One browser process (standin_browser.cpp), as the runtime's objects in this
// process see it. GUI thread, but for its handles, which the controls read.
struct Browser {
  // Signalled by the system once the process has ended; running(), watch(), browsers_gone() and
  // end_session() wait on it.
  HANDLE process = nullptr;
  // This event and the next are how this process talks to the browser: `close` asks for an orderly
  // end, `crash` for a failure. Their names are built from the last argument on the browser's
  // command line.
  HANDLE close = nullptr;
  HANDLE crash = nullptr;
  DWORD pid = 0;
  bool told = false;    // to end: its last web view has closed, or it crashed
  bool failed = false;  // crashed, or ended by the system: its web views are gone at once
  // Set when watch() has seen the end, so that the end is logged and passed on once.
  bool reported = false;
  int views = 0;         // web views open on it
  int environments = 0;  // environment objects bound to it

  // Who hears of its end: its web views when it failed under them
  // (ProcessFailed), its environments whenever it ends (BrowserProcessExited).
  int next_listener = 0;
  // Both maps are keyed by numbers from next_listener, so a listener can take out its own entry
  // without touching the others, and listeners are called in the order in which they were added.
  std::map<int, std::function<void()>> on_failure;
  std::map<int, std::function<void(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND)>> on_exit;

  // A wait of zero milliseconds is a plain look at the handle: WAIT_TIMEOUT means that it is not
  // signalled yet, so the process is still alive.
  bool running() const { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
  // Its web views work.
  bool serves() const { return !failed && running(); }
  // Tells a browser that was just started with its environment, and has no view yet, from one
  // whose last view has closed. Once set it stays set.
  bool had_views = false;

  // Its last web view has closed, or no environment holds it that has made
  // one: it ends, once it has lingered.
  void end_if_unused() {
    // A new browser with one environment and no view stays (views 0, had_views false, environments
    // 1). If that environment is released, environments is 0 and it ends. Once a view has opened
    // and closed, it ends even with environments still bound. `told` keeps the event from being
    // set again, and keeps a crashed browser from being asked to close as well.
    if (told || views > 0 || (!had_views && environments > 0)) return;
    told = true;
    ::SetEvent(close);
  }
};

// Its web views hear that it failed, once each.
void tell_failure(Browser& browser) {
  // The list is copied because a listener may close its view, which erases from on_failure while
  // the loop runs. Clearing it before the calls is what makes it once each: when watch() comes
  // here later for the same crash, nobody is left to tell.
  const auto listeners = browser.on_failure;
  browser.on_failure.clear();
  for (const auto& [id, heard] : listeners) heard();
}

// The browser is watched from the GUI thread's loop, as the runtime's objects
// watch their browser: once it has ended, its environments hear of it, and
// its web views too when it ended without being told to.
void watch(const std::shared_ptr<Browser>& browser) {
  // A poll every 20 ms that queues itself again while the process runs. The closure holds the
  // shared pointer, so the Browser outlives its views and environments until its end has been
  // reported. After a configure() the next poll is dropped with the other old work, and the
  // browser is no longer watched.
  later(20, [browser] {
    if (browser->running()) {
      watch(browser);
      return;
    }
    if (browser->reported) return;
    browser->reported = true;
    DWORD status = 0;
    ::GetExitCodeProcess(browser->process, &status);
    note("browser-exited " + std::to_string(status));
    // An end that nobody asked for counts as a failure, for example when the process was ended
    // from outside. After an orderly close `told` is set and `failed` is not, so the end is
    // normal; after a crash script both are set, and it stays a failure.
    const bool failed = browser->failed || !browser->told;
    browser->failed = failed;
    if (failed) tell_failure(*browser);
    // Copied for the same reason as in tell_failure(): a handler may release its environment,
    // whose unbind() erases its entry from on_exit.
    const auto listeners = browser->on_exit;
    for (const auto& [id, heard] : listeners) {
      heard(failed ? COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED
                   : COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
    }
  });
}

// How start_browser() went: `missing` when the process or its events could not be created, `busy`
// when the process was created but did not report ready, `started` when it holds the folder.
enum class Started { started, busy, missing };

// Starts a browser process on `folder` and waits until it holds the folder:
// null, with why, when it cannot.
std::shared_ptr<Browser> start_browser(const std::wstring& folder, Started& why) {
  // With the process id, the counter gives each browser its own event names, such as
  // "VtlStandinBrowser-1234-1-ready", so test programs running side by side do not signal each
  // other's browsers.
  static std::atomic<int> count{0};
  const std::wstring name =
      L"VtlStandinBrowser-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
  auto browser = std::make_shared<Browser>();
  // The events are made before the process, so that they exist when it looks for them. They are
  // manual-reset: once set they stay set, and a signal given before the other side waits is not
  // lost.
  const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, (name + L"-ready").c_str());
  browser->close = ::CreateEventW(nullptr, TRUE, FALSE, (name + L"-close").c_str());
  browser->crash = ::CreateEventW(nullptr, TRUE, FALSE, (name + L"-crash").c_str());
  wchar_t full[MAX_PATH];
  // The browser gets an absolute path, so the folder it uses does not depend on how a relative
  // path would be resolved there.
  const DWORD length = ::GetFullPathNameW(folder.c_str(), MAX_PATH, full, nullptr);
  const std::wstring program = browser_program();
  // The arguments in order: this process's id, the folder in quotes because it may contain spaces,
  // the time to linger in milliseconds, and the base of the event names. The string is not const
  // because CreateProcessW needs a command line it may write to.
  std::wstring command = L"\"" + program + L"\" " + std::to_wstring(::GetCurrentProcessId()) + L" \"" +
                         std::wstring(full, length) + L"\" " + std::to_wstring(current().browser_linger_ms) +
                         L" " + name;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  why = Started::missing;
  // The order matters: the process is started only if the three events exist. `why` was set to
  // `missing` beforehand, so every way into this block reports that.
  if (ready == nullptr || browser->close == nullptr || browser->crash == nullptr ||
      !::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    if (ready != nullptr) ::CloseHandle(ready);
    return nullptr;
  }
  ::CloseHandle(info.hThread);
  browser->process = info.hProcess;
  browser->pid = info.dwProcessId;
  {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    // Recorded before it is known whether the browser gets its folder, so that browsers_gone()
    // also waits for one that started and then gave up.
    r.browsers.push_back(browser);
  }
  // Waiting on the process as well ends the wait early when the browser gives up and exits. If
  // both are signalled, the lower index is reported, so readiness wins. The GUI thread is blocked
  // here for up to ten seconds.
  const HANDLE waits[] = {ready, info.hProcess};
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, 10'000);
  ::CloseHandle(ready);
  // Either the process ended before it was ready, or the time ran out. Both count as the folder
  // being busy, and the browser is not watched, so no exit of it is logged.
  if (woke != WAIT_OBJECT_0) {
    why = Started::busy;
    note("browser-busy");
    return nullptr;
  }
  why = Started::started;
  note("browser-started");
  watch(browser);
  return browser;
}

// Takes a reference to a caller's handler, so that a closure given to later() can still call it
// after the caller has let go of its own.
template <typename Handler>
ComPtr<Handler> hold(Handler* handler) {
  return ComPtr<Handler>(handler);
}

// Follows COM's rule for returned interfaces: the caller gets a reference of its own and must
// release it. An empty `object` leaves *out null and gives E_FAIL.
template <typename I, typename T>
HRESULT hand_out(const ComPtr<T>& object, I** out) {
  if (out == nullptr) return E_POINTER;
  *out = object.Get();
  if (*out != nullptr) (*out)->AddRef();
  return *out != nullptr ? S_OK : E_FAIL;
}

// The same for strings: the caller gets a separate copy made by com::co_string, and a null copy is
// reported as out of memory.
HRESULT hand_out(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = com::co_string(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Accepts the settings the host changes and records them in the log, where tests read them. No
// value is stored, so the getters have nothing to answer and return E_NOTIMPL, as do the setters
// that are not simulated.
class FakeSettings final
    : public com::Object<ICoreWebView2Settings6, ICoreWebView2Settings5, ICoreWebView2Settings4,
                         ICoreWebView2Settings3, ICoreWebView2Settings2, ICoreWebView2Settings> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL value) override {
    return set("IsSwipeNavigationEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL value) override {
    return set("IsGeneralAutofillEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) override {
    return set("IsPasswordAutosaveEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
    return set("IsZoomControlEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL value) override {
    return set("IsPinchZoomEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override {
    return set("IsWebMessageEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override {
    return set("IsStatusBarEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
    return set("AreDevToolsEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
    return set("AreDefaultContextMenusEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
    return set("AreBrowserAcceleratorKeysEnabled", value);
  }

  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override {
    return set("AreDefaultScriptDialogsEnabled", value);
  }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsSwipeNavigationEnabled(BOOL*) override { return E_NOTIMPL; }

 private:
  // Logs for example "setting IsZoomControlEnabled=0". Succeeds for either value.
  static HRESULT set(const char* name, BOOL value) {
    note(std::string("setting ") + name + "=" + bit(value));
    return S_OK;
  }
};

// One posted message with the address of the document it came from. The source is given by the
// maker, so act() can post a message whose source differs from the view's own page.
class MessageArgs final : public com::Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return hand_out(source_, source); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override { return hand_out(text_, text); }

  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }

 private:
  std::wstring source_;
  std::wstring text_;
};

// The arguments of NavigationStarting. There is no deferral here: start() reads cancelled() as
// soon as the handler has returned, so put_Cancel counts only when called during the handler.
class NavigationArgs final
    : public com::Object<ICoreWebView2NavigationStartingEventArgs3, ICoreWebView2NavigationStartingEventArgs2,
                         ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, BOOL by_user, COREWEBVIEW2_NAVIGATION_KIND kind, UINT64 id)
      : uri_(std::move(uri)), by_user_(by_user), kind_(kind), id_(id) {}
  bool cancelled() const { return cancel_ != FALSE; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* by_user) override {
    if (by_user == nullptr) return E_POINTER;
    *by_user = by_user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    if (cancel == nullptr) return E_POINTER;
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalAllowedFrameAncestors(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AdditionalAllowedFrameAncestors(LPCWSTR) override { return E_NOTIMPL; }

 private:
  std::wstring uri_;
  BOOL by_user_;
  COREWEBVIEW2_NAVIGATION_KIND kind_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
};

// The page waits on a dialog of its own until the handler's deferral is
// completed; the outcome is logged then.
class DialogArgs final : public com::Object<ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  // Holds a reference to the arguments, so they outlive act(), which drops its own reference once
  // the handler has returned. The reference is let go on completion, and a second Complete finds
  // it empty and fails.
  class Deferral final : public com::Object<ICoreWebView2Deferral> {
   public:
    explicit Deferral(ComPtr<DialogArgs> args) : args_(std::move(args)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
      if (!args_) return E_UNEXPECTED;
      // Called before Reset, because this may be the last reference to the arguments.
      args_->done();
      args_.Reset();
      return S_OK;
    }

   private:
    ComPtr<DialogArgs> args_;
  };

  DialogArgs(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, std::wstring message, std::wstring default_text)
      : kind_(kind), message_(std::move(message)), default_text_(std::move(default_text)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* message) override { return hand_out(message_, message); }
  // Only marks the answer. It is logged when the deferral completes, together with the text as it
  // is then, so the text may be set before or after this call.
  HRESULT STDMETHODCALLTYPE Accept() override {
    accepted_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR* text) override { return hand_out(default_text_, text); }
  HRESULT STDMETHODCALLTYPE get_ResultText(LPWSTR* text) override { return hand_out(result_, text); }
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR text) override {
    result_ = text != nullptr ? text : L"";
    return S_OK;
  }
  // done() is reached only through a deferral's Complete, so a handler that returns without taking
  // one leaves no outcome in the log.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    if (deferral == nullptr) return E_POINTER;
    auto made = com::make<Deferral>(ComPtr<DialogArgs>(this));
    *deferral = made.Detach();
    return S_OK;
  }

 private:
  void done() {
    // With a kind of 2 and the text "blue" the entry is "dialog 2 accepted blue". An accepted
    // dialog without a text leaves a space at the end, as in "dialog 1 accepted ", which a test
    // must match; one that was not accepted gives "dialog 1 dismissed".
    note("dialog " + std::to_string(static_cast<int>(kind_)) +
         (accepted_ ? " accepted " + narrow(result_) : std::string(" dismissed")));
  }

  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind_;
  std::wstring message_;
  std::wstring default_text_;
  std::wstring result_;
  bool accepted_ = false;
};

// As the runtime's: the app marks the request handled, gives a view of its
// own in NewWindow, or neither, and may decide later under a deferral; the
// outcome is what holds once the handler has returned undeferred, or at the
// deferral's completion. Handled without a NewWindow, the opener's
// window.open gets a window that never loads and is closed at once; neither,
// the runtime opens a popup window of its own.
class NewWindowArgs final : public com::Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  // Keeps the arguments alive until the app has decided, then has them report the outcome. It
  // works once; later calls return E_UNEXPECTED.
  class Deferral final : public com::Object<ICoreWebView2Deferral> {
   public:
    explicit Deferral(ComPtr<NewWindowArgs> args) : args_(std::move(args)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
      if (!args_) return E_UNEXPECTED;
      args_->report();
      args_.Reset();
      return S_OK;
    }

   private:
    ComPtr<NewWindowArgs> args_;
  };

  NewWindowArgs(std::wstring uri, BOOL by_user) : uri_(std::move(uri)), by_user_(by_user) {}
  // The handler has returned: the outcome now, unless it is deferred.
  void handler_returned() {
    // act() calls this right after the event. With a deferral taken, the report is left to
    // Complete.
    if (!deferred_) report();
  }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    if (handled == nullptr) return E_POINTER;
    *handled = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* by_user) override {
    if (by_user == nullptr) return E_POINTER;
    *by_user = by_user_;
    return S_OK;
  }
  // The app's own view takes the new page (and window.open's answer is that
  // view's window); it must be one that has not navigated yet.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) override {
    // The slot holds a reference, so the app's view lives at least as long as these arguments.
    // Passing null takes an earlier choice back.
    new_window_ = view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** view) override {
    if (view == nullptr) return E_POINTER;
    *view = new_window_.Get();
    if (*view != nullptr) (*view)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    if (deferral == nullptr) return E_POINTER;
    // Stays set after the deferral completes, so handler_returned() then does nothing. If the
    // handler completes it before returning, the report has already been made.
    deferred_ = true;
    *deferral = com::make<Deferral>(ComPtr<NewWindowArgs>(this)).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

 private:
  void report() {
    // One request gives one entry, even if the handler took several deferrals and completed them
    // all.
    if (reported_) return;
    reported_ = true;
    const std::string uri = narrow(uri_);
    // A view given by the app decides the outcome, whatever Handled says. The Handled flag is
    // looked at only when there is none.
    if (new_window_) {
      note("new-window " + uri + " into-app-view");
    } else {
      note("new-window " + uri + (handled_ ? " handled" : " unhandled"));
    }
  }

  std::wstring uri_;
  BOOL by_user_;
  BOOL handled_ = FALSE;
  ComPtr<ICoreWebView2> new_window_;
  bool deferred_ = false;
  bool reported_ = false;
};

class ProcessFailedArgs final : public com::Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// The arguments of a permission request. The app's decision has to be made while the handler runs:
// deferrals are not offered, and act() reads state() as soon as the event is over.
class PermissionArgs final : public com::Object<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind) : uri_(std::move(uri)), kind_(kind) {}
  // What the app decided: the engine's own prompt ("default"), "allow" or "deny".
  std::string state() const {
    return state_ == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? "allow"
           : state_ == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny"
                                                          : "default";
  }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* by_user) override {
    if (by_user == nullptr) return E_POINTER;
    *by_user = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
    if (state == nullptr) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }

 private:
  std::wstring uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

// Success and error status come from one field, so they cannot contradict each other: IsSuccess is
// TRUE exactly when the status is UNKNOWN.
class NavigationCompletedArgs final : public com::Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status) : id_(id), status_(status) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    if (success == nullptr) return E_POINTER;
    *success = status_ == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;  // UNKNOWN for a navigation that succeeded
};

// Raised when a navigation commits. error_page is TRUE when the navigation failed, and
// NavigationCompleted with an error follows at once.
class ContentLoadingArgs final : public com::Object<ICoreWebView2ContentLoadingEventArgs> {
 public:
  ContentLoadingArgs(UINT64 id, BOOL error_page) : id_(id), error_page_(error_page) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* error_page) override {
    if (error_page == nullptr) return E_POINTER;
    *error_page = error_page_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
  BOOL error_page_;
};

// Carries the process id that the environment noted when it was bound, so the app can tell which
// of its browsers has ended.
class BrowserExitedArgs final : public com::Object<ICoreWebView2BrowserProcessExitedEventArgs> {
 public:
  BrowserExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind, UINT32 pid) : kind_(kind), pid_(pid) {}
  HRESULT STDMETHODCALLTYPE
  get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) override {
    if (pid == nullptr) return E_POINTER;
    *pid = pid_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
  UINT32 pid_;
};

// Navigations still to fail in this run (Settings::failed_loads).
std::atomic<int>& failed_loads_left() {
  // start() takes one off for each navigation that the app allows. With 2 set, the first two read
  // 2 and 1 and fail; the third reads 0 and loads. The count then goes on below zero, which also
  // means loading.
  static auto* const left = new std::atomic<int>(0);
  return *left;
}

// The state that every call of a web view or of its controller checks: after
// the controller's Close, or once its browser has failed, the view does
// nothing and raises nothing; its calls fail as the runtime's do.
constexpr HRESULT kGone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Knows nothing but its address; the other members return E_NOTIMPL.
class FakeRequest final : public com::Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit FakeRequest(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(uri_, uri); }

  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

 private:
  std::wstring uri_;
};

class FakeResponse final : public com::Object<ICoreWebView2WebResourceResponseView> {
 public:
  explicit FakeResponse(int status) : status_(status) {}
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  GetContent(ICoreWebView2WebResourceResponseViewGetContentCompletedHandler*) override {
    return E_NOTIMPL;
  }

 private:
  int status_;
};

// Pairs a request with a response. Both objects are made once in the constructor, so asking again
// hands out the same ones with a further reference.
class ResponseArgs final : public com::Object<ICoreWebView2WebResourceResponseReceivedEventArgs> {
 public:
  ResponseArgs(std::wstring uri, int status)
      : request_(com::make<FakeRequest>(std::move(uri))), response_(com::make<FakeResponse>(status)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return hand_out(request_, request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponseView** response) override {
    return hand_out(response_, response);
  }

 private:
  ComPtr<FakeRequest> request_;
  ComPtr<FakeResponse> response_;
};

// The runtime's default download folder: the player's Downloads folder.
std::wstring default_download_folder() {
  // Starts as null because the memory is freed on both outcomes, and CoTaskMemFree accepts null.
  // If the system does not know the folder, the result is empty.
  PWSTR folder = nullptr;
  std::wstring path;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder))) path = folder;
  ::CoTaskMemFree(folder);
  return path;
}

// A download the page started: DownloadStarting's arguments, and what the
// runtime does once the handlers have returned, or once the deferral one took
// is completed. As documented: the download goes on meanwhile; the runtime
// reads Cancel, ResultFilePath and Handled only then; a cancelled download
// writes nothing; any other is written to ResultFilePath, its folder made,
// replacing a file that is there already (the host is to ask first); the
// runtime's own download UI shows unless Handled. A deferral let go without
// Complete leaves the download waiting for good.
class DownloadArgs final : public com::Object<ICoreWebView2DownloadStartingEventArgs> {
 public:
  // Holds the download's arguments until the host has decided where the file goes, or that it does
  // not.
  class Deferral final : public com::Object<ICoreWebView2Deferral> {
   public:
    explicit Deferral(ComPtr<DownloadArgs> args) : args_(std::move(args)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
      if (!args_) return E_UNEXPECTED;
      // The reference is moved to a local one first. args_ is then already empty while finish()
      // runs, so a further Complete fails, and the arguments stay alive until this call returns.
      ComPtr<DownloadArgs> args = std::move(args_);
      args->deferred_ = false;
      args->finish();
      return S_OK;
    }

   private:
    ComPtr<DownloadArgs> args_;
  };

  DownloadArgs(std::wstring path, std::string content)
      : path_(std::move(path)), content_(std::move(content)) {}

  // After the handlers have returned: the outcome now, unless deferred.
  void handlers_done() {
    // When the handler took a deferral and completed it before returning, deferred_ is false again
    // and finish() is called a second time here; its own check makes that harmless.
    if (!deferred_) finish();
  }

  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return get(cancel_, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override { return hand_out(path_, path); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    // A null path is refused, and the path set before stays in force.
    if (path == nullptr) return E_INVALIDARG;
    path_ = path;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return get(handled_, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    if (deferral == nullptr) return E_POINTER;
    // One deferral at a time, and none after the outcome has been carried out, when it could
    // change nothing.
    if (finished_ || deferred_) return E_UNEXPECTED;
    deferred_ = true;
    *deferral = com::make<Deferral>(ComPtr<DownloadArgs>(this)).Detach();
    return *deferral != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  static HRESULT get(BOOL field, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = field;
    return S_OK;
  }

  void finish() {
    // It can be reached from handlers_done() and from a deferral; the first to come decides, and
    // the file is written once.
    if (finished_) return;
    finished_ = true;
    // A cancelled download shows no UI, even when the host did not mark it handled.
    if (!handled_ && !cancel_) note("download-ui");
    if (cancel_) {
      note("download cancelled");
      return;
    }
    const std::filesystem::path path(path_);
    std::error_code error;
    // With an error code this does not throw when the folder cannot be made. That failure shows in
    // CreateFileW below, which then fails too and is logged.
    std::filesystem::create_directories(path.parent_path(), error);
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    // Saved means that the file was opened and every byte written. Empty content counts as well:
    // the write of 0 bytes succeeds and 0 equals the size.
    const bool saved =
        file != INVALID_HANDLE_VALUE &&
        ::WriteFile(file, content_.data(), static_cast<DWORD>(content_.size()), &written, nullptr) &&
        written == content_.size();
    // Closed before the outcome is logged. The file was opened without sharing, so a test that
    // sees "download saved" could not open it while this handle was still held.
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    note((saved ? "download saved " : "download failed ") + narrow(path_));
  }

  std::wstring path_;
  std::string content_;
  BOOL cancel_ = FALSE;
  BOOL handled_ = FALSE;
  bool deferred_ = false;
  bool finished_ = false;
};

class FakeWebView final
    : public com::Object<ICoreWebView2_4, ICoreWebView2_3, ICoreWebView2_2, ICoreWebView2> {
 public:
  explicit FakeWebView(std::shared_ptr<Browser> browser)
      : settings_(com::make<FakeSettings>()), browser_(std::move(browser)) {
    // The view counts as open on its browser from here until close(), which takes the same steps
    // back. The listener holds a bare `this`, so it must be gone before the view is; the
    // destructor sees to that by calling close().
    ++browser_->views;
    browser_->had_views = true;
    listener_ = ++browser_->next_listener;
    browser_->on_failure[listener_] = [this] { browser_failed(); };
  }
  ~FakeWebView() override { close(); }

  // The controller has closed: the browser ends once no view is left on it.
  void close() {
    // Both the controller's Close and the destructor come here. Without this check the second
    // would lower `views` again and could end a browser that other views still use.
    if (closed_) return;
    closed_ = true;
    browser_->on_failure.erase(listener_);
    --browser_->views;
    // After the count has gone down, since it is `views` reaching 0 that lets the browser end.
    browser_->end_if_unused();
  }
  // serves() looks at the process itself, so a browser that ended a moment ago makes the view
  // unusable even before watch() has noticed.
  bool usable() const { return !closed_ && browser_->serves(); }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    if (closed_) return kGone;
    return hand_out(settings_, settings);
  }
  // Empty until a first navigation commits. One that was started, cancelled or overtaken does not
  // change it.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return hand_out(page_, uri); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (uri == nullptr) return E_INVALIDARG;
    if (!usable()) return kGone;
    note("navigate " + narrow(uri));
    navigate(uri, FALSE, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                               EventRegistrationToken* token) override {
    return subscribe(content_loading_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(
      ICoreWebView2WebResourceResponseReceivedEventHandler* handler, EventRegistrationToken* token) override {
    return subscribe(response_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                 EventRegistrationToken* token) override {
    return subscribe(download_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler*,
                                             EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler*,
                                                 EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return subscribe(navigation_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return subscribe(message_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return subscribe(new_window_, handler, token);
  }
  // Records the script for added_script() and added_scripts(), and does not run it. The completion
  // comes about 10 ms later, with the same id "1" each time, and not at all if the view has closed
  // or its browser has failed by then.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (script == nullptr || handler == nullptr) return E_INVALIDARG;
    if (!usable()) return kGone;
    note("add-script");
    {
      Record& r = record();
      std::lock_guard lock(r.mutex);
      r.added_scripts.push_back(narrow(script));
    }
    later(10, [self = ComPtr<FakeWebView>(this), done = hold(handler)] {
      if (!self->usable()) return;
      note("add-script-done");
      done->Invoke(S_OK, L"1");
    });
    return S_OK;
  }
  // The script is logged, handed to act() a moment later, and completed after script_ms with the
  // result "null". A null handler is allowed; the script still takes effect.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (script == nullptr) return E_INVALIDARG;
    if (!usable()) return kGone;
    const std::string text = narrow(script);
    note("execute " + text);
    later(1, [self = ComPtr<FakeWebView>(this), text] { self->act(text); });
    const Settings settings = current();
    // The page's answer to the engine's flush: a script that mentions __vtl_flush makes the page
    // post the configured messages after flush_posts_ms. They are copied into the closure, so a
    // later set_flush_posts() changes the answers to later flushes and not this one.
    if (text.find("__vtl_flush") != std::string::npos && !settings.flush_posts.empty()) {
      later(settings.flush_posts_ms, [self = ComPtr<FakeWebView>(this), posts = settings.flush_posts] {
        for (const std::string& post : posts) self->page_posts(post);
      });
    }
    const int ms = settings.script_ms;
    // A negative script_ms stands for a page that never answers: the script has its effect, but
    // its handler is not called.
    if (handler != nullptr && ms >= 0) {
      later(ms, [self = ComPtr<FakeWebView>(this), done = hold(handler)] {
        if (!self->usable()) return;
        // Asked when the completion is due, not when the script was sent, so a page that became
        // busy in the meantime holds it back too.
        if (self->busy_) {
          self->held_.push_back(done);  // answered once the page is no longer busy
          return;
        }
        note("script-done");
        done->Invoke(S_OK, L"null");
      });
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                              EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return subscribe(navigation_completed_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                        EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                         EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return subscribe(dialog_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return subscribe(permission_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return subscribe(process_failed_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler,
                                       EventRegistrationToken* token) override {
    return subscribe(fullscreen_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) override {
    if (contains == nullptr) return E_POINTER;
    *contains = full_screen_element_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  RemoveWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return subscribe(close_asked_, handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  // Each event has one slot, so adding a second handler replaces the first. The token is 1 for
  // every event and carries no information, as the view's remove methods return E_NOTIMPL.
  template <typename Handler>
  static HRESULT subscribe(ComPtr<Handler>& slot, Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    slot = handler;
    token->value = 1;
    return S_OK;
  }

  // The browser failed under the view (it crashed, or the system ended it):
  // the view is gone, and says so once.
  void browser_failed() {
    // tell_failure() works from a copy of its list, so a handler called earlier in its loop may
    // have closed this view already; it then stays silent.
    if (closed_ || !process_failed_) return;
    const auto args = com::make<ProcessFailedArgs>(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    process_failed_->Invoke(this, args.Get());
  }

  // A top-level navigation to `uri`, as the runtime makes one: its start,
  // which the app may cancel; its commit (the new document, or the error
  // page of a navigation that failed); its completion once the page's onload
  // has run, or at once when it failed. A navigation that another one
  // overtakes before it completes ends as cancelled.
  // `times` navigations to it asked at once (a script that sets the address
  // again and again) start one after another in one turn of the loop.
  void navigate(const std::wstring& uri, BOOL by_user, COREWEBVIEW2_NAVIGATION_KIND kind, int times = 1) {
    // The ids are reserved at once, so navigations asked for in the same turn keep their order.
    // With last_id_ at 4 and times at 3, first is 5, last_id_ becomes 7 and the loop starts 5, 6
    // and 7. Starting 6 cancels 5, starting 7 cancels 6, and only 7 can go on to commit.
    const UINT64 first = last_id_ + 1;
    last_id_ += static_cast<UINT64>(times);
    later(1, [self = ComPtr<FakeWebView>(this), uri, by_user, kind, first, times] {
      for (UINT64 id = first; id < first + static_cast<UINT64>(times); ++id)
        self->start(uri, by_user, kind, id);
    });
  }

  void start(const std::wstring& uri, BOOL by_user, COREWEBVIEW2_NAVIGATION_KIND kind, UINT64 id) {
    {
      // Holds the view for the whole step, as a handler called below may release the app's last
      // reference. The closures for the commit and the onload take it over.
      const ComPtr<FakeWebView> self(this);
      if (!self->usable()) return;
      // The overtaken navigation is completed as cancelled before the new one is announced, so at
      // most one is open at a time.
      if (self->open_id_ != 0)
        self->complete(self->open_id_, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
      self->open_id_ = id;
      note("navigation-starting " + std::to_string(id) + " " + narrow(uri));
      const auto args = com::make<NavigationArgs>(uri, by_user, kind, id);
      if (self->navigation_) self->navigation_->Invoke(self.Get(), args.Get());
      note("navigation " + narrow(uri) + (args->cancelled() ? " cancelled" : " allowed"));
      // A cancelled navigation ends here with NavigationCompleted. It does not use up one of the
      // failed loads, and the old document stays in place.
      if (args->cancelled()) {
        self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        return;
      }
      const bool fails = failed_loads_left().fetch_sub(1) > 0;
      const Settings settings = current();
      // A negative commit_ms leaves the navigation hanging: it stays open, and completes only as
      // cancelled when another one starts. If it was due to fail, its failure has been counted
      // already.
      if (settings.commit_ms < 0) return;
      later(settings.commit_ms, [self, uri, id, fails, onload_ms = settings.onload_ms] {
        // Overtaken, completed or closed while waiting. The id is compared because another
        // navigation may be the open one by now.
        if (!self->usable() || self->open_id_ != id) return;
        // The new document takes the old one's place: a script that kept
        // the old one busy is over, and its completions come.
        self->page_ = uri;
        // An error page counts as a document too. act() compares this number when a script asks to
        // close the window.
        ++self->documents_;
        self->busy_ = false;
        // The list is emptied before the handlers run: one of them may execute another script,
        // whose completion could be held in turn and would change the list under the loop.
        for (const auto& done : std::exchange(self->held_, {})) {
          note("script-done");
          done->Invoke(S_OK, L"null");
        }
        note("content-loading " + std::to_string(id) + " " + (fails ? "1" : "0"));
        const auto loading = com::make<ContentLoadingArgs>(id, fails ? TRUE : FALSE);
        if (self->content_loading_) self->content_loading_->Invoke(self.Get(), loading.Get());
        // A failed load has no onload to wait for, so onload_ms and a busy page play no part in
        // it.
        if (fails) {
          self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
          return;
        }
        // A negative onload_ms is a page that commits but never finishes loading. No
        // NavigationCompleted comes unless another navigation overtakes it.
        if (onload_ms < 0) return;
        later(onload_ms, [self, id] { self->onload(id); });
      });
    }
  }

  // The page's onload, which a busy page runs only once it is no longer.
  void onload(UINT64 id) {
    // Also catches an onload that was held for a busy page and released after another navigation
    // had started: its id is no longer the open one.
    if (!usable() || open_id_ != id) return;
    if (busy_) {
      onload_held_ = id;
      return;
    }
    complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  }

  // NavigationCompleted of navigation `id`: successful for the status
  // UNKNOWN (the page's onload has run), failed for any other.
  void complete(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    // Cleared before the handler is called, so that the navigation no longer counts as open while
    // the app reacts to its end.
    if (open_id_ == id) open_id_ = 0;
    const bool success = status == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    // A success is logged without its id and a failure with it, as in "navigation-failed 6".
    // Navigations cancelled by the app or overtaken by another are logged as failed as well.
    note(success ? std::string("navigation-completed") : "navigation-failed " + std::to_string(id));
    const auto args = com::make<NavigationCompletedArgs>(id, status);
    if (navigation_completed_) navigation_completed_->Invoke(this, args.Get());
    // Asked again because the handler may have closed the view; the page then does nothing more.
    if (!success || !usable()) return;
    const Settings settings = current();
    // The leading mark sets a console line apart from the page's other messages. It is posted
    // after every successful load.
    if (!settings.console_post.empty()) page_posts(std::string(1, kConsoleMark) + settings.console_post);
    // Once per view, so a page that is reloaded after the hang loads normally. The delay of 200 ms
    // lets the thread go on with other work first. The sleep then blocks the GUI thread itself,
    // with its windows and timers: for hang_ms milliseconds, or for good when it is negative.
    if (settings.hang_ms != 0 && !hung_) {
      hung_ = true;
      later(200, [ms = settings.hang_ms] {
        note("hung");
        ::Sleep(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
        note("answers again");
      });
    }
  }

  // The page posts `text` from its top-level document.
  void page_posts(const std::string& text) {
    // Without a handler nothing is posted, and nothing is logged either.
    if (!message_ || !usable()) return;
    // The log gets the first 60 bytes; the handler gets the whole text.
    note("post " + text.substr(0, 60));
    const auto args = com::make<MessageArgs>(page_, widen(text));
    message_->Invoke(this, args.Get());
  }

  // What the page does on one of the stand-in's own scripts.
  void act(const std::string& script) {
    if (!usable()) return;
    // Reads blank-separated values after a prefix. A value missing at the end leaves its variable
    // as it was, so the initial values below are the defaults: an address alone after kNavigate
    // gives by_user 0, back_forward 0 and times 1.
    const auto words_after = [&](const char* prefix) {
      return std::istringstream(script.substr(std::char_traits<char>::length(prefix)));
    };
    if (script.rfind(kPost, 0) == 0 && message_) {
      // The first line names the message's source and the page the view is to show; everything
      // after the line break is the message, which may itself have several lines. Without a line
      // break nothing is posted.
      const std::size_t end = script.find('\n');
      if (end == std::string::npos) return;
      std::string source;
      std::string page;
      words_after(kPost) >> source >> page;
      const auto args = com::make<MessageArgs>(widen(source), widen(script.substr(end + 1)));
      // While the handler runs, get_Source answers with the page named in the script, so a test
      // can give the message's source and the view's address independently. The view's own address
      // is put back afterwards.
      const std::wstring own = std::exchange(page_, widen(page));
      message_->Invoke(this, args.Get());
      page_ = own;
    } else if (script.rfind(kNavigate, 0) == 0) {
      std::string uri;
      int by_user = 0;
      int back_forward = 0;
      int times = 1;
      words_after(kNavigate) >> uri >> by_user >> back_forward >> times;
      navigate(widen(uri), by_user != 0 ? TRUE : FALSE,
               back_forward != 0 ? COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD
                                 : COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT,
               times);
    } else if (script.rfind(kNewWindow, 0) == 0 && new_window_) {
      std::string uri;
      int by_user = 1;
      words_after(kNewWindow) >> uri >> by_user;
      const auto args = com::make<NewWindowArgs>(widen(uri), by_user != 0 ? TRUE : FALSE);
      new_window_->Invoke(this, args.Get());
      // Must follow the event: until the handler has returned, it is not known whether it took a
      // deferral.
      args->handler_returned();
    } else if (script.rfind(kProcessFailed, 0) == 0 && process_failed_) {
      int kind = 0;
      words_after(kProcessFailed) >> kind;
      if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        // The browser fails: its views hear of it at once, its environments
        // once its process has ended, after its other processes.
        browser_->told = true;
        // Makes serves() false at once, although the process still needs a moment to end. Because
        // it is set, watch() later reports a failure even though `told` is set too.
        browser_->failed = true;
        ::SetEvent(browser_->crash);
        // This view hears of it through its entry in on_failure, like the browser's other views,
        // so it must not be told again below.
        tell_failure(*browser_);
        return;
      }
      // For the other kinds only this view's handler is told; the browser goes on and the view
      // stays usable.
      const auto args = com::make<ProcessFailedArgs>(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
      process_failed_->Invoke(this, args.Get());
    } else if (script.rfind(kDialog, 0) == 0 && dialog_) {
      // The first line holds the kind and the default text, and the rest is the message. After the
      // prefix, "2 -" followed by a line with "Name?" gives kind 2, no default text and the
      // message "Name?". The "-" is needed because a blank-separated value cannot be empty.
      const std::size_t end = script.find('\n');
      const std::size_t start = std::char_traits<char>::length(kDialog);
      int kind = 0;
      std::string default_text;
      std::istringstream(script.substr(start, end == std::string::npos ? end : end - start)) >> kind >>
          default_text;
      if (default_text == "-") default_text.clear();
      const auto args = com::make<DialogArgs>(static_cast<COREWEBVIEW2_SCRIPT_DIALOG_KIND>(kind),
                                              widen(end == std::string::npos ? "" : script.substr(end + 1)),
                                              widen(default_text));
      dialog_->Invoke(this, args.Get());
    } else if (script.rfind(kBusy, 0) == 0) {
      int busy = 0;
      words_after(kBusy) >> busy;
      // While it is set, script completions and the page's onload are held back. Other scripts
      // still take effect, or this one could not end it again.
      busy_ = busy != 0;
      if (busy_) return;
      // What was held comes in a fixed order once the page is free: first the scripts'
      // completions, then the onload.
      for (const auto& done : std::exchange(held_, {})) {
        note("script-done");
        done->Invoke(S_OK, L"null");
      }
      // The id is cleared before onload() runs, which checks it once more and may hold it again if
      // a handler above made the page busy.
      if (const UINT64 id = std::exchange(onload_held_, 0); id != 0) onload(id);
    } else if (script.rfind(kPermission, 0) == 0) {
      int kind = 0;
      words_after(kPermission) >> kind;
      const auto args = com::make<PermissionArgs>(page_, static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind));
      // The outcome is logged with or without a handler; without one the state is "default".
      if (permission_) permission_->Invoke(this, args.Get());
      note("permission " + std::to_string(kind) + " " + args->state());
    } else if (script.rfind(kFullScreen, 0) == 0) {
      int full = 0;
      words_after(kFullScreen) >> full;
      // Set before the event, because the event carries no arguments and the handler has to ask
      // get_ContainsFullScreenElement.
      full_screen_element_ = full != 0 ? TRUE : FALSE;
      if (fullscreen_) fullscreen_->Invoke(this, nullptr);
    } else if (script.rfind(kResponse, 0) == 0) {
      std::string uri;
      int status = 0;
      words_after(kResponse) >> uri >> status;
      const auto args = com::make<ResponseArgs>(widen(uri), status);
      if (response_) response_->Invoke(this, args.Get());
    } else if (script.rfind(kWindowClose, 0) == 0) {
      // A script may close only a window whose history holds one document
      // (the app's views included, as the runtime does it), and only its
      // first window.close() is reported.
      if (documents_ > 1 || close_was_asked_) {
        note("window-close refused");
        return;
      }
      close_was_asked_ = true;
      note("window-close asked");
      if (close_asked_) close_asked_->Invoke(this, nullptr);
    } else if (script.rfind(kDownload, 0) == 0) {
      // The runtime's default path: its download folder and the name the
      // page suggested.
      const std::size_t end = script.find('\n');
      // The name stands on the first line, and the file's content follows the line break. Without
      // a line break the file is empty.
      std::string name;
      words_after(kDownload) >> name;
      const auto args = com::make<DownloadArgs>(default_download_folder() + L"\\" + widen(name),
                                                end == std::string::npos ? "" : script.substr(end + 1));
      note("download-starting " + name);
      if (download_) download_->Invoke(this, args.Get());
      // Carries the download out when no deferral is pending; without a handler it is saved to the
      // default path.
      args->handlers_done();
    } else if (script.rfind(kClock, 0) == 0) {
      ULONGLONG ms = 0;
      words_after(kClock) >> ms;
      // Adds up: 1000 and then 500 put the engine's clock 1500 ms ahead. Only now_ms() moves; the
      // timers behind later() and the waits in ask_reload() keep to the system's clock.
      clock_ahead() += ms;
    }
  }

  ComPtr<FakeSettings> settings_;
  std::wstring page_;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation_;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> message_;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  ComPtr<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  ComPtr<ICoreWebView2ScriptDialogOpeningEventHandler> dialog_;
  ComPtr<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  ComPtr<ICoreWebView2PermissionRequestedEventHandler> permission_;
  ComPtr<ICoreWebView2WebResourceResponseReceivedEventHandler> response_;
  ComPtr<ICoreWebView2ContainsFullScreenElementChangedEventHandler> fullscreen_;
  ComPtr<ICoreWebView2WindowCloseRequestedEventHandler> close_asked_;
  ComPtr<ICoreWebView2DownloadStartingEventHandler> download_;
  BOOL full_screen_element_ = FALSE;
  int documents_ = 0;  // committed in the view: its history's length
  bool close_was_asked_ = false;
  // Set by a script with kBusy, and cleared by another one or by the next document to commit.
  bool busy_ = false;
  // Completions due while the page was busy. Releasing them takes the whole list out first.
  std::vector<ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> held_;
  std::shared_ptr<Browser> browser_;
  // The view's key in the browser's on_failure.
  int listener_ = 0;
  bool closed_ = false;
  UINT64 last_id_ = 0;      // navigation ids, per view as the runtime's
  UINT64 open_id_ = 0;      // the navigation that has started and not completed; 0 for none
  UINT64 onload_held_ = 0;  // the navigation whose onload waits for the page to be no longer busy
  bool hung_ = false;
};

// Owns the one view it makes in its constructor. Its calls succeed only while that view is usable,
// and what they change is logged rather than applied to a window.
class FakeController final : public com::Object<ICoreWebView2Controller2, ICoreWebView2Controller> {
 public:
  explicit FakeController(std::shared_ptr<Browser> browser)
      : view_(com::make<FakeWebView>(std::move(browser))) {}

  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (!view_->usable()) return kGone;
    note("visible " + bit(visible));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (!view_->usable()) return kGone;
    // Logged as left, top, right and bottom, for example "bounds 0,0,800,600"; the last two are
    // edges, not a width and a height.
    note("bounds " + std::to_string(bounds.left) + "," + std::to_string(bounds.top) + "," +
         std::to_string(bounds.right) + "," + std::to_string(bounds.bottom));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    if (!view_->usable()) return kGone;
    note("focus");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    note("controller-close");
    // Closes the view even if the app still holds references to it; those then get kGone from most
    // calls. A second Close is logged again but changes nothing. When a controller is released
    // without Close, the view closes with its own last reference.
    view_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override { return hand_out(view_, view); }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    if (!view_->usable()) return kGone;
    std::ostringstream text;
    // The braces turn the bytes into numbers, which a stream would otherwise print as characters.
    // Alpha comes first: opaque black is "background 255,0,0,0".
    text << "background " << int{color.A} << "," << int{color.R} << "," << int{color.G} << ","
         << int{color.B};
    note(text.str());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                  EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                         EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                          EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*,
                                                      EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (!view_->usable()) return kGone;
    note("parent-moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) override { return E_NOTIMPL; }

 private:
  ComPtr<FakeWebView> view_;
};

// An environment: the runtime for one user data folder, bound to the browser
// process that serves it; a new one is started for a controller once the
// last has ended.
class FakeEnvironment final
    : public com::Object<ICoreWebView2Environment5, ICoreWebView2Environment4, ICoreWebView2Environment3,
                         ICoreWebView2Environment2, ICoreWebView2Environment> {
 public:
  FakeEnvironment(std::wstring folder, std::shared_ptr<Browser> browser) : folder_(std::move(folder)) {
    bind(std::move(browser));
  }
  // An environment that is released before its browser had a view lets that browser end, if no
  // other environment holds it.
  ~FakeEnvironment() override { unbind(); }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (parent == nullptr || handler == nullptr) return E_INVALIDARG;
    note("controller");
    // The closure holds the environment, so the app may release its own reference before the
    // completion comes.
    later(10, [self = ComPtr<FakeEnvironment>(this), done = hold(handler)] {
      const auto fail = [&](HRESULT result) {
        note("controller-failed " + hex(result));
        done->Invoke(result, nullptr);
      };
      // A new browser is needed when the environment got none, when the last one was told to end,
      // or when it is no longer running. One that was told to end may still linger and hold the
      // folder; the new process is then refused it and the result is folder_busy_result.
      if (!self->browser_ || self->browser_->told || !self->browser_->serves()) {
        Started why;
        std::shared_ptr<Browser> browser = start_browser(self->folder_, why);
        if (!browser) {
          fail(why == Started::busy ? current().folder_busy_result
                                    : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
          return;
        }
        // bind() leaves the old browser first, so this environment hears nothing more of that
        // one's end.
        self->bind(std::move(browser));
      }
      // Checked after the browser is up, so a configured failure leaves a running browser behind,
      // as yet without a view.
      if (const HRESULT result = current().controller_result; FAILED(result)) {
        fail(result);
        return;
      }
      // The local reference is dropped after the call. A handler that does not keep the controller
      // lets it and its view go at once, and the browser may end with them.
      const auto controller = com::make<FakeController>(self->browser_);
      done->Invoke(S_OK, controller.Get());
    });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    exited_ = handler;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken) override {
    // There is one handler, so the token is not looked at.
    exited_.Reset();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                      ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceRequest(LPCWSTR, LPCWSTR, IStream*, LPCWSTR,
                                                     ICoreWebView2WebResourceRequest**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionController(
      HWND, ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2PointerInfo(ICoreWebView2PointerInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetAutomationProviderForWindow(HWND, IUnknown**) override { return E_NOTIMPL; }

 private:
  void bind(std::shared_ptr<Browser> browser) {
    // The old browser is left before the new one is taken, since listener_ and browser_ can
    // describe only one at a time.
    unbind();
    browser_ = std::move(browser);
    if (!browser_) return;
    ++browser_->environments;
    listener_ = ++browser_->next_listener;
    // BrowserProcessExited holds no reference: an environment released
    // before its browser has ended hears nothing.
    browser_->on_exit[listener_] = [this, pid = browser_->pid](COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
      if (!exited_) return;
      const auto args = com::make<BrowserExitedArgs>(kind, pid);
      exited_->Invoke(this, args.Get());
    };
  }
  void unbind() {
    if (!browser_) return;
    // The entry goes first because it holds a bare `this`. The count goes down before
    // end_if_unused() looks at it, and the pointer is let go last, as the calls before still need
    // it.
    browser_->on_exit.erase(listener_);
    --browser_->environments;
    browser_->end_if_unused();
    browser_.reset();
  }

  std::wstring folder_;
  std::shared_ptr<Browser> browser_;
  int listener_ = 0;
  ComPtr<ICoreWebView2BrowserProcessExitedEventHandler> exited_;
};

// The installed version comes from the settings alone; the folder and the options are not looked
// at. An empty version means that no runtime is installed: ERROR_FILE_NOT_FOUND, with *version
// left null.
HRESULT STDAPICALLTYPE available_version(PCWSTR, ICoreWebView2EnvironmentOptions*, LPWSTR* version) {
  if (version == nullptr) return E_POINTER;
  *version = nullptr;
  const std::string installed = current().version;
  if (installed.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return hand_out(widen(installed), version);
}

// Dotted versions, number by number.
HRESULT STDAPICALLTYPE compare_versions(PCWSTR first, PCWSTR second, int* result) {
  if (first == nullptr || second == nullptr || result == nullptr) return E_INVALIDARG;
  std::wistringstream a(first);
  std::wistringstream b(second);
  *result = 0;
  for (int i = 0; i < 4 && *result == 0; ++i) {
    long x = 0;
    long y = 0;
    wchar_t dot = 0;
    a >> x;
    b >> y;
    a >> dot;
    b >> dot;
    *result = x < y ? -1 : (x > y ? 1 : 0);
  }
  return S_OK;
}

// Logs the options at once and reports the environment about 10 ms later through the handler. The
// value returned here covers only the arguments; failures of the runtime or its browser reach the
// handler.
HRESULT STDAPICALLTYPE
create_environment(PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (options == nullptr || handler == nullptr) return E_INVALIDARG;
  // The options are read during this call, as the loader does.
  com::CoString arguments;
  if (FAILED(options->get_AdditionalBrowserArguments(arguments.out()))) return E_INVALIDARG;
  note("environment " + narrow(arguments.view()));
  com::CoString language;
  // The language is optional: when it cannot be read, the entry is left out and the call goes on.
  if (SUCCEEDED(options->get_Language(language.out()))) note("language " + narrow(language.view()));
  const std::wstring folder = user_data_folder != nullptr ? user_data_folder : L"";
  // The configured result and the folder are copied now, as the caller's string need not outlive
  // this call.
  later(10, [done = hold(handler), result = current().environment_result, folder] {
    if (FAILED(result)) {
      done->Invoke(result, nullptr);
      return;
    }
    // The browser is started with the environment. One that cannot have
    // the folder fails no sooner than the controller asked of it.
    Started why;
    std::shared_ptr<Browser> browser = start_browser(folder, why);
    // Only a browser that could not be started fails the environment. When the folder is busy,
    // `browser` is null and the environment is made without one; its controller call then tries
    // again and reports the busy folder if it still is.
    if (why == Started::missing) {
      done->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
      return;
    }
    const auto environment = com::make<FakeEnvironment>(folder, std::move(browser));
    done->Invoke(S_OK, environment.Get());
  });
  return S_OK;
}

// The names as they appear in the log, where tests look for them. There is no default case, so a
// compiler that checks switches can point out a value without a name; "?" is left for values
// outside the list.
const char* name_of(Trouble trouble) {
  switch (trouble) {
    case Trouble::runtime_missing:
      return "runtime-missing";
    case Trouble::runtime_too_old:
      return "runtime-too-old";
    case Trouble::profile_not_writable:
      return "profile-not-writable";
    case Trouble::profile_in_use:
      return "profile-in-use";
    case Trouble::engine_failed:
      return "engine-failed";
    case Trouble::page_keeps_failing:
      return "page-keeps-failing";
    case Trouble::engine_lost:
      return "engine-lost";
  }
  return "?";
}

// In place of a message to the player, the log gets an entry such as "told engine-failed
// 0x80004005".
void tell(const TroubleReport& report) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(report.code));
  note(std::string("told ") + name_of(report.trouble) + " " + code);
}

// Reads hex with or without "0x". The unsigned conversion matters: failure codes such as
// 0x80070005 have the top bit set and would not fit a signed long. No text gives S_OK, and so does
// text that is not a number, because it reads as 0.
HRESULT hresult_from(const char* text) {
  return text == nullptr ? S_OK : static_cast<HRESULT>(std::strtoul(text, nullptr, 16));
}

// Only logged; no browser is opened on the machine that runs the tests.
void open_in_browser(const wchar_t* uri) {
  note(std::string("open ") + narrow(uri));
}

// The question, as a modal dialog asks it: the window's messages are served
// until it is answered, or until the page answers and it closes by itself.
bool ask_reload(HWND, const std::function<bool()>& still_hung) {
  note("asked hung-page");
  const auto answers = current().answers;
  // With answers holding just "reload", the first question takes index 0 and gets "reload"; the
  // second is past the end and gets "wait".
  const std::size_t asked = static_cast<std::size_t>(questions()++);
  const std::string answer = asked < answers.size() ? answers[asked] : "wait";
  // An answer comes after 100 ms, as if the player had read the question first. With "none" the
  // player does not answer: the question stays up for as long as a minute, so that the page can
  // answer and close it.
  const ULONGLONG until = ::GetTickCount64() + (answer == "none" ? 60'000 : 100);
  while (::GetTickCount64() < until) {
    // Asked in every round, at least about every 20 ms, and before the player's answer counts: a
    // page that has come back closes the question, and nothing is reloaded.
    if (!still_hung()) {
      note("answered closed");
      return false;
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG msg;
    // Serves the queue until it is empty. The thread timers are among these messages, so the work
    // queued with later() goes on while the question is open.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  note("answered " + answer);
  // Any answer but "reload" leaves the page alone, including "none" after its minute has passed.
  return answer == "reload";
}

// The player answers the page's dialog at once, as Settings::dialog_answers
// say, one per dialog in order; past the list: OK.
bool ask_script_dialog(HWND, const ScriptDialog& dialog, std::wstring& text) {
  note("asked dialog " + std::to_string(static_cast<int>(dialog.kind)) + " " + narrow(dialog.message));
  const auto answers = current().dialog_answers;
  const std::size_t asked = static_cast<std::size_t>(dialogs()++);
  const std::string answer = asked < answers.size() ? answers[asked] : "ok";
  // "ok blue" accepts with the text "blue". A plain "ok" accepts and leaves `text` as the caller
  // passed it. An answer that does not begin with "ok" dismisses the dialog.
  if (answer.rfind("ok ", 0) == 0) text = widen(answer.substr(3));
  return answer.rfind("ok", 0) == 0;
}

// The clock handed to the engine. Tests move it ahead with a kClock script instead of waiting.
ULONGLONG now_ms() {
  return ::GetTickCount64() + clock_ahead().load();
}

void console_line(std::string_view line) {
  note("console " + std::string(line));
}

}  // namespace

// Begins a new run. Call it before loader(), which reads a setting. Browsers from the run before
// are not ended here; they stay in the record, but their exits are no longer reported.
void configure(const Settings& settings) {
  // From here on, work queued earlier is dropped when its timer fires.
  ++generation();
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.settings = settings;
  // The counters start again together with the settings, so answers and failed loads are used from
  // their beginning.
  clock_ahead() = 0;
  questions() = 0;
  dialogs() = 0;
  failed_loads_left() = settings.failed_loads;
  r.log.clear();
  r.added_scripts.clear();
}

// Changes the flush answers in the middle of a run. Unlike configure() it keeps the log and the
// queued work.
void set_flush_posts(std::vector<std::string> posts, int ms) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.settings.flush_posts = std::move(posts);
  r.settings.flush_posts_ms = ms;
}

WebView2Loader loader() {
  WebView2Loader loader;
  loader.available_version = &available_version;
  loader.compare_versions = &compare_versions;
  loader.create_environment = &create_environment;
  loader.tell = &tell;
  loader.tell_saved = [](const std::wstring& path) { note("told saved " + narrow(path)); };
  loader.ask_reload = &ask_reload;
  loader.ask_script_dialog = &ask_script_dialog;
  loader.now_ms = &now_ms;
  loader.open_in_browser = &open_in_browser;
  loader.console_line = &console_line;
  // Copied from the settings now; a later configure() does not change a loader that was already
  // handed out.
  loader.release = current().release;
  return loader;
}

// Takes the settings from environment variables, for a process that is set up from outside. A
// variable that is not set leaves the default of its setting, except for the two results read by
// hresult_from() without a check, which become S_OK.
Settings settings_from_environment() {
  Settings settings;
  if (const char* version = std::getenv("VTL_STANDIN_VERSION")) {
    // The word "none" stands for no installed runtime, which the settings express as an empty
    // version.
    settings.version = std::string(version) == "none" ? "" : version;
  }
  settings.environment_result = hresult_from(std::getenv("VTL_STANDIN_ENVIRONMENT_RESULT"));
  settings.controller_result = hresult_from(std::getenv("VTL_STANDIN_CONTROLLER_RESULT"));
  if (const char* line = std::getenv("VTL_STANDIN_CONSOLE")) settings.console_post = line;
  // Checked before it is read, unlike the two results above, because an unset variable would
  // otherwise replace the default busy result with S_OK.
  if (const char* busy = std::getenv("VTL_STANDIN_FOLDER_BUSY_RESULT"))
    settings.folder_busy_result = hresult_from(busy);
  if (const char* linger = std::getenv("VTL_STANDIN_BROWSER_LINGER_MS"))
    settings.browser_linger_ms = std::atoi(linger);
  if (const char* hang = std::getenv("VTL_STANDIN_HANG")) {
    // "forever" becomes -1, which complete() turns into an endless sleep. Text that is not a
    // number becomes 0, which means no hang.
    settings.hang_ms = std::string(hang) == "forever" ? -1 : std::atoi(hang);
  }
  if (const char* file = std::getenv("VTL_STANDIN_LOG")) settings.log_file = file;
  return settings;
}

// True if every browser recorded since the program began has ended within the given time, those of
// earlier runs and those that never got their folder included. With none recorded it is true at
// once.
bool browsers_gone(std::chrono::milliseconds within) {
  std::vector<HANDLE> processes;
  {
    // The handles are copied and the lock released before the wait; otherwise every note() on
    // another thread would block for as long as this waits.
    Record& r = record();
    std::lock_guard lock(r.mutex);
    for (const auto& browser : r.browsers) processes.push_back(browser->process);
  }
  const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(within.count());
  for (const HANDLE process : processes) {
    // The time is shared by all the processes: of 1000 ms, a first browser that takes 700 leaves
    // 300 for the second. Once the time is up the wait is 0, which still finds a process that has
    // already ended.
    const ULONGLONG now = ::GetTickCount64();
    if (::WaitForSingleObject(process, now < until ? static_cast<DWORD>(until - now) : 0) != WAIT_OBJECT_0)
      return false;
  }
  return true;
}

// Plays the system's part when the session ends: asks the browsers' windows and the game's window
// in order of shutdown level, then tells the game the outcome. It returns true if the session
// ends, and false if the game refuses or the end is called off after the game agreed.
bool end_session(HWND window, LPARAM reason, bool called_off_after_game) {
  struct Asked {
    HWND window;
    DWORD level;
    HANDLE browser;  // null for the game
  };
  std::vector<Asked> order;
  {
    // The browsers' windows: the top-level windows of their processes.
    Record& r = record();
    std::lock_guard lock(r.mutex);
    for (const auto& browser : r.browsers) {
      // A process that has ended has no window left, and the system may have given its id to
      // another one.
      if (::WaitForSingleObject(browser->process, 0) != WAIT_TIMEOUT) continue;
      struct Search {
        DWORD pid;
        HWND found;
      } search{browser->pid, nullptr};
      ::EnumWindows(
          [](HWND hwnd, LPARAM param) -> BOOL {
            // EnumWindows takes a plain function, so the lambda captures nothing and its state
            // comes through the parameter. Returning FALSE stops the search at the first window of
            // the process.
            auto& s = *reinterpret_cast<Search*>(param);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(hwnd, &pid);
            if (pid != s.pid) return TRUE;
            s.found = hwnd;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&search));
      // Browsers go in with the level 0x280, the same that is assumed for this process below if
      // the system does not tell its own.
      if (search.found != nullptr) order.push_back({search.found, 0x280, browser->process});
    }
  }
  DWORD level = 0x280;
  DWORD flags = 0;
  ::GetProcessShutdownParameters(&level, &flags);
  order.push_back({window, level, nullptr});
  // Higher levels are asked first. A game that raised its level to 0x300 comes before the
  // browsers. At an equal level the stable sort keeps the order of insertion, in which the
  // browsers come before the game.
  std::stable_sort(order.begin(), order.end(),
                   [](const Asked& a, const Asked& b) { return a.level > b.level; });
  // The record's lock is free by now. The messages below run window procedures, which may log
  // through note() and would otherwise block.
  for (const Asked& asked : order) {
    // The browser's answer is ignored, and it gets up to five seconds to answer and five more to
    // end, so one that hangs delays the session's end without stopping it. By the time a game
    // lower in the order is asked, its browser is usually gone already.
    if (asked.browser != nullptr) {
      DWORD_PTR ignored = 0;
      ::SendMessageTimeoutW(asked.window, WM_QUERYENDSESSION, 0, reason, SMTO_NORMAL, 5000, &ignored);
      ::WaitForSingleObject(asked.browser, 5000);
      continue;
    }
    const bool yes = ::SendMessageW(window, WM_QUERYENDSESSION, 0, reason) != FALSE;
    // A game that refuses gets no further message. One that agreed is told with FALSE that the
    // session goes on after all, so it can take back what it did to prepare. Either way, the
    // windows after it in the order are not asked.
    if (!yes || called_off_after_game) {
      if (yes) ::SendMessageW(window, WM_ENDSESSION, FALSE, reason);
      return false;
    }
  }
  ::SendMessageW(window, WM_ENDSESSION, TRUE, reason);
  return true;
}

// A copy, so a test can look through it while the GUI thread goes on logging.
std::vector<std::string> log() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.log;
}

// The script added last in this run, or an empty string if there is none yet.
std::string added_script() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.added_scripts.empty() ? std::string() : r.added_scripts.back();
}

std::vector<std::string> added_scripts() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.added_scripts;
}

}  // namespace vtl::win32::standin
