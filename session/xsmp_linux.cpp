// The XSMP client (xsmp_linux.h).

#include "session/xsmp_linux.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "base/guarded.h"
#include "base/program_file.h"

namespace vtl::session {

struct XsmpClient::State {
  Game game;
  SmcConn connection = nullptr;
  std::string client_id;
  guint watch = 0;      // the ICE connection's source on the GUI thread's loop
  int saves_due = 0;    // SaveYourself requests not answered yet
  bool closed = false;  // the client has left, or the manager has gone
};

namespace {

using Ref = std::shared_ptr<XsmpClient::State>;

// libICE's and libSM's own handlers end the process on an error of the
// connection: the manager gone is no reason for the game to go.
void quiet_ice_io_error(IceConn) {}
void quiet_ice_error(IceConn, Bool, int, unsigned long, int, int, IcePointer) {}
void quiet_sm_error(SmcConn, Bool, int, unsigned long, int, int, SmPointer) {}

void leave(XsmpClient::State& s) {
  if (s.closed) return;
  s.closed = true;
  if (s.watch != 0) g_source_remove(s.watch);
  s.watch = 0;
  if (s.connection != nullptr) SmcCloseConnection(s.connection, 0, nullptr);
  s.connection = nullptr;
}

// Runs `fn` on the GUI thread's loop, if the client is still there then.
void on_gui(const Ref& state, std::function<void(XsmpClient::State&)> fn) {
  struct Job {
    Ref state;
    std::function<void(XsmpClient::State&)> fn;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        guarded([job] {
          if (!job->state->closed) job->fn(*job->state);
        });
        return G_SOURCE_REMOVE;
      },
      new Job{state, std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

// The manager asks the client to save its state, before a log-out (shutdown
// true) or for a checkpoint of the session: the game's own saves are what it
// has, written through the close's path; the game goes on.
void on_save_yourself(SmcConn, SmPointer data, int, Bool, int, Bool) {
  const Ref state = *static_cast<Ref*>(data);
  guarded([&] {
    ++state->saves_due;
    const auto answer = [](XsmpClient::State& s) {
      if (s.saves_due == 0) return;
      --s.saves_due;
      if (s.connection != nullptr) SmcSaveYourselfDone(s.connection, True);
    };
    if (!state->game.save_now) {
      answer(*state);
      return;
    }
    state->game.save_now([state, answer] { on_gui(state, answer); });
  });
}

void on_die(SmcConn, SmPointer data) {
  const Ref state = *static_cast<Ref*>(data);
  guarded([&] {
    if (state->game.close) state->game.close();
  });
}

void on_save_complete(SmcConn, SmPointer) {}
// The log-out was called off: the game goes on as it was; a save under way
// is still answered when it is done.
void on_shutdown_cancelled(SmcConn, SmPointer) {}

gboolean on_ice_message(gint, GIOCondition, gpointer data) {
  const Ref state = *static_cast<Ref*>(data);
  return guarded(G_SOURCE_REMOVE, [&]() -> gboolean {
    if (state->closed || state->connection == nullptr) return G_SOURCE_REMOVE;
    IceConn ice = SmcGetIceConnection(state->connection);
    if (IceProcessMessages(ice, nullptr, nullptr) != IceProcessMessagesIOError) return G_SOURCE_CONTINUE;
    // The manager has gone: nothing more is said to it.
    state->watch = 0;
    IceSetShutdownNegotiation(ice, False);
    leave(*state);
    return G_SOURCE_REMOVE;
  });
}

// One property of the client, of one or more values.
void set_property(SmcConn connection, const char* name, const char* type,
                  const std::vector<std::string>& values) {
  std::vector<SmPropValue> parts;
  for (const std::string& v : values)
    parts.push_back(SmPropValue{static_cast<int>(v.size()), const_cast<char*>(v.data())});
  SmProp property{const_cast<char*>(name), const_cast<char*>(type), static_cast<int>(parts.size()),
                  parts.data()};
  SmProp* list[] = {&property};
  SmcSetProperties(connection, 1, list);
}

void describe(SmcConn connection) {
  const std::string program = program_file().string();
  const passwd* user = getpwuid(getuid());
  const std::string user_name = user != nullptr ? user->pw_name : std::to_string(getuid());
  set_property(connection, SmProgram, SmARRAY8, {program});
  set_property(connection, SmRestartCommand, SmLISTofARRAY8, {program});
  set_property(connection, SmCloneCommand, SmLISTofARRAY8, {program});
  set_property(connection, SmUserID, SmARRAY8, {user_name});
  set_property(connection, SmProcessID, SmARRAY8, {std::to_string(getpid())});
  // Never started again by the manager: the player starts the game.
  set_property(connection, SmRestartStyleHint, SmCARD8, {std::string(1, static_cast<char>(SmRestartNever))});
}

}  // namespace

XsmpClient::XsmpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<XsmpClient> XsmpClient::connect(const Game& game) {
  const char* manager = std::getenv("SESSION_MANAGER");
  if (manager == nullptr || *manager == '\0') return nullptr;
  IceSetIOErrorHandler(quiet_ice_io_error);
  IceSetErrorHandler(quiet_ice_error);
  SmcSetErrorHandler(quiet_sm_error);

  auto state = std::make_shared<State>();
  state->game = game;
  // Held by the callbacks for as long as the connection lives.
  auto* held = new Ref(state);
  SmcCallbacks callbacks{};
  callbacks.save_yourself = {on_save_yourself, held};
  callbacks.die = {on_die, held};
  callbacks.save_complete = {on_save_complete, held};
  callbacks.shutdown_cancelled = {on_shutdown_cancelled, held};
  char error[256] = "";
  char* id = nullptr;
  SmcConn connection = SmcOpenConnection(
      nullptr, nullptr, SmProtoMajor, SmProtoMinor,
      SmcSaveYourselfProcMask | SmcDieProcMask | SmcSaveCompleteProcMask | SmcShutdownCancelledProcMask,
      &callbacks, nullptr, &id, sizeof error, error);
  if (connection == nullptr) {
    delete held;
    return nullptr;
  }
  state->connection = connection;
  if (id != nullptr) {
    state->client_id = id;
    std::free(id);
  }
  describe(connection);

  const int fd = IceConnectionNumber(SmcGetIceConnection(connection));
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // no program the game starts holds the session's line
  state->watch =
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                         on_ice_message, held, [](gpointer data) { delete static_cast<Ref*>(data); });

  // The window manager and the session manager tie the game's windows to
  // the client by the leader window's SM_CLIENT_ID (what GDK's displays,
  // opened after this, carry). Only where GDK has no display yet, or an X
  // one: the call is X11's.
  GdkDisplay* display = gdk_display_get_default();
  if (!state->client_id.empty() && (display == nullptr || GDK_IS_X11_DISPLAY(display))) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_x11_set_sm_client_id(state->client_id.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return std::unique_ptr<XsmpClient>(new XsmpClient(std::move(state)));
}

XsmpClient::~XsmpClient() {
  leave(*state_);
}

const std::string& XsmpClient::client_id() const {
  return state_->client_id;
}

}  // namespace vtl::session
