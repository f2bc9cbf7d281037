#pragma once
// Program load, the start-up sequence and the closing hook.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/bridge_script.h"
#include "save_store/operations.h"

namespace vtl {

class Host;

// What a run of the game shares with threads that may outlive start(): the
// save store, and the bridge object and the host that start() makes. The
// delayed close and the exit watchdog, bridge calls on detached threads, the
// desktop session's and the termination signals' threads use them until the
// process ends, so the object must never go while the process runs on: the
// program's entry point keeps it in its own frame, which it never leaves (it
// ends the process with std::_Exit or ExitProcess, the object still
// standing). A test keeps it beyond the run it gave it to.
class Program {
 public:
  Program() = default;  // the save store on the platform's file layer
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  store::Store& store() { return store_; }

  // Keeps `part` for as long as the object lives, and gives it back. Any
  // thread.
  template <class T>
  T& keep(std::unique_ptr<T> part) {
    T& kept = *part;
    const std::lock_guard lock(mutex_);
    parts_.push_back(std::shared_ptr<T>(std::move(part)));
    return kept;
  }

 private:
  store::Store store_;  // the first made, the last to go: what is kept uses it
  std::mutex mutex_;
  std::vector<std::shared_ptr<void>> parts_;
};

// The resource base directory joined with `name`: the folder of the program file.
std::filesystem::path resource_path(std::string_view name);

// Program load: settles HTML_FILE, then the save paths (which runs the
// save-folder probe, even when the content file turns out to be missing).
// Called once, first thing in main, before any other thread exists.
void settle_program_paths();

// The content file; the content server serves its folder.
const std::filesystem::path& HTML_FILE();

// http://127.0.0.1:<port>/game.html?max=<progress>
std::string page_address(std::uint16_t port, std::int64_t progress);

// Runs in the page each time the window is about to close (the host's
// flush script, host/bridge_script.h).
inline constexpr std::string_view FLUSH_SCRIPT = kFlushScript;

// The closing hook: runs the flush script in every open window of `host`, in
// order; the first failure ends the walk silently. Never vetoes the close.
void _on_closing(Host& host);

// Closes the game as the player's close does (the flush, then the last
// saves, then the end). Any thread, never waits; for the end of the session
// and the termination signals. A request before the window exists closes it
// as soon as it does.
void close_program();

// Saves now as the close does, but the game goes on (the session's end may
// still be called off, the machine may wake again): the flush in every open
// window, then every save that the pages handed over to `saves` written.
// `done` runs once they are, or once the close's bounds have passed, on a
// thread of its own (at once, on the calling thread, when there is no window
// yet). Any thread, never waits.
void save_program_now(store::Store& saves, std::function<void()> done);

// After the GUI loop: waits until the bridge calls and the saves that the
// page handed over to `saves` are done, while they make progress: each
// finished call or message from the page gives the rest kSaveGrace more, up
// to the close's outer bound (Host::kCloseBound from when the close began); a
// save still inside its write then gets until kWriteBound after the last
// progress.
inline constexpr std::chrono::milliseconds kSaveGrace{3000};
inline constexpr std::chrono::milliseconds kWriteBound{5000};
void wait_for_last_saves(Host& host, store::Store& saves);

using HostFactory = std::function<std::unique_ptr<Host>()>;
// Joins the desktop session once the window of `host` exists (on the GUI
// thread, before its loop runs), its saves in `saves`; what it gives is kept
// until the last saves are written, and then let go.
using SessionJoin = std::function<std::shared_ptr<void>(Host& host, store::Store& saves)>;

// The program's part in the desktop session, a SessionJoin: the session's
// end, shutdown and sleep wait for the saves (session::join), and the
// screen stays awake while the game's window is in front (shown and not
// minimised, as `host` tells), until the window has closed.
std::shared_ptr<void> join_desktop(Host& host, store::Store& saves);

// How the program ended: its exit status, and whether it is to start again
// (the GUI loop ended as Host::LoopEnd::start_again), which main does once
// the last saves are written.
struct ProgramEnd {
  // Implicit: a bare status is an end that does not start again.
  ProgramEnd(int status, bool start_again = false) : status(status), start_again(start_again) {}
  int status;
  bool start_again;
};

// The start-up sequence, on the main thread: ends at once when nothing exists
// at `html_file`, and with status 0 when another copy runs on the same save
// folder, once that one has been asked to bring its window to the front; when
// that copy does not answer, tells the player and, if the player asks for
// it, ends that copy and goes on (else ends: status 0, or a failure status
// when the player could not be told); otherwise readies the saves, starts the content server on
// the folder of `html_file`, opens the window with the bridge object on the
// page address, and runs the GUI loop until the window has closed. The saves
// go through the store of `program`; the host comes from `make_host`, once the
// window is due; `program` keeps it and the bridge object. Returns the exit
// status: 0 for every normal end, a failure status when the window or the GUI
// loop cannot be had; and whether the loop asks for the program to start
// again. The other unguarded steps (the port, the server thread) throw.
ProgramEnd start(Program& program, const std::filesystem::path& html_file, const HostFactory& make_host,
                 const SessionJoin& join_session = {});

// The whole program: program load, then the start-up sequence in `program`
// with hosts from `make_host`. Returns how it ended; a failure of an
// unguarded step becomes a failure status, with no message of our own. Never
// throws.
ProgramEnd run_program(Program& program, const HostFactory& make_host, const SessionJoin& join_session = {});

}  // namespace vtl
