// Kills a process that saves in a loop at random moments, hundreds of times: after
// every kill the save file reads, is exactly a record that was written, holds every
// save that answered true, and its counters never went down; every backup that
// exists is exactly an earlier record.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "crash_record.h"
#include "save_store/files.h"
#include "save_store/paths.h"
#include "save_store/record.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

using CrashTest = StoreTest;

struct Killed {
  bool was_killed = false;
  std::int64_t last_acknowledged = 0;  // the last save that answered true
};

// Starts the child, lets it run for `delay` (after its first acknowledged save,
// with `after_a_save`), kills it, and reads what it acknowledged.
Killed run_and_kill(std::chrono::microseconds delay, bool after_a_save = false) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(VTL_CRASH_CHILD, VTL_CRASH_CHILD, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The delay counts from the end of the child's start-up, which a sanitizer slows.
  std::string acknowledged;
  char buffer[4096];
  const auto started = [&] {
    const auto ready = acknowledged.find("ready\n");
    return ready != std::string::npos &&
           (!after_a_save || acknowledged.find('\n', ready + 6) != std::string::npos);
  };
  while (!started()) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    acknowledged.append(buffer, n);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) acknowledged.append(buffer, n);
  ::close(out[0]);
  Killed k;
  k.was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  const auto end = acknowledged.rfind('\n');
  if (end != std::string::npos && end > 0) {
    const auto start = acknowledged.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string last = acknowledged.substr(from, end - from);
    if (last.rfind("ready", 0) != 0) k.last_acknowledged = std::stoll(last);
  }
  return k;
}

TEST_F(CrashTest, KilledSavesNeverDamageOrLowerTheSaveFile) {
  ASSERT_FALSE(atomic_write_json(SAVE_PATH(), crash_record(0).root()));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 60000);

  constexpr int kKills = 300;
  std::int64_t before = 0;
  int saves_seen = 0;
  // The last kill waits for a save to be answered first: the child does save,
  // whatever the machine's speed made of the random delays.
  for (int i = 0; i <= kKills; ++i) {
    const Killed k = i < kKills ? run_and_kill(std::chrono::microseconds(delay_us(random)))
                                : run_and_kill(std::chrono::microseconds(0), true);
    if (i == kKills) {
      ASSERT_GT(k.last_acknowledged, before) << "the child never saved";
    }
    ASSERT_TRUE(k.was_killed) << "the child ended by itself at kill " << i;
    const auto text = save_text();
    ASSERT_TRUE(text.has_value()) << "kill " << i;
    const auto record = json::parse(*text);
    ASSERT_TRUE(record.has_value()) << "kill " << i << ": the save file does not read";
    const std::int64_t n = _num(json::member(*record, "max"));
    ASSERT_EQ(*text, json::to_text(crash_record(n))) << "kill " << i;
    ASSERT_GE(n, before) << "kill " << i;
    ASSERT_GE(n, k.last_acknowledged) << "kill " << i << ": a save that answered true is lost";
    for (int b = 1; b <= BACKUP_COUNT; ++b) {
      const auto backup = backup_text(b);
      if (!backup) continue;
      const auto kept = json::parse(*backup);
      ASSERT_TRUE(kept.has_value()) << "kill " << i << ": backup " << b << " does not read";
      const std::int64_t m = _num(json::member(*kept, "max"));
      ASSERT_EQ(*backup, json::to_text(crash_record(m))) << "kill " << i << ": backup " << b;
      ASSERT_LE(m, n) << "kill " << i << ": backup " << b;
    }
    saves_seen += n > before;
    before = n;
  }
  // How many kills landed among saves, for whoever reads the test's output.
  RecordProperty("kills_after_a_save", saves_seen);
}

}  // namespace
}  // namespace vtl::store::testing
