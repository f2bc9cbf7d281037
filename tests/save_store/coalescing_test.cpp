// Saves handed over while another is written go to the disk in one write:
// the save file holds byte for byte what writing them one after another
// leaves, the backups turn once, and each save gets its own answer.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fault_fs.h"
#include "save_store/files.h"
#include "save_store/operations.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

using namespace std::chrono_literals;

struct Step {
  SaveOp op;
  const char* arg;
};

// The answers of saves handed over, as they come.
class Answers {
 public:
  explicit Answers(std::size_t count) : given_(count) {}
  std::function<void(bool)> slot(std::size_t i) {
    return [this, i](bool ok) {
      {
        const std::lock_guard lock(mutex_);
        given_[i] = ok;
      }
      changed_.notify_all();
    };
  }
  // The answers, once all have come; a bound against a save that never answers.
  std::vector<std::optional<bool>> all() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [this] {
      for (const auto& a : given_) {
        if (!a) return false;
      }
      return true;
    });
    return given_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<bool>> given_;
};

class Coalescing : public StoreTest {
 protected:
  void start_from(const char* old, const char* backup) {
    fs::remove_all(save_folder());
    fs::create_directories(save_folder());
    if (old) write_bytes(SAVE_PATH(), old);
    if (backup) write_bytes(_backup_path(1), backup);
  }
};

TEST_F(Coalescing, QueuedSavesWriteWhatWritingThemOneByOneWrites) {
  using enum SaveOp;
  struct Case {
    const char* name;
    const char* old;     // the save file; nullptr: none
    const char* backup;  // backup 1; nullptr: none
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"save_game_data: counters down and up, null and missing gameData keys",
       R"({"max": 5, "vesk": 2, "gameData": {"vtl_prog_v2": "5", "a": 1, "b": [2]}, "top": 1})",
       nullptr,
       {{save_game_data, R"({"max": 3, "gameData": {"b": 2}})"},
        {save_game_data, R"({"max": 7, "vesk": 1, "gameData": {"a": null, "c": "x"}})"},
        {save_game_data, R"({"gameData": {"c": "null", "vtl_vesk_v1": "9"}})"},
        {save_game_data, R"({"max": "8", "gameData": null})"}}},
      {"save and save_game_data in turn: keys taken over, then dropped",
       R"({"max": 2, "keep": {"x": [1, 2]}, "gameData": {"g": 1}})",
       nullptr,
       {{save, R"({"a": 1})"},
        {save_game_data, R"({"max": 4, "gameData": {"h": 2}})"},
        {save, R"({"b": 2, "gameData": {"g": null}})"},
        {save, R"({"vesk": 3})"},
        {save_game_data, R"({"gameData": {"g": "null", "h": null}})"}}},
      {"no save file",
       nullptr,
       nullptr,
       {{save_game_data, R"({"gameData": {"a": "1"}})"},
        {save, R"({"max": 1})"},
        {save_game_data, R"({"vesk": 4, "gameData": {"b": "2"}})"}}},
      {"a damaged save file and a backup",
       "{\"max\": 9",
       R"({"max": 6, "gameData": {"old": true}})",
       {{save, R"({"a": 1})"}, {save_game_data, R"({"max": 2})"}, {save, R"({"b": 2})"}}},
      {"arguments that are no record answer false alone",
       R"({"max": 1})",
       nullptr,
       {{save, R"({"a": 1})"}, {save, "5"}, {save_game_data, R"({"max": 3})"}, {save_game_data, "[1]"}}},
      {"values that must read back as written",
       R"({"max": 1})",
       nullptr,
       {{save_game_data, R"({"n": 0.1, "z": -0.0, "e": 1e300, "big": 123456789012345678901234567890})"},
        {save, R"({"s": "caf\u00e9 \ud800 \u0000 \"q\"", "d": {"k": 1, "k": 2}})"},
        {save_game_data, R"({"gameData": {"x": 1.5e-7}, "n": 0.1})"},
        {save, R"([["p", 1], ["q", {"r": null}], ["p", 2]])"},
        {save, R"({"max": 2.5, "vesk": "7"})"}}},
      {"a big record among small ones",
       R"({"max": 1})",
       nullptr,
       {{save_game_data, R"({"max": 2})"},
        {save, nullptr},  // the big one, made below
        {save_game_data, R"({"max": 3, "gameData": {"after": 1}})"}}},
  };
  // Over a megabyte, so that its text is put together on two threads.
  std::string big = R"({"list": [)";
  for (int i = 0; i < 40000; ++i) big += (i ? ", " : "") + std::string(R"({"i": )") + std::to_string(i) + "}";
  big += "]}";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto arg = [&](const Step& s) { return J(s.arg ? s.arg : big.c_str()); };

    // One after another.
    start_from(c.old, c.backup);
    std::vector<bool> one_by_one;
    std::optional<std::string> after_first;
    for (const Step& s : c.steps) {
      one_by_one.push_back(s.op == SaveOp::save ? store().save(arg(s)) : store().save_game_data(arg(s)));
      if (!after_first) after_first = save_text();
    }
    const auto expected = save_text();

    // The first held inside its write, the others queued behind it.
    start_from(c.old, c.backup);
    const auto before = save_text();
    const auto backup_before = backup_text(1);
    FaultFs held;
    held.hold_syncs();
    Store queue(held);
    Answers answers(c.steps.size());
    queue.submit_save(c.steps[0].op, arg(c.steps[0]), answers.slot(0));
    ASSERT_TRUE(held.wait_for_syncs(1)) << "the first save never reached its write";
    for (std::size_t i = 1; i < c.steps.size(); ++i)
      queue.submit_save(c.steps[i].op, arg(c.steps[i]), answers.slot(i));
    held.release_syncs();
    const auto given = answers.all();

    EXPECT_EQ(save_text(), expected);
    for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(given[i], one_by_one[i]) << "save " << i;
    // The queued saves turned the backups once: backup 1 is what the first
    // save wrote, backup 2 what was there before it.
    if (c.old && json::parse(*before) && json::parse(*before)->root().is_object()) {
      EXPECT_EQ(backup_text(1), after_first);
      EXPECT_EQ(backup_text(2), before);
    } else if (!c.old) {
      EXPECT_EQ(backup_text(1), after_first);
      EXPECT_EQ(backup_text(2), std::nullopt);
    } else {  // the damaged file went aside; the backups turn from the second write on
      EXPECT_EQ(backup_text(1), after_first);
      EXPECT_EQ(backup_text(2), backup_before);
    }
    EXPECT_FALSE(fs::exists(tmp_path()));
    EXPECT_EQ(held.open_files(), 0);
  }
}

}  // namespace
}  // namespace vtl::store::testing
