// The stand-in WebView2 runtime of the engine's tests (webview2_standin.h).

#include "tests/windows/webview2_standin.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "host/engine_win32.h"
#include "webview2/webview2_com.h"

namespace vtl::win32::standin {
namespace {

using com::ComPtr;

struct Record {
  std::mutex mutex;
  Settings settings;
  std::vector<std::string> log;
  std::vector<std::string> added_scripts;
};

Record& record() {
  static Record* const r = new Record;  // never destroyed: tests read it from other threads
  return *r;
}

Settings current() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.settings;
}

void note(std::string entry) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.log.push_back(std::move(entry));
}

std::string bit(BOOL value) {
  return value ? "1" : "0";
}

// Work for later on the GUI thread, on thread timers that its loop runs, as
// the runtime reports its completions and events. GUI thread only. Work left
// over from before the last configure() is dropped when its time comes: it
// belongs to a run that is over.
struct Pending {
  int generation;
  std::function<void()> work;
};

std::map<UINT_PTR, Pending>& pending() {
  static auto* const p = new std::map<UINT_PTR, Pending>;
  return *p;
}

// How far the engine's clock is ahead of the system's.
std::atomic<ULONGLONG>& clock_ahead() {
  static auto* const ahead = new std::atomic<ULONGLONG>(0);
  return *ahead;
}

// Questions asked so far in this run.
std::atomic<int>& questions() {
  static auto* const asked = new std::atomic<int>(0);
  return *asked;
}

std::atomic<int>& dialogs() {
  static auto* const count = new std::atomic<int>(0);  // never destroyed
  return *count;
}

std::atomic<int>& generation() {
  static auto* const g = new std::atomic<int>(0);
  return *g;
}

void CALLBACK run_pending(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  auto it = pending().find(id);
  if (it == pending().end()) return;
  Pending due = std::move(it->second);
  pending().erase(it);
  if (due.generation != generation().load()) return;
  try {
    due.work();
  } catch (...) {
  }
}

void later(int ms, std::function<void()> work) {
  const UINT_PTR id = ::SetTimer(nullptr, 0, static_cast<UINT>(ms), &run_pending);
  if (id != 0) pending()[id] = Pending{generation().load(), std::move(work)};
}

template <typename Handler>
ComPtr<Handler> hold(Handler* handler) {
  return ComPtr<Handler>(handler);
}

template <typename I, typename T>
HRESULT hand_out(const ComPtr<T>& object, I** out) {
  if (out == nullptr) return E_POINTER;
  *out = object.Get();
  if (*out != nullptr) (*out)->AddRef();
  return *out != nullptr ? S_OK : E_FAIL;
}

HRESULT hand_out(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = com::co_string(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

class FakeSettings final
    : public com::Object<ICoreWebView2Settings5, ICoreWebView2Settings4, ICoreWebView2Settings3,
                         ICoreWebView2Settings2, ICoreWebView2Settings> {
 public:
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
  HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL*) override { return E_NOTIMPL; }

 private:
  static HRESULT set(const char* name, BOOL value) {
    note(std::string("setting ") + name + "=" + bit(value));
    return S_OK;
  }
};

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

class NavigationArgs final
    : public com::Object<ICoreWebView2NavigationStartingEventArgs3, ICoreWebView2NavigationStartingEventArgs2,
                         ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, BOOL by_user, COREWEBVIEW2_NAVIGATION_KIND kind)
      : uri_(std::move(uri)), by_user_(by_user), kind_(kind) {}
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
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AdditionalAllowedFrameAncestors(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AdditionalAllowedFrameAncestors(LPCWSTR) override { return E_NOTIMPL; }

 private:
  std::wstring uri_;
  BOOL by_user_;
  COREWEBVIEW2_NAVIGATION_KIND kind_;
  BOOL cancel_ = FALSE;
};

// The page waits on a dialog of its own until the handler's deferral is
// completed; the outcome is logged then.
class DialogArgs final : public com::Object<ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  class Deferral final : public com::Object<ICoreWebView2Deferral> {
   public:
    explicit Deferral(ComPtr<DialogArgs> args) : args_(std::move(args)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
      if (!args_) return E_UNEXPECTED;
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
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    if (deferral == nullptr) return E_POINTER;
    auto made = com::make<Deferral>(ComPtr<DialogArgs>(this));
    *deferral = made.Detach();
    return S_OK;
  }

 private:
  void done() {
    note("dialog " + std::to_string(static_cast<int>(kind_)) +
         (accepted_ ? " accepted " + narrow(result_) : std::string(" dismissed")));
  }

  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind_;
  std::wstring message_;
  std::wstring default_text_;
  std::wstring result_;
  bool accepted_ = false;
};

class NewWindowArgs final : public com::Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, BOOL by_user) : uri_(std::move(uri)), by_user_(by_user) {}
  bool handled() const { return handled_ != FALSE; }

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

  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

 private:
  std::wstring uri_;
  BOOL by_user_;
  BOOL handled_ = FALSE;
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

