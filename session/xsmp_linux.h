#pragma once
// The game as a client of an X session manager that speaks XSMP, the X
// Session Management Protocol (Xfce's xfce4-session, KDE Plasma's ksmserver,
// LXQt's, xsm, ...), where the session manager is named in SESSION_MANAGER.
// libSM and libICE, on the GUI thread's loop.

#include <memory>
#include <string>

#include "session/session.h"

namespace vtl::session {

class XsmpClient {
 public:
  // Registers with the manager of SESSION_MANAGER, as a client that is never
  // started again in a later session (a game is not brought back at the
  // next log-in) and whose command is the program's own file. Every
  // SaveYourself (whatever its kind) has `game` save now, and is answered
  // once the saves are written, the game going on; a ShutdownCancelled
  // changes nothing; Die closes the game as the player's close does. Call on
  // the GUI thread; nullptr when there is no such manager or it cannot be
  // reached. The GDK displays opened from then on name the client (the
  // SM_CLIENT_ID of their leader window).
  static std::unique_ptr<XsmpClient> connect(const Game& game);

  // Leaves the session (the manager hears it at once). GUI thread.
  ~XsmpClient();
  XsmpClient(const XsmpClient&) = delete;
  XsmpClient& operator=(const XsmpClient&) = delete;

  const std::string& client_id() const;

  // What the client shares with libSM's callbacks (xsmp_linux.cpp).
  struct State;

 private:
  explicit XsmpClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vtl::session
