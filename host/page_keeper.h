#pragma once
// Keeping the game's page alive, decided once for every engine: the
// launcher's load of the game's address is watched until the page shows and
// made again after a growing pause when the engine drops it; a page whose
// process ends is loaded again a few times a minute; a page that stops
// answering is left to run, and only after a long while is the player asked
// whether to wait or to reload; and when nothing helps, the player is told.
//
// A plain object, one per window, on the backend's GUI thread: the backend
// feeds it the page's events as its engine reports them and carries out the
// actions it answers, in their order. Time reaches it through its clock only;
// its timers are the backend's own (GLib's, Win32's): an `arm` action asks for
// one, and the backend feeds `timer_fired` when it fires. The events are named
// for what they mean, so that each backend feeds what its engine has (the
// page shown: WebKitGTK's commit, WebView2's ContentLoading).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace vtl {

class PageKeeper {
 public:
  // Milliseconds of a clock that never goes back. Called on the GUI thread,
  // while an event is fed; never throws.
  using Clock = std::function<std::chrono::milliseconds()>;

  // A load of the game's address that the engine drops before the page
  // shows (it fails, or is cancelled without the launcher asking), or that
  // has not shown within kStartShownBound, is made again after a pause that
  // doubles each time from kStartRetryPause, kStartRetries times; then the
  // player is told.
  static constexpr int kStartRetries = 5;
  static constexpr std::chrono::milliseconds kStartRetryPause{250};
  static constexpr std::chrono::milliseconds kStartShownBound{10'000};
  // A page whose process ended (a crash, out of memory) is loaded again at
  // most this often within kCrashWindow; the next end in it is told instead.
  static constexpr int kCrashReloads = 2;
  static constexpr std::chrono::milliseconds kCrashWindow{60'000};
  // A page that does not answer (a long script, a busy computer loading a
  // big game) runs on: only once it has not answered for this long is the
  // player asked, and after Wait again after as long. The game never ends
  // for a hang, and a reload for one never counts as a crash.
  static constexpr std::chrono::milliseconds kHangAskAfter{30'000};

  // The keeper's two timers; the backend keeps one of its own for each.
  enum class Timer { start, hang };
  enum class Answer { wait, reload };  // the player's, to the question; a question closed unanswered waits
  enum class GiveUp { never_shown, keeps_crashing };

  struct Action {
    enum class Kind {
      load,            // load the game's address now (its watch is armed with it)
      arm,             // (re)arm `timer` to fire once after `after`, replacing the one pending
      disarm,          // cancel `timer`, when pending
      ask,             // ask the player the hang question (kHangQuestion); the answer comes to answered()
      close_question,  // take the hang question away: the page answered, or is gone
      reload,          // the player chose Reload: load the page anew, however the engine must
      give_up,         // tell the player `why` (a Message below), then end the window
      end_window,      // the page is gone while the window closes: it goes, nothing told
    };
    Kind kind;
    Timer timer = Timer::start;          // arm, disarm
    std::chrono::milliseconds after{0};  // arm
    GiveUp why = GiveUp::never_shown;    // give_up
    friend bool operator==(const Action&, const Action&) = default;
  };
  using Actions = std::vector<Action>;

  // What the player is told when the keeper gives up, in a box titled with
  // the game's name: the headline, then the advice.
  struct Message {
    std::string_view headline;
    std::string_view advice;
  };
  static constexpr std::string_view kSavesKeptAdvice =
      "Your progress saved so far is kept. Start the game again.";
  // The page never showed (GiveUp::never_shown, as WebKitGTK tells it).
  static constexpr Message kNeverShown{"The game's page could not be loaded: its web engine did not show it.",
                                       kSavesKeptAdvice};
  // The page's process kept ending (GiveUp::keeps_crashing). WebKitGTK says
  // that it ended (a crash, or out of memory); WebView2's box says that it
  // crashed, and says so for a page never shown too.
  static constexpr Message kKeptEnding{
      "The game's page stopped working again and again: its web engine process ended.", kSavesKeptAdvice};
  static constexpr Message kKeptCrashing{
      "The game's page stopped working again and again: its web engine process crashed.", kSavesKeptAdvice};
  // The hang question, as browsers ask it: Wait (the default) or Reload.
  // `retry_cancel` is its text for a box that has only Retry (reloads) and
  // Cancel (waits), where the engine's platform has no other.
  struct Question {
    std::string_view headline;
    std::string_view body;
    std::string_view wait;
    std::string_view reload;
    std::string_view retry_cancel;
  };
  static constexpr Question kHangQuestion{
      "The game's page is not responding",
      "It may be busy and answer soon. Wait for it, or reload the page? Your progress saved so far is kept.",
      "Wait", "Reload",
      "The game's page is not responding. It may be busy and answer soon.\n\nRetry reloads the page; Cancel "
      "waits for it. Your progress saved so far is kept."};

  explicit PageKeeper(Clock now) : now_(std::move(now)) {}

  // The events. Each answers what the backend does now; none throws but for
  // a vector that cannot grow. After a give_up or end_window, every event
  // answers nothing.

  // The backend wants the game's address loaded, watched until it shows:
  // the window's first load, or the player's Reload where the engine loads
  // the page anew in place. Answers the watch and the load.
  Actions load_asked();
  // The watched load has shown the page (its commit: WebKitGTK's
  // load-committed, WebView2's ContentLoading). Ends the watch and its count
  // of retries.
  Actions load_shown();
  // The watched load failed or was cancelled before it showed (the backend
  // tells its own load from others). The pause before it is made again.
  Actions load_failed();
  // The page's process ended (not at the launcher's asking).
  Actions process_gone();
  // The engine says once that the page has stopped answering, and again
  // when it answers (responsive): the keeper times the hang with its timer.
  Actions became_unresponsive();
  // The engine reports a page that does not answer again and again while it
  // lasts, and tells nothing when the hang ends but the page's answer to
  // something (responsive): each report asks once the hang is due, and the
  // keeper needs no timer.
  Actions unresponsive_reported();
  // The page answers again (or the process that hung has gone).
  Actions responsive();
  // The player's answer to the hang question (an answer that comes after the
  // question was taken away changes nothing).
  Actions answered(Answer answer);
  // A timer the keeper armed has fired. `loading`: whether the engine is
  // loading a page now (false where it cannot tell); at the end of a retry's
  // pause, such a load (one that took the dropped load's place) is watched
  // instead of made again.
  Actions timer_fired(Timer timer, bool loading = false);
  // The window's close has begun: from now on no page comes back and no one
  // is asked. The host tells a backend when asked (is_closing): a backend
  // feeds this, when it has become so, before each of its other events.
  Actions close_begun();

  // Whether a load of the game's address is watched (asked, not yet shown).
  bool watching_load() const { return watching_; }
  // Whether the hang question is out, not answered nor taken away.
  bool asking() const { return hang_ == Hang::asking; }
  bool closing() const { return closing_; }

 private:
  enum class StartWait { none, pause, watch };
  enum class Hang { none, waiting, asking };

  Actions retry_or_give_up();
  Actions end_hang();
  Actions give_up(GiveUp why);

  Clock now_;
  bool ended_ = false;  // given up, or the page gone while closing
  bool closing_ = false;
  // The watched load: whether it is pending, how often it was made again
  // since the page last showed, and what its timer waits for.
  bool watching_ = false;
  int retries_ = 0;
  StartWait start_wait_ = StartWait::none;
  std::deque<std::chrono::milliseconds> crash_reloads_;  // when, within the last kCrashWindow
  // The hang: none, waiting until ask_at_ (timed: on the keeper's timer), or
  // the question out.
  Hang hang_ = Hang::none;
  bool hang_timed_ = false;
  std::chrono::milliseconds ask_at_{0};
};

}  // namespace vtl
