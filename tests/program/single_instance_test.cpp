// One running copy per save folder: the claim on the profile folder and the
// later start's request, with two claims in one process (the lock is taken
// per open file, so the second claim meets the first as another copy would).

#include "program/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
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

// A copy of the game in a process of its own that holds `profile`: one that
// never answers a later start (`silent`), or one that says yes. Null when it
// did not get going.
std::unique_ptr<test::Child> hold(const fs::path& profile, const fs::path& output, bool silent) {
  std::vector<std::string> argv = {VTL_INSTANCE_HOLDER_PATH, profile.string()};
  if (silent) argv.push_back("silent");
  auto child = std::make_unique<test::Child>(argv, std::vector<std::string>{}, "/", output);
  for (int i = 0; i < 200 && child->running(); ++i) {
    if (test::read_file(output).find("ready") != std::string::npos) return child;
    std::this_thread::sleep_for(25ms);
  }
  return nullptr;
}

// Starts `argv` as process `pid`, which must be free, with the kernel's last
// process number set just below it; null where that cannot be done (not root,
// or other programs keep taking the number first).
std::unique_ptr<test::Child> start_with_id(pid_t pid, const std::vector<std::string>& argv) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!(last << pid - 1 << std::flush)) return nullptr;
    }
    auto child = std::make_unique<test::Child>(argv, std::vector<std::string>{}, "/");
    if (child->pid() == pid) return child;
  }
  return nullptr;
}

TEST(SingleInstance, TheCopySeenIsEndedThroughItsHandle) {
  test::TempDir dir;
  const fs::path profile = dir.path() / "webview_profile";
  const auto seen = hold(profile, dir.path() / "seen.log", true);
  ASSERT_TRUE(seen) << test::read_file(dir.path() / "seen.log");
  SingleInstance later(profile, 300ms);
  ASSERT_EQ(later.role(), Role::unresponsive);
  EXPECT_TRUE(later.end_other());
  EXPECT_FALSE(seen->wait(10s).timed_out);
  EXPECT_EQ(SingleInstance(profile, 300ms).role(), Role::owner);
}

// The copy seen when the player was asked ends before the player answers, and
// its process id goes to an unrelated program: that program gets nothing,
// and neither does a copy that owns the folder by then.
TEST(SingleInstance, AProcessThatTookTheIdOfTheCopySeenIsNeverSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a process a chosen id (ns_last_pid) needs root";
  struct Case {
    const char* name;
    bool next_copy;  // another copy owns the folder when the player answers
  };
  const Case cases[] = {{"the folder let go", false}, {"another copy owns the folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path profile = dir.path() / "webview_profile";
    auto seen = hold(profile, dir.path() / "seen.log", true);
    ASSERT_TRUE(seen) << test::read_file(dir.path() / "seen.log");
    SingleInstance later(profile, 300ms);
    ASSERT_EQ(later.role(), Role::unresponsive);
    const pid_t id = seen->pid();
    seen->kill();
    seen.reset();
    const auto stranger = start_with_id(id, {"/bin/sleep", "60"});
    if (!stranger) GTEST_SKIP() << "process " << id << " could not be given to another program";
    std::unique_ptr<test::Child> next;
    if (c.next_copy) {
      next = hold(profile, dir.path() / "next.log", false);
      ASSERT_TRUE(next) << test::read_file(dir.path() / "next.log");
    }
    EXPECT_TRUE(later.end_other());
    std::this_thread::sleep_for(200ms);  // a signal, had one gone, has done its work
    EXPECT_TRUE(stranger->running()) << "the program with the id of the copy seen was signalled";
    if (next) {
      EXPECT_TRUE(next->running()) << "a copy that was not seen was signalled";
    }
  }
}

// flock instance.lock sleep: a lock held by something that is not the game,
// which has no channel to answer on. The start does not wait for it (its
// wait here would end as a guest), and the guard holds for the next start.
TEST(SingleInstance, ALockHeldBySomethingElseDoesNotKeepTheGameFromItsGuard) {
  test::TempDir dir;
  const fs::path profile = dir.path() / "webview_profile";
  fs::create_directories(profile);
  const fs::path lock = profile / "instance.lock";
  test::Child squatter({"/usr/bin/flock", lock.string(), "/bin/sleep", "60"}, {}, "/");
  const auto held = [&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return taken;
  };
  for (int i = 0; i < 200 && !held(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(held()) << "flock did not take the lock";

  const SingleInstance start(profile, 60s);
  EXPECT_EQ(start.role(), Role::owner);
  EXPECT_TRUE(squatter.running()) << "the lock's holder was ended";
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(profile)) {
    if (entry.path().filename().string().starts_with("instance.lock.aside.")) ++aside;
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(SingleInstance(profile, 300ms).role(), Role::forwarded);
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
