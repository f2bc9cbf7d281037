// One running copy per save folder: the claim on the profile folder and the
// later start's request, with two claims in one process (the lock is taken
// per open file, so the second claim meets the first as another copy would).

#include "program/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace vtl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Role = SingleInstance::Role;

// The owner's side of a table case.
enum class Owner {
  none,      // no other copy
  starting,  // owns the folder, no handler yet
  shows,     // its handler shows the window
  refuses,   // its handler cannot (the window is closing)
  closing,   // closing() was called
};

TEST(SingleInstance, ALaterStartEndsOnlyWhenTheOwnerTookItsRequest) {
  struct Case {
    const char* name;
    Owner owner;
    bool long_path;  // longer than a socket address can hold
    Role role;       // of the later start, which waits 300 ms at most
    bool asked;      // the owner's handler ran
  };
  const Case cases[] = {
      {"alone", Owner::none, false, Role::owner, false},
      {"alone, deep in folders", Owner::none, true, Role::owner, false},
      {"the owner shows its window", Owner::shows, false, Role::forwarded, true},
      {"the owner shows it, deep in folders", Owner::shows, true, Role::forwarded, true},
      {"the owner is still starting", Owner::starting, false, Role::forwarded, false},
      {"the owner's window is closing", Owner::refuses, false, Role::guest, true},
      {"the owner is closing", Owner::closing, false, Role::guest, false},
  };
  setenv("DESKTOP_STARTUP_ID", "launcher-1_TIME42", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path profile = dir.path() / "Vantorel" / "webview_profile";
    if (c.long_path) profile = dir.path() / std::string(120, 'd') / "webview_profile";
    std::optional<SingleInstance> owner;
    std::mutex mutex;
    std::vector<std::string> asked;
    if (c.owner != Owner::none) {
      owner.emplace(profile);
      ASSERT_EQ(owner->role(), Role::owner);
      if (c.owner == Owner::shows || c.owner == Owner::refuses) {
        owner->on_raise([&, shows = c.owner == Owner::shows](const std::string& activation) {
          const std::lock_guard lock(mutex);
          asked.push_back(activation);
          return shows;
        });
      }
      if (c.owner == Owner::closing) owner->closing();
    }
    const SingleInstance later(profile, 300ms);
    EXPECT_EQ(later.role(), c.role);
    const std::lock_guard lock(mutex);
    if (c.asked) {
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.front(), "launcher-1_TIME42");
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
  unsetenv("DESKTOP_STARTUP_ID");
}

TEST(SingleInstance, ALaterStartWaitsForAClosingOwnerAndThenOwnsTheFolder) {
  test::TempDir dir;
  const fs::path profile = dir.path() / "webview_profile";
  auto owner = std::make_unique<SingleInstance>(profile);
  ASSERT_EQ(owner->role(), Role::owner);
  owner->closing();
  std::thread ends([&] {
    std::this_thread::sleep_for(500ms);
    owner.reset();
  });
  SingleInstance later(profile);  // the whole wait: long past the owner's end
  ends.join();
  EXPECT_EQ(later.role(), Role::owner);

  // Its own channel answers the next start, in place of the one that went.
  std::atomic<int> asked = 0;
  later.on_raise([&](const std::string&) { return ++asked, true; });
  EXPECT_EQ(SingleInstance(profile, 300ms).role(), Role::forwarded);
  EXPECT_EQ(asked, 1);
}

// An owner that takes the request and never answers (hung, or stopped) is
// not taken for one that showed its window.
TEST(SingleInstance, AnOwnerThatDoesNotAnswerIsUnresponsive) {
  test::TempDir dir;
  const fs::path profile = dir.path() / "webview_profile";
  SingleInstance owner(profile);
  ASSERT_EQ(owner.role(), Role::owner);
  auto release = std::make_shared<std::promise<void>>();
  owner.on_raise([answer = release->get_future().share()](const std::string&) {
    answer.wait();
    return true;
  });
  SingleInstance later(profile, 300ms);
  release->set_value();
  EXPECT_EQ(later.role(), Role::unresponsive);
  EXPECT_FALSE(later.end_other());  // the owner here is this very process
  EXPECT_EQ(owner.role(), Role::owner);
}

// A termination signal (log-out) while a start waits for a closing owner.
TEST(SingleInstance, ALaterStartToldToStopWhileItWaitsEnds) {
  test::TempDir dir;
  const fs::path profile = dir.path() / "webview_profile";
  SingleInstance owner(profile);
  ASSERT_EQ(owner.role(), Role::owner);
  owner.closing();
  std::atomic<bool> stop = false;
  std::thread signal([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  const SingleInstance later(profile, 60s, [&] { return stop.load(); });
  signal.join();
  EXPECT_EQ(later.role(), Role::stopped);
}

TEST(SingleInstance, EachSaveFolderHasAnOwnerOfItsOwn) {
  test::TempDir dir;
  const SingleInstance first(dir.path() / "a" / "webview_profile");
  const SingleInstance second(dir.path() / "b" / "webview_profile", 300ms);
  EXPECT_EQ(first.role(), Role::owner);
  EXPECT_EQ(second.role(), Role::owner);
}

}  // namespace
}  // namespace vtl
