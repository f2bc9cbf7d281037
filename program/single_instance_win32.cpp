// One running copy per save folder on Windows: a named mutex whose name comes
// from the folder, and a message-only window of the same name on which the
// owner takes the later starts' requests.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "program/single_instance.h"

namespace vtl {

struct SingleInstance::State {
  HANDLE mutex = nullptr;
  bool owned = false;      // the mutex is held by the thread that made the object
  HWND channel = nullptr;  // the owner's message-only window

  std::mutex guard;
  RaiseHandler handler;    // guarded by guard
  bool closing = false;    // guarded by guard
  HANDLE other = nullptr;  // unresponsive: the copy seen on the channel, held open (null when unknown)
  std::wstring name;       // of the mutex and the channel

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (mutex != nullptr) ::CloseHandle(mutex);
    if (other != nullptr) ::CloseHandle(other);
  }
};

namespace {

constexpr wchar_t kChannelClass[] = L"VantorelInstance";
// A message of the channel's own class: wParam and lParam are unused, so it
// crosses processes as it is. The answer is 1 (shown) or 0 (closing).
constexpr UINT kRaiseMessage = WM_APP + 7;
// Posted by a later start that the player had end this copy: close, as the
// player's own close does (the page's flush and the last saves first).
constexpr UINT kCloseMessage = WM_APP + 8;
// Follows the channel's name once the owner is closing: later starts find it
// there and wait, without asking a thread that no longer takes messages.
constexpr wchar_t kClosingMark[] = L" closing";
// How long end_other waits for an owner it asked to close before it ends it:
// one that was only slow has its close to do, its page's flush among it.
constexpr DWORD kAskedWaitMs = 5000;
// How long end_other waits for the system to end the owner once forced.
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

// The user of a process's token, as its SID's bytes; empty when it cannot be
// read.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read = size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  if (!read) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// Asks the thread's windows to close, as the player does: every visible
// top-level window of the thread but the channel.
void close_thread_windows(HWND channel) {
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND hwnd, LPARAM skip) -> BOOL {
        if (hwnd != reinterpret_cast<HWND>(skip) && ::IsWindowVisible(hwnd))
          ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(channel));
}

