// One running copy per save folder on Windows: a named mutex whose name comes
// from the folder, and a message-only window of the same name on which the
// owner takes the later starts' requests.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "base/guarded.h"
#include "program/single_instance.h"

namespace vtl {

struct SingleInstance::State {
  HANDLE mutex = nullptr;
  bool owned = false;      // the mutex is held by the thread that made the object
  HWND channel = nullptr;  // the owner's message-only window

  std::mutex guard;
  RaiseHandler handler;          // guarded by guard
  bool closing = false;          // guarded by guard
  DWORD other = 0;               // unresponsive: the owner, as its channel names it (0 when unknown)
  HWND other_channel = nullptr;  // unresponsive: the owner's channel

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (mutex != nullptr) ::CloseHandle(mutex);
  }
};

namespace {

constexpr wchar_t kChannelClass[] = L"VantorelInstance";
// A message of the channel's own class: wParam and lParam are unused, so it
// crosses processes as it is. The answer is 1 (shown) or 0 (closing).
constexpr UINT kRaiseMessage = WM_APP + 7;
// Posted to ask the owner to close, as the player's close does (its windows
// get WM_CLOSE); no answer.
constexpr UINT kCloseMessage = WM_APP + 8;
// How long end_other waits for an owner it asked to close before it ends it.
constexpr DWORD kAskedWaitMs = 3000;
// How long end_other waits for the system to end the owner.
constexpr DWORD kEndWaitMs = 5000;
// Between two looks at an owner that is starting or closing.
constexpr DWORD kRetryPauseMs = 100;

HINSTANCE instance() {
  return ::GetModuleHandleW(nullptr);
}

// "Vantorel-<hash of the folder's full path in lower case>": one name per
// save folder, however the path was spelt.
std::wstring instance_name(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::wstring path = std::filesystem::absolute(dir, ignored).lexically_normal().wstring();
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (!path.empty()) ::CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : path) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t text[17];
  std::swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"Vantorel-" + std::wstring(text);
}

LRESULT CALLBACK channel_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* state =
        static_cast<SingleInstance::State*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  }
  if (message == kCloseMessage) {
    // The thread's windows are the game's: each closes as the player's close does.
    guarded([] {
      ::EnumThreadWindows(
          ::GetCurrentThreadId(),
          [](HWND window, LPARAM) -> BOOL {
            if (::IsWindowVisible(window)) ::PostMessageW(window, WM_CLOSE, 0, 0);
            return TRUE;
          },
          0);
    });
    return 0;
  }
  if (message != kRaiseMessage) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  auto* state = reinterpret_cast<SingleInstance::State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (state == nullptr) return 0;
  return guarded(LRESULT{0}, [&]() -> LRESULT {
    SingleInstance::RaiseHandler handler;
    {
      const std::lock_guard lock(state->guard);
      if (state->closing) return 0;
      handler = state->handler;
    }
    return !handler || handler(std::string()) ? 1 : 0;
  });
}

bool open_channel(SingleInstance::State& state, const std::wstring& name) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  if (!::GetClassInfoExW(instance(), kChannelClass, &cls)) {
    cls.lpfnWndProc = &channel_proc;
    cls.hInstance = instance();
    cls.lpszClassName = kChannelClass;
    if (::RegisterClassExW(&cls) == 0) return false;
  }
  state.channel = ::CreateWindowExW(0, kChannelClass, name.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    instance(), &state);
  return state.channel != nullptr;
}

// taken: the owner shows its window; closing: it is closing; silent: it did
// not answer in time (hung); absent: no owner's channel.
enum class Answer { taken, closing, silent, absent };

Answer ask(const std::wstring& name, DWORD& owner, HWND& channel) {
  channel = ::FindWindowExW(HWND_MESSAGE, nullptr, kChannelClass, name.c_str());
  if (channel == nullptr) return Answer::absent;
  // The owner may take the foreground that this new start was given.
  ::GetWindowThreadProcessId(channel, &owner);
  if (owner != 0) ::AllowSetForegroundWindow(owner);
  DWORD_PTR result = 0;
  if (::SendMessageTimeoutW(channel, kRaiseMessage, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT,
                            static_cast<UINT>(SingleInstance::kAnswerWait.count()), &result) != 0) {
    return result == 1 ? Answer::taken : Answer::closing;
  }
  return ::GetLastError() == ERROR_TIMEOUT ? Answer::silent : Answer::absent;
}

}  // namespace

std::string activation_token() {
  return {};
}

SingleInstance::SingleInstance(const std::filesystem::path& profile_dir, std::chrono::milliseconds wait,
                               const std::function<bool()>& stop) {
  try {
    std::error_code ignored;
    std::filesystem::create_directories(profile_dir, ignored);
    const std::wstring name = instance_name(profile_dir);
    auto state = std::make_shared<State>();
    state->mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
    if (state->mutex == nullptr) {
      role_ = Role::owner;  // no claim to be had: on its own
      return;
    }
    const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(wait.count());
    // The first look does not wait; later ones wait a little for the owner to end.
    for (DWORD pause = 0;; pause = kRetryPauseMs) {
      const DWORD claimed = ::WaitForSingleObject(state->mutex, pause);
      if (claimed == WAIT_OBJECT_0 || claimed == WAIT_ABANDONED) {
        state->owned = true;
        role_ = Role::owner;
        state_ = state;
        open_channel(*state, name);
        return;
      }
      if (claimed == WAIT_FAILED) {
        role_ = Role::owner;
        return;
      }
      DWORD owner = 0;
      HWND channel = nullptr;
      const Answer answer = ask(name, owner, channel);
      if (answer == Answer::taken) {
        role_ = Role::forwarded;
        return;
      }
      if (answer == Answer::silent) {
        role_ = Role::unresponsive;
        state->other = owner;
        state->other_channel = channel;
        state_ = state;
        return;
      }
      // The owner is starting (no channel yet) or closing: wait for it.
      if (stop && stop()) {
        role_ = Role::stopped;
        return;
      }
      if (::GetTickCount64() >= until) return;
    }
  } catch (...) {
    if (!state_) role_ = Role::owner;  // no claim could even be tried: on its own
  }
}

SingleInstance::~SingleInstance() {
  if (!state_) return;
  closing();
  {
    const std::lock_guard lock(state_->guard);
    state_->handler = nullptr;
  }
  if (state_->owned) ::ReleaseMutex(state_->mutex);
}

void SingleInstance::on_raise(RaiseHandler handler) {
  if (!state_) return;
  const std::lock_guard lock(state_->guard);
  state_->handler = std::move(handler);
}

void SingleInstance::closing() {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->guard);
    state_->closing = true;
  }
  if (state_->channel != nullptr) {
    ::DestroyWindow(state_->channel);
    state_->channel = nullptr;
  }
}

bool SingleInstance::end_other() {
  if (role_ != Role::unresponsive || !state_ || state_->other == 0) return false;
  const HANDLE other = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, state_->other);
  if (other == nullptr) return false;
  // Asked first, as the player's close asks: a copy that was only slow saves
  // and goes. One that is hung does not hear it, and is ended; the folder is
  // free once its mutex has been let go (abandoned).
  if (state_->other_channel != nullptr) ::PostMessageW(state_->other_channel, kCloseMessage, 0, 0);
  bool ended = ::WaitForSingleObject(other, kAskedWaitMs) == WAIT_OBJECT_0;
  if (!ended) {
    ended = ::TerminateProcess(other, 1) != 0 && ::WaitForSingleObject(other, kEndWaitMs) == WAIT_OBJECT_0;
  }
  ::CloseHandle(other);
  return ended;
}

}  // namespace vtl
