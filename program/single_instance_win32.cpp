// One running copy per save folder on Windows: a named mutex whose name comes
// from the folder, and a message-only window of the same name on which the
// owner takes the later starts' requests.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "program/single_instance.h"

namespace vtl {

struct SingleInstance::State {
  HANDLE mutex = nullptr;
  bool owned = false;      // the mutex is held by the thread that made the object
  HWND channel = nullptr;  // the owner's message-only window

  std::mutex guard;
  RaiseHandler handler;  // guarded by guard
  bool closing = false;  // guarded by guard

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
// How long a later start waits for the owner's answer. An owner that does
// not answer in time is alive, only slow to show.
constexpr UINT kAnswerWaitMs = 3000;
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
  if (message != kRaiseMessage) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  auto* state = reinterpret_cast<SingleInstance::State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (state == nullptr) return 0;
  try {
    SingleInstance::RaiseHandler handler;
    {
      const std::lock_guard lock(state->guard);
      if (state->closing) return 0;
      handler = state->handler;
    }
    return !handler || handler(std::string()) ? 1 : 0;
  } catch (...) {
    return 0;  // nothing may leave a window procedure
  }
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

enum class Answer { taken, closing, busy, absent };

Answer ask(const std::wstring& name) {
  const HWND channel = ::FindWindowExW(HWND_MESSAGE, nullptr, kChannelClass, name.c_str());
  if (channel == nullptr) return Answer::absent;
  // The owner may take the foreground that this new start was given.
  DWORD owner = 0;
  ::GetWindowThreadProcessId(channel, &owner);
  if (owner != 0) ::AllowSetForegroundWindow(owner);
  DWORD_PTR result = 0;
  if (::SendMessageTimeoutW(channel, kRaiseMessage, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, kAnswerWaitMs,
                            &result) != 0) {
    return result == 1 ? Answer::taken : Answer::closing;
  }
  return ::GetLastError() == ERROR_TIMEOUT ? Answer::busy : Answer::absent;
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
      const Answer answer = ask(name);
      if (answer == Answer::taken || answer == Answer::busy) {
        role_ = Role::forwarded;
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

}  // namespace vtl