LRESULT CALLBACK channel_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* state =
        static_cast<SingleInstance::State*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  }
  if (message == kCloseMessage) {
    close_thread_windows(hwnd);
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

// `owner` and `channel` receive the process and the window that answer for
// the folder.
Answer ask(const std::wstring& name, DWORD& owner, HWND& channel) {
  channel = ::FindWindowExW(HWND_MESSAGE, nullptr, kChannelClass, name.c_str());
  if (channel == nullptr) {
    const std::wstring closing = name + kClosingMark;
    return ::FindWindowExW(HWND_MESSAGE, nullptr, kChannelClass, closing.c_str()) != nullptr ? Answer::closing
                                                                                             : Answer::absent;
  }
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

// The copy behind `channel` (process `pid`), held open while it is seen to
// answer for the folder: whatever becomes of it, what is done through the
// handle reaches it or nothing, never a process that got its id later. Null
// when it is not a process of this user.
HANDLE hold_owner(HWND channel, DWORD pid) {
  if (pid == 0 || pid == ::GetCurrentProcessId()) return nullptr;
  HANDLE process =
      ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return nullptr;
  // Its channel still there and still its own, now that the process is held:
  // the id may have gone to another process before it was.
  DWORD now = 0;
  const std::vector<unsigned char> user = token_user(::GetCurrentProcess());
  const bool held = ::IsWindow(channel) && ::GetWindowThreadProcessId(channel, &now) != 0 && now == pid &&
                    ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT && !user.empty() &&
                    token_user(process) == user;
  if (held) return process;
  ::CloseHandle(process);
  return nullptr;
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
    state->name = name;
    state->mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
    if (state->mutex == nullptr) {
      role_ = Role::owner;  // no claim to be had: on its own
      return;
    }
    const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(wait.count());
    ULONGLONG absent_since = 0;  // 0: the channel was there at the last look
    // The first look does not wait; later ones wait a little for the owner to end.
    for (DWORD pause = 0;; pause = kRetryPauseMs) {
      const DWORD claimed = ::WaitForSingleObject(state->mutex, pause);
      DWORD owner = 0;
      HWND channel = nullptr;
      if (claimed == WAIT_OBJECT_0 || claimed == WAIT_ABANDONED) {
        // A copy that started while something else held the mutex runs
        // without it, on its channel alone: that one is the owner still.
        if (ask(name, owner, channel) == Answer::taken) {
          ::ReleaseMutex(state->mutex);
          role_ = Role::forwarded;
          return;
        }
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
      const Answer answer = ask(name, owner, channel);
      if (answer == Answer::taken) {
        role_ = Role::forwarded;
        return;
      }
      if (answer == Answer::silent) {
        role_ = Role::unresponsive;
        state->other = hold_owner(channel, owner);
        state_ = state;
        return;
      }
      // A copy of the game opens its channel as soon as it holds the mutex,
      // and keeps it (or its closing name) until it has let go: a mutex held
      // this long with no channel at all is held by something else. The
      // channel is opened without it, and later starts find this copy there.
      const ULONGLONG now = ::GetTickCount64();
      if (answer != Answer::absent) {
        absent_since = 0;
      } else if (absent_since == 0) {
        absent_since = now;
      } else if (now >= absent_since + static_cast<ULONGLONG>(kAnswerWait.count()) &&
                 open_channel(*state, name)) {
        role_ = Role::owner;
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
  // The channel goes first, then the mutex: a start in between finds neither
  // and claims the folder at its next look.
  if (state_->channel != nullptr) {
    ::DestroyWindow(state_->channel);
    state_->channel = nullptr;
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
    if (state_->closing) return;
    state_->closing = true;
  }
  // The thread takes no more messages once it closes: later starts must not
  // ask it, but find it closing by the channel's name, and wait.
  if (state_->channel != nullptr) {
    wchar_t name[128] = L"";
    ::GetWindowTextW(state_->channel, name, 128 - static_cast<int>(std::size(kClosingMark)));
    ::SetWindowTextW(state_->channel, (std::wstring(name) + kClosingMark).c_str());
  }
}

bool SingleInstance::end_other() {
  if (role_ != Role::unresponsive || !state_) return false;
  // Let go since the copy was seen (it ended while the player was asked):
  // nothing is ended. The mutex so had is let go again at once, for the new
  // claim.
  const DWORD claimed = ::WaitForSingleObject(state_->mutex, 0);
  if (claimed == WAIT_OBJECT_0 || claimed == WAIT_ABANDONED) {
    ::ReleaseMutex(state_->mutex);
    return true;
  }
  const HANDLE other = state_->other;
  if (other == nullptr) return false;
  if (::WaitForSingleObject(other, 0) == WAIT_OBJECT_0) return true;  // ended meanwhile
  // Asked first through its channel, as the player's close asks, so that a
  // copy that was only slow writes its last saves; then forced. Only the
  // channel of the very process held is asked.
  DWORD owner = 0;
  const HWND channel = ::FindWindowExW(HWND_MESSAGE, nullptr, kChannelClass, state_->name.c_str());
  if (channel != nullptr && ::GetWindowThreadProcessId(channel, &owner) != 0 &&
      owner == ::GetProcessId(other))
    ::PostMessageW(channel, kCloseMessage, 0, 0);
  if (::WaitForSingleObject(other, kAskedWaitMs) == WAIT_OBJECT_0) return true;
  ::TerminateProcess(other, 1);
  return ::WaitForSingleObject(other, kEndWaitMs) == WAIT_OBJECT_0;
}

}  // namespace vtl
