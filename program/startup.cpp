#include "program/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "base/program_file.h"
#include "content_server/page_gate.h"
#include "host/host.h"
#include "product.h"
#include "program/api.h"
#include "program/served_port.h"
#include "program/single_instance.h"
#include "save_store/fs.h"
#include "save_store/migration.h"
#include "save_store/operations.h"
#include "save_store/paths.h"
#include "save_store/record.h"
#include "session/session.h"

namespace vtl {
namespace {

using namespace std::chrono_literals;

// The host whose windows close_program() closes, once it has a window; a
// close asked for before that. Plain atomics, never destroyed: the thread
// that reads the termination signals uses them at any time.
std::atomic<Host*> closing_host{nullptr};
std::atomic<bool> close_asked{false};

std::filesystem::path& html_file_slot() {
  static NoDestructor<std::filesystem::path> slot;  // threads that outlive main may still read it
  return *slot;
}

std::int64_t startup_progress(store::Store& saves) {
  const std::optional<json::Document> record = Api(saves).load();
  try {
    return record ? store::_prog_of(record->root()) : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::filesystem::path resource_path(std::string_view name) {
  return program_file().parent_path() / name;
}

void settle_program_paths() {
  html_file_slot() = resource_path("game.html");
  store::settle_paths();
}

const std::filesystem::path& HTML_FILE() {
  return html_file_slot();
}

std::string page_address(std::uint16_t port, std::int64_t progress) {
  return "http://127.0.0.1:" + std::to_string(port) + "/game.html?max=" + std::to_string(progress);
}

void _on_closing(Host& host) {
  try {
    for (Window* window : host.windows()) {
      if (window == nullptr) continue;
      if (!host.run_script(*window, std::string(FLUSH_SCRIPT))) return;
    }
  } catch (...) {
  }
}

void close_program() {
  close_asked.store(true);
  Host* host = closing_host.load();
  if (host == nullptr) return;
  try {
    for (Window* window : host->windows()) host->close(*window);
  } catch (...) {
  }
}

void save_program_now(store::Store& saves, std::function<void()> done) {
  Host* host = closing_host.load();
  if (host == nullptr) {
    if (done) done();
    return;
  }
  std::vector<Window*> windows;
  try {
    windows = host->windows();
    for (Window* window : windows) {
      // A window already closing has its flush from the close.
      if (host->begin_flush(*window)) host->run_script(*window, std::string(FLUSH_SCRIPT));
    }
    std::thread([host, &saves, windows, done = std::move(done)] {
      using Clock = std::chrono::steady_clock;
      const auto give_up = Clock::now() + Host::kCloseBound;
      while (Clock::now() < give_up && !host->flushes_settled(windows)) std::this_thread::sleep_for(20ms);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      saves.wait_for_saves(std::max(left, kWriteBound));
      try {
        if (done) done();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

void wait_for_last_saves(Host& host, store::Store& saves) {
  using Clock = std::chrono::steady_clock;
  const auto loop_over = Clock::now();
  const auto began = host.close_began().value_or(loop_over);
  const auto give_up = std::max(began + Host::kCloseBound, loop_over + kSaveGrace);
  // Progress counts from the loop's end on at the earliest.
  const auto progress = [&] { return std::max(host.last_progress(), loop_over); };
  const auto left = [](Clock::time_point until) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), 0ms);
  };
  for (;;) {
    const auto until = std::min(progress() + kSaveGrace, give_up);
    if (Clock::now() >= until) break;
    // A short look at a time, so that each finished call moves the grace on.
    if (host.wait_for_calls(std::min(left(until), 100ms)) && saves.wait_for_saves(0ms)) return;
  }
  // A save already inside its write (a large one on a slow disk) is let
  // finish past the grace: cut short, its work would be lost for nothing.
  saves.wait_for_writes(left(std::min(progress() + kWriteBound, std::max(give_up, loop_over + kWriteBound))));
}

std::shared_ptr<void> join_desktop(Host& host, store::Store& saves) {
  struct Desktop {
    std::unique_ptr<session::IdleInhibitor> idle;  // let go of last, once the session's answer has gone
    std::unique_ptr<session::Session> session;
  };
  auto desktop = std::make_shared<Desktop>();
  desktop->idle = session::make_idle_inhibitor(std::string(product::APP_ID));
  desktop->session = session::join(
      std::string(product::APP_ID),
      {[&saves](std::function<void()> done) { save_program_now(saves, std::move(done)); }, close_program});
  // The host outlives the desktop's part: once that has gone, the window's
  // last word changes nothing. A session that is ending keeps what is held
  // until its answer has gone.
  host.on_in_front([weak = std::weak_ptr(desktop)](Window&, bool in_front, const NativeWindow& native) {
    const auto held = weak.lock();
    if (!held) return;
    if (in_front) {
      held->idle->hold({native.x11_window, native.wl_display, native.wl_surface});
    } else if (!held->session->ending()) {
      held->idle->release();
    }
  });
  return desktop;
}

ProgramEnd start(Program& program, const std::filesystem::path& html_file, const HostFactory& make_host,
                 const SessionJoin& join_session) {
  store::Store& saves = program.store();
  // 1. Content check: existence only; a place that cannot be examined is missing.
  std::error_code error;
  if (!std::filesystem::exists(html_file, error) || error) return 0;

  // One running copy per save folder: a later start has the running copy
  // bring its window to the front, and ends. The claim lasts until this
  // function returns, the last saves written.
  // A termination signal while it waits for a copy that is closing ends it.
  const auto claim = [](std::optional<SingleInstance>& instance) {
    instance.reset();
    instance.emplace(store::PROFILE_PATH(), SingleInstance::kOwnerWait, [] { return close_asked.load(); });
    return instance->role();
  };
  std::optional<SingleInstance> instance;
  std::unique_ptr<Host> made;
  if (claim(instance) == SingleInstance::Role::unresponsive) {
    // A copy that does not answer (hung, or stopped) is never a silent end:
    // the player is told, and may have it ended and this start go on.
    made = make_host();
    const std::optional<bool> end =
        made ? made->ask_to_end_unresponsive_copy(std::string(product::WINDOW_TITLE)) : std::nullopt;
    if (!end) return EXIT_FAILURE;
    if (!*end) return 0;
    if (!instance->end_other() || claim(instance) == SingleInstance::Role::unresponsive) return EXIT_FAILURE;
  }
  const SingleInstance::Role role = instance->role();
  if (role == SingleInstance::Role::forwarded || role == SingleInstance::Role::stopped) return 0;
  const bool owner = role == SingleInstance::Role::owner;

  // 2, 3. The save file brought up to date: a damaged one put right from its
  // backups, newer progress made in another save folder, legacy saves.
  (void)store::run_startup_save_steps(saves.fs());

  // 4. Start-up progress, from a throwaway bridge object.
  const std::int64_t progress = startup_progress(saves);

  // 5, 6. The content server, on a thread of its own, listening before the
  // window exists. On the port of the last run when it can be had: the page
  // keeps its origin, and with it the storage the engine keeps per origin.
  // Only the folder's owner changes the port it remembers.
  auto page_gate = std::make_shared<server::PageGate>();
  const ServedContent served = serve_content(html_file.parent_path(), store::PROFILE_PATH() / PORT_FILE_NAME,
                                             owner, page_gate, "?max=" + std::to_string(progress));
  const std::uint16_t port = served.port;

  // 7, 8, 9. The page address, the bridge object and the window. `program`
  // keeps the bridge object and the host: the delayed close and the exit
  // watchdog may still use them after this function has returned.
  const std::string address = page_address(port, progress);
  Api& api = program.keep(std::make_unique<Api>(saves));
  if (!made) made = make_host();
  if (!made) return EXIT_FAILURE;
  Host& host = program.keep(std::move(made));
  WindowOptions options;
  options.title = std::string(product::WINDOW_TITLE);
  options.url = address;
  options.width = 980;
  options.height = 780;
  options.resizable = true;
  options.fullscreen = true;
  options.bridge = &api;
  options.page_gate = std::move(page_gate);
  options.isolated = served.isolated;
  if (host.create_window(std::move(options)) == nullptr) return EXIT_FAILURE;

  // 10. Binding: the first open window.
  for (Window* window : host.windows()) {
    if (window == nullptr) continue;
    api.bind_window(window);
    try {
      host.on_closing(*window, [&host] { _on_closing(host); });
    } catch (...) {
    }
    break;
  }
  closing_host.store(&host);
  // Only while this function runs: the host goes with `program`, which may go
  // once it has returned (a test's does).
  struct Forget {
    ~Forget() { closing_host.store(nullptr); }
  } forget_host;
  if (close_asked.load()) close_program();  // a termination signal came first

  // Later starts from now on: the window comes to the front.
  instance->on_raise([&host](const std::string& activation) {
    for (Window* window : host.windows()) {
      if (window != nullptr) return host.present(*window, activation);
    }
    return false;
  });

  // The desktop session: its end, shutdown and sleep wait for the saves. Let
  // go of when this function returns, the last saves written.
  std::shared_ptr<void> session;
  try {
    if (join_session) session = join_session(host, saves);
  } catch (...) {
  }

  // The display gone under the loop (the session's X server ended): the
  // saves already handed over are written, and the process ends.
  host.on_display_lost([&host, &saves, &instance] {
    instance->closing();
    wait_for_last_saves(host, saves);
    std::fflush(nullptr);
    std::_Exit(0);
  });

  // 11. Profile folder, the player's alone (0700, also when an earlier
  // version made it); a failure is dropped.
  (void)saves.fs().create_dirs(store::PROFILE_PATH());

  // 12. The GUI loop, until the window has closed. A loop that ended as
  // failed (the engine could not start, or was lost) still lets the saves the
  // page handed over finish below.
  const Host::LoopEnd loop = host.run(store::PROFILE_PATH(), false);
  // Closing: a later start waits for this copy to end.
  instance->closing();

  // Let the last bridge calls and saves finish, so the page's final save is
  // not lost; the window is gone meanwhile.
  wait_for_last_saves(host, saves);

  // 13. The server thread and any other background thread end with the process.
  if (loop == Host::LoopEnd::start_again) return {0, true};
  return loop == Host::LoopEnd::closed ? 0 : EXIT_FAILURE;
}

ProgramEnd run_program(Program& program, const HostFactory& make_host, const SessionJoin& join_session) {
  try {
    settle_program_paths();
    return start(program, HTML_FILE(), make_host, join_session);
  } catch (...) {
    return EXIT_FAILURE;
  }
}

}  // namespace vtl