class NavigationCompletedArgs final : public com::Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    if (success == nullptr) return E_POINTER;
    *success = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    if (status == nullptr) return E_POINTER;
    *status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override { return E_NOTIMPL; }
};

class FakeWebView final : public com::Object<ICoreWebView2> {
 public:
  FakeWebView() : settings_(com::make<FakeSettings>()) {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    return hand_out(settings_, settings);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return hand_out(page_, uri); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (uri == nullptr) return E_INVALIDARG;
    note("navigate " + narrow(uri));
    page_ = uri;
    if (const int ms = current().navigation_ms; ms >= 0) {
      later(ms, [self = ComPtr<FakeWebView>(this)] {
        if (!self->navigation_completed_) return;
        note("navigation-completed");
        const auto args = com::make<NavigationCompletedArgs>();
        self->navigation_completed_->Invoke(self.Get(), args.Get());
        if (const std::string line = current().console_post; !line.empty()) {
          self->page_posts(std::string(1, kConsoleMark) + line);
        }
      });
    }
    return S_OK;
  }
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
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (script == nullptr || handler == nullptr) return E_INVALIDARG;
    note("add-script");
    {
      Record& r = record();
      std::lock_guard lock(r.mutex);
      r.added_scripts.push_back(narrow(script));
    }
    later(10, [done = hold(handler)] {
      note("add-script-done");
      done->Invoke(S_OK, L"1");
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (script == nullptr) return E_INVALIDARG;
    const std::string text = narrow(script);
    note("execute " + text);
    later(1, [self = ComPtr<FakeWebView>(this), text] { self->act(text); });
    const Settings settings = current();
    if (text.find("__vtl_flush") != std::string::npos && !settings.flush_posts.empty()) {
      later(settings.flush_posts_ms, [self = ComPtr<FakeWebView>(this), posts = settings.flush_posts] {
        for (const std::string& post : posts) self->page_posts(post);
      });
    }
    const int ms = settings.script_ms;
    if (handler != nullptr && ms >= 0) {
      later(ms, [self = ComPtr<FakeWebView>(this), done = hold(handler)] {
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
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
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
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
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
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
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
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  template <typename Handler>
  static HRESULT subscribe(ComPtr<Handler>& slot, Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    slot = handler;
    token->value = 1;
    return S_OK;
  }

  // The page posts `text` from its top-level document.
  void page_posts(const std::string& text) {
    if (!message_) return;
    note("post " + text.substr(0, 60));
    const auto args = com::make<MessageArgs>(page_, widen(text));
    message_->Invoke(this, args.Get());
  }

  // What the page does on one of the stand-in's own scripts.
  void act(const std::string& script) {
    const auto words_after = [&](const char* prefix) {
      return std::istringstream(script.substr(std::char_traits<char>::length(prefix)));
    };
    if (script.rfind(kPost, 0) == 0 && message_) {
      const std::size_t end = script.find('\n');
      if (end == std::string::npos) return;
      std::string source;
      std::string page;
      words_after(kPost) >> source >> page;
      const auto args = com::make<MessageArgs>(widen(source), widen(script.substr(end + 1)));
      const std::wstring own = std::exchange(page_, widen(page));
      message_->Invoke(this, args.Get());
      page_ = own;
    } else if (script.rfind(kNavigate, 0) == 0 && navigation_) {
      std::string uri;
      int by_user = 0;
      int back_forward = 0;
      int times = 1;
      words_after(kNavigate) >> uri >> by_user >> back_forward >> times;
      for (int i = 0; i < times; ++i) {
        const auto args =
            com::make<NavigationArgs>(widen(uri), by_user != 0 ? TRUE : FALSE,
                                      back_forward != 0 ? COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD
                                                        : COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
        navigation_->Invoke(this, args.Get());
        note("navigation " + uri + (args->cancelled() ? " cancelled" : " allowed"));
      }
    } else if (script.rfind(kNewWindow, 0) == 0 && new_window_) {
      std::string uri;
      int by_user = 1;
      words_after(kNewWindow) >> uri >> by_user;
      const auto args = com::make<NewWindowArgs>(widen(uri), by_user != 0 ? TRUE : FALSE);
      new_window_->Invoke(this, args.Get());
      note("new-window " + uri + (args->handled() ? " handled" : " unhandled"));
    } else if (script.rfind(kProcessFailed, 0) == 0 && process_failed_) {
      int kind = 0;
      words_after(kProcessFailed) >> kind;
      const auto args = com::make<ProcessFailedArgs>(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
      process_failed_->Invoke(this, args.Get());
    } else if (script.rfind(kDialog, 0) == 0 && dialog_) {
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
      busy_ = busy != 0;
      if (busy_) return;
      for (const auto& done : std::exchange(held_, {})) {
        note("script-done");
        done->Invoke(S_OK, L"null");
      }
    } else if (script.rfind(kClock, 0) == 0) {
      ULONGLONG ms = 0;
      words_after(kClock) >> ms;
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
  bool busy_ = false;
  std::vector<ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> held_;
};

class FakeController final : public com::Object<ICoreWebView2Controller2, ICoreWebView2Controller> {
 public:
  FakeController() : view_(com::make<FakeWebView>()) {}

  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    note("visible " + bit(visible));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    note("bounds " + std::to_string(bounds.left) + "," + std::to_string(bounds.top) + "," +
         std::to_string(bounds.right) + "," + std::to_string(bounds.bottom));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    note("focus");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    note("controller-close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override { return hand_out(view_, view); }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    std::ostringstream text;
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
    note("parent-moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) override { return E_NOTIMPL; }

 private:
  ComPtr<FakeWebView> view_;
};

class FakeEnvironment final : public com::Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (parent == nullptr || handler == nullptr) return E_INVALIDARG;
    note("controller");
    later(10, [done = hold(handler), result = current().controller_result] {
      if (FAILED(result)) {
        done->Invoke(result, nullptr);
        return;
      }
      const auto controller = com::make<FakeController>();
      done->Invoke(S_OK, controller.Get());
    });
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
};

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

HRESULT STDAPICALLTYPE
create_environment(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions* options,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (options == nullptr || handler == nullptr) return E_INVALIDARG;
  // The options are read during this call, as the loader does.
  com::CoString arguments;
  if (FAILED(options->get_AdditionalBrowserArguments(arguments.out()))) return E_INVALIDARG;
  note("environment " + narrow(arguments.view()));
  com::CoString language;
  if (SUCCEEDED(options->get_Language(language.out()))) note("language " + narrow(language.view()));
  later(10, [done = hold(handler), result = current().environment_result] {
    if (FAILED(result)) {
      done->Invoke(result, nullptr);
      return;
    }
    const auto environment = com::make<FakeEnvironment>();
    done->Invoke(S_OK, environment.Get());
  });
  return S_OK;
}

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

void tell(const TroubleReport& report) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(report.code));
  note(std::string("told ") + name_of(report.trouble) + " " + code);
}

HRESULT hresult_from(const char* text) {
  return text == nullptr ? S_OK : static_cast<HRESULT>(std::strtoul(text, nullptr, 16));
}

void open_in_browser(const wchar_t* uri) {
  note(std::string("open ") + narrow(uri));
}

// The question, as a modal dialog asks it: the window's messages are served
// until it is answered, or until the page answers and it closes by itself.
bool ask_reload(HWND, const std::function<bool()>& still_hung) {
  note("asked hung-page");
  const auto answers = current().answers;
  const std::size_t asked = static_cast<std::size_t>(questions()++);
  const std::string answer = asked < answers.size() ? answers[asked] : "wait";
  const ULONGLONG until = ::GetTickCount64() + (answer == "none" ? 60'000 : 100);
  while (::GetTickCount64() < until) {
    if (!still_hung()) {
      note("answered closed");
      return false;
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  note("answered " + answer);
  return answer == "reload";
}

// The player answers the page's dialog at once, as Settings::dialog_answers
// say, one per dialog in order; past the list: OK.
bool ask_script_dialog(HWND, const ScriptDialog& dialog, std::wstring& text) {
  note("asked dialog " + std::to_string(static_cast<int>(dialog.kind)) + " " + narrow(dialog.message));
  const auto answers = current().dialog_answers;
  const std::size_t asked = static_cast<std::size_t>(dialogs()++);
  const std::string answer = asked < answers.size() ? answers[asked] : "ok";
  if (answer.rfind("ok ", 0) == 0) text = widen(answer.substr(3));
  return answer.rfind("ok", 0) == 0;
}

ULONGLONG now_ms() {
  return ::GetTickCount64() + clock_ahead().load();
}

void console_line(std::string_view line) {
  note("console " + std::string(line));
}

}  // namespace

void configure(const Settings& settings) {
  ++generation();
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.settings = settings;
  clock_ahead() = 0;
  questions() = 0;
  dialogs() = 0;
  r.log.clear();
  r.added_scripts.clear();
}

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
  loader.ask_reload = &ask_reload;
  loader.ask_script_dialog = &ask_script_dialog;
  loader.now_ms = &now_ms;
  loader.open_in_browser = &open_in_browser;
  loader.console_line = &console_line;
  loader.release = current().release;
  return loader;
}

Settings settings_from_environment() {
  Settings settings;
  if (const char* version = std::getenv("VTL_STANDIN_VERSION")) {
    settings.version = std::string(version) == "none" ? "" : version;
  }
  settings.environment_result = hresult_from(std::getenv("VTL_STANDIN_ENVIRONMENT_RESULT"));
  settings.controller_result = hresult_from(std::getenv("VTL_STANDIN_CONTROLLER_RESULT"));
  if (const char* line = std::getenv("VTL_STANDIN_CONSOLE")) settings.console_post = line;
  return settings;
}

std::vector<std::string> log() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.log;
}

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
