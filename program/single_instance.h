#pragma once
// One running copy of the game per save folder. The first copy to start owns
// the folder's profile (the engine's storage and the remembered port) until
// it ends; a later start hands its turn to that copy, which brings its window
// to the front, and ends.
//
// The claim is a lock that the system lets go with the process (POSIX: flock
// on a file in the profile folder, where anything else of that name, a
// folder or a pipe, is moved aside first; Windows: a named mutex whose name
// comes from the folder). The owner answers later starts on a channel of its own
// (POSIX: a Unix socket in the profile folder; Windows: a message-only window
// named after the folder), which it opens as soon as it holds the lock: a
// lock held for kAnswerWait with no channel at all is held by something that
// is not the game, and does not keep the game from starting with its guard
// (POSIX: the lock file is moved aside, the lock held by that program with
// it, and made anew; Windows: the channel is opened without the mutex). One
// backend file per platform.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vtl {

class SingleInstance {
 public:
  enum class Role {
    owner,         // this copy owns the profile folder, or the folder takes no lock at all (then every
                   // copy is on its own, as if alone)
    forwarded,     // another copy owns it and took the request to show its window: this one ends
    guest,         // another copy owns it and never let go in time (it did not answer, or was closing
                   // for longer than the wait): this copy runs, but leaves what the owner keeps (the
                   // remembered port) alone
    stopped,       // told to stop while it waited for the owner (a termination signal): this one ends
    unresponsive,  // another copy owns it but did not answer within kAnswerWait (hung, or stopped):
                   // the player is to be told, and may have it ended (end_other)
  };

  // The handler of a later start: brings the window to the front and says
  // whether it could. `activation` is the later start's token from the
  // desktop (DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN; empty when none).
  // False tells the later start that this copy is closing.
  using RaiseHandler = std::function<bool(const std::string& activation)>;

  // How long a later start waits for an owner that is closing (its window
  // gone, its last saves still being written) to end, before it runs as a
  // guest.
  static constexpr std::chrono::milliseconds kOwnerWait{40'000};
  // How long a later start waits for the owner's answer to its request (or,
  // while the owner takes no requests at all, to be heard) before it takes
  // the owner for one that does not respond.
  static constexpr std::chrono::milliseconds kAnswerWait{3'000};

  // Claims `profile_dir` (created when missing) for this process. When
  // another copy holds it, asks that one to show its window (role
  // `forwarded`), or, while that one is closing, waits for it to end (at
  // most `wait`, and only while `stop` is false) and claims again. Never
  // throws.
  explicit SingleInstance(const std::filesystem::path& profile_dir,
                          std::chrono::milliseconds wait = kOwnerWait,
                          const std::function<bool()>& stop = {});
  // Lets go of the folder: the next start owns it.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // Owner: the handler for later starts from now on; until one is set they
  // are told yes (the owner's window is about to open, at the front anyway).
  // POSIX runs it on the channel's own thread, Windows on the thread that
  // made this object while it pumps messages; either way it may block on the
  // GUI thread. Any thread.
  void on_raise(RaiseHandler handler);
  // Owner: this copy is closing; later starts wait for it to end instead of
  // asking it for its window. Call on the thread that made this object.
  void closing();

  // Role unresponsive, once the player has asked for it: ends the copy that
  // owned the folder when it was seen (asked to close first, then forced)
  // and waits until it has let the folder go, a few seconds at most. The
  // copy is held by a handle from the moment it is seen (POSIX: a pidfd;
  // Windows: a process handle), so that nothing else is ever signalled,
  // whatever process has its id by now; only a process of this user that
  // held the lock and its channel is ended, and nothing at all when the
  // folder has come free meanwhile. True when the folder is free or the copy
  // seen has ended (another may own the folder by then); the caller then
  // claims it again with a new object.
  bool end_other();

  struct State;  // the platform's, shared with its channel

 private:
  Role role_ = Role::guest;
  std::shared_ptr<State> state_;
};

// The desktop's activation token of this start (DESKTOP_STARTUP_ID or
// XDG_ACTIVATION_TOKEN), empty when none.
std::string activation_token();

}  // namespace vtl
