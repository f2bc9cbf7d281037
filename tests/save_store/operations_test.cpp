// The bridge's save operations on real files: the merge table byte for byte, the
// argument conversion, loading, failures, and many threads saving at once.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "fault_fs.h"
#include "save_store/files.h"
#include "save_store/operations.h"
#include "save_store/record.h"
#include "save_store/save_lock.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

using Load = StoreTest;

using Operation = bool (*)(Store&, const json::Document&);
// Pairs an operation with the name its failures are traced under, so one helper can run the same
// check for both.
struct NamedOperation {
  const char* name;
  Operation run;
};
// A lambda without captures converts to the plain function pointer in `run`. The document goes in
// as a const reference, so one parsed argument can serve both operations in turn.
const NamedOperation kSave{"save", [](Store& store, const json::Document& v) { return store.save(v); }};
const NamedOperation kSaveGameData{
    "save_game_data", [](Store& store, const json::Document& v) { return store.save_game_data(v); }};

// Checks a whole save at a time: start_from sets the folder to a known state, expect_written runs
// one operation there and compares the save file, backup 1, the damaged files and the temporary
// file with what the old text calls for.
class SaveTest : public StoreTest {
 protected:
  // Puts `old` (nullptr: no file) in the save file and removes backups, damaged
  // files and the temporary file.
  void start_from(const char* old) {
    // The whole folder goes, so nothing kept by an earlier case can be mistaken for the result of
    // this one. It is made again even when no file is wanted, because damaged() iterates over it
    // and a missing folder would make the iterator throw.
    fs::remove_all(save_folder());
    fs::create_directories(save_folder());
    if (old) write_bytes(SAVE_PATH(), old);
  }
  // The texts of the damaged files kept aside.
  std::vector<std::string> damaged() const {
    std::vector<std::string> texts;
    // A directory iterator gives no fixed order. That does no harm here, since expect_written
    // expects at most one damaged text.
    for (const auto& entry : fs::directory_iterator(save_folder())) {
      if (is_damaged_name(entry.path().filename().string())) texts.push_back(*read_bytes(entry.path()));
    }
    return texts;
  }
  // Runs `op`, which must answer true, and checks what it wrote and kept: a
  // former save file that holds a record becomes backup 1, one that holds none
  // is kept aside as damaged.
  void expect_written(const NamedOperation& op, const char* old, const json::Document& arg,
                      const char* expected) {
    SCOPED_TRACE(op.name);
    // Resetting here lets a caller run both operations one after the other on the same case;
    // otherwise the second would merge with what the first had written.
    start_from(old);
    EXPECT_TRUE(op.run(store(), arg));
    EXPECT_EQ(save_text(), expected);
    // What should be kept is worked out from the old text. `{"max": 9` does not parse and `[1, 2]`
    // parses to an array, so neither holds a record: both belong among the damaged files, with no
    // backup 1. Without an old file, neither a backup nor a damaged file is expected.
    const auto record = old ? json::parse(old) : std::nullopt;
    const bool held_record = record && record->root().is_object();
    // The backup must equal the old text byte for byte, so a record parsed and written out again
    // with other spacing or key order would fail.
    EXPECT_EQ(backup_text(1), held_record ? std::optional<std::string>(old) : std::nullopt);
    EXPECT_EQ(damaged(), old && !held_record ? std::vector<std::string>{old} : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp_path()));
  }
};

// Each row gives one argument and the text each operation must leave. Over an old record, `save`
// keeps the old top-level members that were not sent but takes a sent gameData as it is, apart
// from the mirrors. `save_game_data` fills gameData keys that are missing, null or "null" from the
// old record, and at the top level carries over just the counters. With no usable old record, an
// object is written as sent.
TEST_F(SaveTest, MergeTableHoldsByteForByte) {
  struct Case {
    const char* name;
    const char* old;  // the save file's text; nullptr: no file
    const char* arg;
    const char* save;
    const char* save_game_data;
  };
  // In "higher max, lower mirror" the old max and mirror are 5, and 10 and 3 are sent. `save`
  // writes max 10 and mirror "5", the higher of the two mirrors; `save_game_data` writes mirror
  // "10", because it lets the mirror follow max as well. Counters that `save` writes become whole
  // numbers ("12" and 12.7 both give 12), while `save_game_data` leaves a sent max in its own
  // form. Members sent come first and added ones follow, so the order of keys is part of the
  // expectation.
  const Case cases[] = {
      {"lower counters sent",
       R"({"max": 7, "vesk": 3, "gameData": {"vtl_prog_v2": "7", "vtl_vesk_v1": "3", "a": "120"}, "b": "x"})",
       R"({"max": 5, "gameData": {"vtl_prog_v2": "5", "a": "80"}})",
       R"({"max": 7, "gameData": {"vtl_prog_v2": "7", "a": "80", "vtl_vesk_v1": "3"}, "vesk": 3, "b": "x"})",
       R"({"max": 7, "gameData": {"vtl_prog_v2": "7", "a": "80", "vtl_vesk_v1": "3"}, "vesk": 3})"},
      {"higher mirrors sent", R"({"max": 4, "gameData": {"vtl_prog_v2": "4"}})",
       R"({"gameData": {"vtl_prog_v2": "9", "vtl_vesk_v1": "2"}})",
       R"({"gameData": {"vtl_prog_v2": "9", "vtl_vesk_v1": "2"}, "max": 9, "vesk": 2})",
       R"({"gameData": {"vtl_prog_v2": "9", "vtl_vesk_v1": "2"}, "max": 4})"},
      {"higher max, lower mirror", R"({"max": 5, "gameData": {"vtl_prog_v2": "5"}})",
       R"({"max": 10, "gameData": {"vtl_prog_v2": "3"}})",
       R"({"max": 10, "gameData": {"vtl_prog_v2": "5"}, "vesk": 0})",
       R"({"max": 10, "gameData": {"vtl_prog_v2": "10"}})"},
      {"null and \"null\" filled by save_game_data only", R"({"gameData": {"a": "1", "b": "2", "e": "3"}})",
       R"({"gameData": {"a": null, "b": "null", "d": "4"}})",
       R"({"gameData": {"a": null, "b": "null", "d": "4"}, "max": 0, "vesk": 0})",
       R"({"gameData": {"a": "1", "b": "2", "d": "4", "e": "3"}})"},
      {"gameData null", R"({"max": 3, "gameData": {"vtl_prog_v2": "3", "a": "v"}})", R"({"gameData": null})",
       R"({"gameData": {"vtl_prog_v2": "3"}, "max": 3, "vesk": 0})",
       R"({"gameData": {"vtl_prog_v2": "3", "a": "v"}, "max": 3})"},
      {"no gameData sent", R"({"max": 2, "gameData": {"vtl_prog_v2": "2", "a": "v"}})", R"({"max": 6})",
       R"({"max": 6, "gameData": {"vtl_prog_v2": "2", "a": "v"}, "vesk": 0})",
       R"({"max": 6, "gameData": {"vtl_prog_v2": "6", "a": "v"}})"},
      {"max as a string", R"({"max": 10})", R"({"max": "12"})",
       R"({"max": 12, "vesk": 0, "gameData": {"vtl_prog_v2": "10"}})",
       R"({"max": "12", "gameData": {"vtl_prog_v2": "12"}})"},
      {"max with a fraction", R"({"max": 12})", R"({"max": 12.7})",
       R"({"max": 12, "vesk": 0, "gameData": {"vtl_prog_v2": "12"}})",
       R"({"max": 12.7, "gameData": {"vtl_prog_v2": "12"}})"},
      {"top-level mirrors in the old record", R"({"vtl_prog_v2": "6", "vtl_vesk_v1": 4, "max": 2})",
       R"({"max": 3})",
       R"({"max": 6, "vtl_prog_v2": "6", "vtl_vesk_v1": 4, "vesk": 4, "gameData": {"vtl_prog_v2": "6", "vtl_vesk_v1": "4"}})",
       R"({"max": 3, "gameData": {"vtl_prog_v2": "6", "vtl_vesk_v1": "4"}})"},
      {"null argument", R"({"max": 8, "vesk": 5, "a": 1})", "null",
       R"({"max": 8, "vesk": 5, "a": 1, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "5"}})",
       R"({"max": 8, "vesk": 5, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "5"}})"},
      {"empty object argument", R"({"max": 8, "vesk": 5, "a": 1})", "{}",
       R"({"max": 8, "vesk": 5, "a": 1, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "5"}})",
       R"({"max": 8, "vesk": 5, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "5"}})"},
      {"gameData's vesk is no source", R"({"gameData": {"vesk": 9, "max": 9}})", "{}",
       R"({"gameData": {"vesk": 9, "max": 9, "vtl_prog_v2": "9"}, "max": 9, "vesk": 0})",
       R"({"gameData": {"vtl_prog_v2": "9", "vesk": 9, "max": 9}})"},
      {"old gameData not an object", R"({"max": 5, "gameData": "x", "a": 1})", R"({"b": 2})",
       R"({"b": 2, "max": 5, "gameData": {"vtl_prog_v2": "5"}, "a": 1, "vesk": 0})",
       R"({"b": 2, "max": 5, "gameData": {"vtl_prog_v2": "5"}})"},
      {"old keys in another order, one repeated",
       R"({"gameData": {"c": 3, "a": 1, "b": {"x": [1]}, "a": 5}, "p": {"d": [1, {"k": "v"}]}})",
       R"({"gameData": {"a": null, "b": 2, "c": "null"}, "p": 0})",
       R"({"gameData": {"a": null, "b": 2, "c": "null"}, "p": 0, "max": 0, "vesk": 0})",
       R"({"gameData": {"a": 5, "b": 2, "c": 3}, "p": 0})"},
      {"no save file", nullptr, R"({"gameData": {"a": "1"}})", R"({"gameData": {"a": "1"}})",
       R"({"gameData": {"a": "1"}})"},
      {"damaged save file", "{\"max\": 9", R"({"gameData": {"a": "1"}})", R"({"gameData": {"a": "1"}})",
       R"({"gameData": {"a": "1"}})"},
      {"save file not an object", "[1, 2]", R"({"gameData": {"a": "1"}})", R"({"gameData": {"a": "1"}})",
       R"({"gameData": {"a": "1"}})"},
      {"no save file, null argument", nullptr, "null", "{}", "{}"},
      {"counter beyond 64 bits saturates", R"({"max": 5})", R"({"max": 123456789012345678901234567890})",
       R"({"max": 9223372036854775807, "vesk": 0, "gameData": {"vtl_prog_v2": "5"}})",
       R"({"max": 123456789012345678901234567890, "gameData": {"vtl_prog_v2": "9223372036854775807"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Document arg = J(c.arg);
    expect_written(kSave, c.old, arg, c.save);
    expect_written(kSaveGameData, c.old, arg, c.save_game_data);
  }
}

// A record big enough for its text to be shared out between two threads, and
// an old record of many keys that the merge reads only a few of: the same
// outcome as a small one, whether the merge changes the record or not.
TEST_F(SaveTest, BigRecordsMergeAsSmallOnes) {
  // The mirror first, last, or (`mirror` false) missing.
  const auto levels = [](const char* kept, bool mirror = true, bool mirror_last = false) {
    json::Object game_data;
    if (mirror && !mirror_last) game_data.push_back({"vtl_prog_v2", "7"});
    // Multiples of 0.25 are exact in binary, so rounding plays no part in comparing the written
    // texts.
    for (int i = 0; i < 40000; ++i)
      game_data.push_back({"level_" + std::to_string(i), json::Array{i, 0.25 * i}});
    if (kept != nullptr) game_data.push_back({"kept", kept});
    if (mirror && mirror_last) game_data.push_back({"vtl_prog_v2", "7"});
    // Max 7 agrees with the mirror "7", so a record that has the mirror needs no change to its
    // counters, and the value of "kept" decides whether the merge alters anything.
    return json::Document(json::Object{{"max", 7}, {"gameData", std::move(game_data)}});
  };
  const std::string old = json::to_text(levels("from before"));
  // "new" stays as sent. The text "null" counts as missing, so "from before" is filled in and the
  // result equals the old text.
  for (const char* sent : {"new", "null"}) {
    SCOPED_TRACE(sent);
    // The temporary string behind c_str() lives until the end of the full expression, which covers
    // the whole call.
    expect_written(kSaveGameData, old.c_str(), levels(sent),
                   json::to_text(levels(std::string_view(sent) == "new" ? "new" : "from before")).c_str());
  }
  // Without the mirror, the merge changes the record whatever the old one held.
  expect_written(kSaveGameData, old.c_str(), levels("new", false),
                 json::to_text(levels("new", true, true)).c_str());
}

// Null, false, zero, and an empty string, list or object all stand for `{}`. Their non-empty
// counterparts, such as true and 5, are refused in
// UnconvertibleArgumentAnswersFalseAndTouchesNothing.
TEST_F(SaveTest, EmptyArgumentsActAsAnEmptyRecord) {
  const char* old = R"({"max": 8, "vesk": 5, "a": 1})";
  const char* saved =
      R"({"max": 8, "vesk": 5, "a": 1, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "5"}})";
  // The old member "a" is gone here and kept in `saved`, as save_game_data does not carry it over.
  const char* replaced = R"({"max": 8, "vesk": 5, "gameData": {"vtl_prog_v2": "8", "vtl_vesk_v1": "5"}})";
  // Minus zero has an entry of its own because Value's equality tells it apart from 0.0, yet it
  // must count as empty too.
  for (const char* arg : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    SCOPED_TRACE(arg);
    expect_written(kSave, old, J(arg), saved);
    expect_written(kSaveGameData, old, J(arg), replaced);
  }
}

// A list of [key, value] pairs is turned into an object. A repeated key keeps its first place and
// takes its last value: max 5, b 1, max 6 becomes max 6, then b 1.
TEST_F(SaveTest, PairListsBecomeRecords) {
  struct Case {
    const char* arg;
    const char* written;
  };
  const Case cases[] = {
      {R"([["max", 5], ["gameData", {"a": "1"}]])", R"({"max": 5, "gameData": {"a": "1"}})"},
      {R"([["max", 5], ["b", 1], ["max", 6]])", R"({"max": 6, "b": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // With no old file nothing is merged in, so the text shows the conversion alone.
    expect_written(kSave, nullptr, J(c.arg), c.written);
    expect_written(kSaveGameData, nullptr, J(c.arg), c.written);
  }
}

TEST_F(SaveTest, UnconvertibleArgumentAnswersFalseAndTouchesNothing) {
  const char* old = R"({"max": 3})";
  // A pair must be a list of exactly two elements with a string as its key. Hence the two-letter
  // string "ab" and the two-key object are not split into pairs, and one bad entry after a good
  // one, as in the last argument, refuses the whole list.
  const char* args[] = {
      "true",
      "5",
      "-1.5",
      "NaN",
      "123456789012345678901234567890",
      R"("abc")",
      "[1]",
      R"([["a"]])",
      R"([["a", 1, 2]])",
      R"([[1, 2]])",
      R"([[null, 1]])",
      R"([[["a"], 1]])",
      R"(["ab"])",
      R"([{"a": 1, "b": 2}])",
      R"([["a", 1], 5])",
  };
  for (const NamedOperation& op : {kSave, kSaveGameData}) {
    for (const char* arg : args) {
      SCOPED_TRACE(std::string(op.name) + " " + arg);
      start_from(old);
      EXPECT_FALSE(op.run(store(), J(arg)));
      EXPECT_EQ(save_text(), old);
      // A refused argument must leave neither a backup nor a temporary file, so the conversion has
      // to be settled before the old files are touched.
      EXPECT_FALSE(fs::exists(_backup_path(1)));
      EXPECT_FALSE(fs::exists(tmp_path()));
    }
  }
}

TEST_F(SaveTest, RefusedReplaceAnswersFalseAndKeepsTheSaveFile) {
  const char* old = R"({"max": 5, "gameData": {"vtl_prog_v2": "5"}})";
  for (bool game_data : {false, true}) {
    SCOPED_TRACE(game_data ? "save_game_data" : "save");
    start_from(old);
    FaultFs faults;
    // Every replace onto the save file is refused, not just the first, so trying again could not
    // turn this into a success.
    faults.fail_every(Op::replace, SAVE_PATH());
    // Declared after `faults`, which it uses, so it is destroyed first.
    Store refused(faults);
    const json::Document arg = J(R"({"max": 6})");
    EXPECT_FALSE(game_data ? refused.save_game_data(arg) : refused.save(arg));
    EXPECT_EQ(save_text(), old);
    EXPECT_FALSE(fs::exists(_backup_path(1))) << "a save that fails makes no backup";
    // The temporary file still holds the complete merged record, since everything up to the
    // replace went through. The mirror shows which operation wrote it: "6" follows max under
    // save_game_data, while "5" stays from the old record under save.
    EXPECT_EQ(read_bytes(tmp_path()), game_data
                                          ? R"({"max": 6, "gameData": {"vtl_prog_v2": "6"}})"
                                          : R"({"max": 6, "gameData": {"vtl_prog_v2": "5"}, "vesk": 0})");
  }
}

// A save that fails at any one file operation, as a full disk makes them fail,
// either answers true having written the merge, or answers false with the save
// file and every backup byte for byte as they were (after a failed folder sync
// the former save file is put back). Either way every backup is whole, no file
// is left open, and the temporary file is gone unless the replace itself was
// refused.
TEST_F(SaveTest, FailureAtAnyStepNeverDamagesTheSaveFile) {
  const char* old = R"({"max": 5, "vesk": 1, "gameData": {"vtl_prog_v2": "5", "a": "x"}})";
  const json::Document arg = J(R"({"max": 6, "gameData": {"a": null}})");
  // The null "a" is filled with "x", the missing mirrors come from max 6 and the stored vesk 1,
  // and vesk itself is added last.
  const std::string merged =
      R"({"max": 6, "gameData": {"a": "x", "vtl_prog_v2": "6", "vtl_vesk_v1": "1"}, "vesk": 1})";
  std::set<Op> answered_false;
  // Round n makes the nth file operation fail. The loop ends with the first round in which nothing
  // failed, when n has passed the last call a save makes, so steps added to a save are covered
  // without changing a count here.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    start_from(old);
    // These texts are markers, not records: they show which backup moved where. They must be
    // written after start_from, which empties the folder.
    write_bytes(_backup_path(1), "B1");
    write_bytes(_backup_path(2), "B2");
    FaultFs faults;
    faults.fail_with(std::errc::no_space_on_device);
    faults.fail_call(n);
    const bool written = Store(faults).save_game_data(arg);  // its after-work done with it
    EXPECT_EQ(faults.open_files(), 0);
    if (written) {
      EXPECT_EQ(save_text(), merged);
    } else {
      // Gathers the operations whose failure made the save answer false, for the comparison after
      // the loop.
      answered_false.insert(faults.failed_op());
      EXPECT_EQ(save_text(), old);
      EXPECT_EQ(backup_text(1), "B1");
      EXPECT_EQ(backup_text(2), "B2");
      EXPECT_FALSE(fs::exists(_backup_path(3)));
    }
    EXPECT_EQ(fs::exists(tmp_path()), !written && faults.failed_op() == Op::replace);
    // A backup may be absent after a failure in the rotation, but one that exists must be one of
    // the three complete texts. A copy cut short would match none of them.
    for (int i = 1; i <= 3; ++i) {
      const auto text = backup_text(i);
      EXPECT_TRUE(!text || text == old || text == "B1" || text == "B2") << "backup " << i;
    }
    if (!faults.failed()) {
      EXPECT_TRUE(written);
      break;
    }
    // Ends the test if the store keeps making calls without end, for instance by repeating the
    // failed one forever.
    ASSERT_LT(n, 100);
  }
  // The lock, then each step of the write; a failure in the rotation is absorbed.
  const std::set<Op> write_steps = {Op::try_lock, Op::open_for_write, Op::write,   Op::flush,
                                    Op::sync,     Op::close,          Op::replace, Op::sync_dir};
  // The sets must be equal, so the test fails both when an error in one of these steps goes
  // unreported and when an error elsewhere, such as in the rotation, starts to fail the save.
  EXPECT_EQ(answered_false, write_steps);
}

// A save forces one file to the device whatever its merge does: leave the
// record as it came, change it once it was written, or change it whatever
// the old record held.
TEST_F(SaveTest, ASaveForcesOneFileWhateverTheMergeDoes) {
  const char* old =
      R"({"max": 5, "vesk": 2, "gameData": {"vtl_prog_v2": "5", "vtl_vesk_v1": "2", "a": "x"}})";
  struct Case {
    const char* name;
    const char* arg;
    const char* written;
  };
  // The first row has counters above the stored ones and matching mirrors, so it is written as
  // sent. In the second the sent 4 is below the stored 5, so max and its mirror are raised to 5.
  // In the third both mirrors are missing and "a" is null, so all three are filled in.
  const Case cases[] = {
      {"left as it came",
       R"({"max": 6, "vesk": 2, "gameData": {"vtl_prog_v2": "6", "vtl_vesk_v1": "2", "a": "y"}})",
       R"({"max": 6, "vesk": 2, "gameData": {"vtl_prog_v2": "6", "vtl_vesk_v1": "2", "a": "y"}})"},
      {"counters below the stored",
       R"({"max": 4, "vesk": 2, "gameData": {"vtl_prog_v2": "4", "vtl_vesk_v1": "2", "a": "y"}})",
       R"({"max": 5, "vesk": 2, "gameData": {"vtl_prog_v2": "5", "vtl_vesk_v1": "2", "a": "y"}})"},
      {"no mirrors", R"({"max": 6, "vesk": 2, "gameData": {"a": null}})",
       R"({"max": 6, "vesk": 2, "gameData": {"a": "x", "vtl_prog_v2": "6", "vtl_vesk_v1": "2"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_from(old);
    // No fault is set; it serves here to count.
    FaultFs counted;
    EXPECT_TRUE(Store(counted).save_game_data(J(c.arg)));
    EXPECT_EQ(save_text(), c.written);
    // A save also syncs the folder, which this count leaves out. Writing the record and then
    // writing it again after the merge, each with its own sync, would give 2.
    EXPECT_EQ(counted.syncs(), 1);
  }
}

// Both orders must end in the same text. If 7 is written first, the later save of 6 finds 7 stored
// and is raised to it. That holds only if reading the old record and replacing it happen under one
// lock: otherwise the save of 6 could read 5 and then overwrite the 7. Repeated rounds give the
// threads more chances to collide.
TEST_F(SaveTest, OverlappingSavesEndAtTheHighestCounters) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    start_from(R"({"max": 5, "gameData": {"vtl_prog_v2": "5"}})");
    std::atomic<bool> ok6 = false;
    std::atomic<bool> ok7 = false;
    std::thread a(
        [&] { ok6 = store().save_game_data(J(R"({"max": 6, "gameData": {"vtl_prog_v2": "6"}})")); });
    std::thread b(
        [&] { ok7 = store().save_game_data(J(R"({"max": 7, "gameData": {"vtl_prog_v2": "7"}})")); });
    a.join();
    b.join();
    EXPECT_TRUE(ok6 && ok7);
    EXPECT_EQ(save_text(), R"({"max": 7, "gameData": {"vtl_prog_v2": "7"}})");
  }
}

TEST_F(SaveTest, ManyThreadsSavingAtOnceNeverLowerACounter) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 20;
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it, while `failed` is shared and
    // therefore atomic.
    threads.emplace_back([this, t, &failed] {
      for (int i = 0; i < kCallsEach; ++i) {
        // The first value is 1 + 0 * 8 + 0 = 1 and the last 1 + 19 * 8 + 7 = 160. Threads hold
        // neighbouring values, so a save often meets a higher counter already stored.
        const std::int64_t v = 1 + i * kThreads + t;  // every value from 1 to kThreads * kCallsEach
        const std::string n = std::to_string(v);
        json::Document record = json::Object{
            {"max", v}, {"vesk", v}, {"gameData", json::Object{{"vtl_prog_v2", n}, {"vtl_vesk_v1", n}}}};
        // Alternating by i + t makes every thread use both operations and lets them overlap with
        // each other.
        const bool ok =
            (i + t) % 2 == 0 ? store().save(std::move(record)) : store().save_game_data(std::move(record));
        if (!ok) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  const auto record = read_json(SAVE_PATH());
  ASSERT_TRUE(record.has_value());
  // 8 * 20 = 160, the highest value sent. Whichever save came last, its merge must have kept it.
  const std::int64_t top = kThreads * kCallsEach;
  // _num reads max, a number, and the mirrors, which are strings, to the same kind of integer, so
  // all four can be compared with `top`.
  EXPECT_EQ(_num(json::member(*record, "max")), top);
  EXPECT_EQ(_num(json::member(*record, "vesk")), top);
  const json::Value* game_data = json::member(*record, "gameData");
  ASSERT_NE(game_data, nullptr);
  EXPECT_EQ(_num(json::member(*game_data, "vtl_prog_v2")), top);
  EXPECT_EQ(_num(json::member(*game_data, "vtl_vesk_v1")), top);
}

TEST_F(SaveTest, WaitForSavesLetsARunningSaveFinish) {
  FaultFs slow;
  slow.hold_syncs();
  // The store must be destroyed before the file system it works on, so `slow` is declared first.
  Store held(slow);
  held.submit_save(SaveOp::save, J(R"({"max": 4})"), nullptr);
  // Once the save is known to be held at its sync, the short wait below must run out. Without this
  // step the outcome would depend on how far the save had come.
  ASSERT_TRUE(slow.wait_for_syncs(1)) << "the save never reached its write";
  EXPECT_FALSE(held.wait_for_saves(std::chrono::milliseconds(10)));
  slow.release_syncs();
  EXPECT_TRUE(held.wait_for_saves(std::chrono::seconds(60)));
  EXPECT_EQ(save_text(), R"({"max": 4})") << "the save has written when the wait ends";
  // With nothing left running, even a wait of no length answers true.
  EXPECT_TRUE(held.wait_for_saves(std::chrono::milliseconds(0)));
}

// At close the launcher lets a save that is inside its write finish, but does not
// wait for saves that have not had their turn yet.
TEST_F(SaveTest, WaitForWritesWaitsOnlyForTheSaveThatIsWriting) {
  // Held in an optional so that the lock can be released at a chosen point by reset().
  std::optional<SaveLock> other_writer;
  other_writer.emplace();  // another writer holds the saves
  ASSERT_TRUE(other_writer->held());
  std::promise<bool> answered;
  store().submit_save(SaveOp::save, J(R"({"max": 1})"), [&](bool ok) { answered.set_value(ok); });
  // Handed over, it counts as running; waiting for its turn, it is not writing.
  EXPECT_FALSE(store().wait_for_saves(std::chrono::milliseconds(0)));
  EXPECT_TRUE(store().wait_for_writes(std::chrono::milliseconds(0)));
  // The save needs this lock for its turn, so it must be released before waiting for the answer.
  other_writer.reset();
  // The callback refers to the local promise, so the test must not go on to its end before the
  // answer is in. The wait also makes sure max 1 is stored before the next save starts.
  answered.get_future().wait();

  FaultFs slow;
  slow.hold_syncs();
  Store held(slow);
  held.submit_save(SaveOp::save, J(R"({"max": 2})"), nullptr);
  ASSERT_TRUE(slow.wait_for_syncs(1)) << "the save never reached its write";
  // Now the save is past the lock and held at its sync, so it does count as writing and the wait
  // runs out.
  EXPECT_FALSE(held.wait_for_writes(std::chrono::milliseconds(10)));
  slow.release_syncs();
  EXPECT_TRUE(held.wait_for_writes(std::chrono::seconds(60)));
  // Only max is compared, because this save merges with the record of max 1 and so also gains vesk
  // and gameData.
  EXPECT_EQ(_num(json::member(read_json(SAVE_PATH())->root(), "max")), 2);
}

TEST_F(Load, AnswersTheSaveFileElseTheFirstLegacyRecord) {
  struct Case {
    const char* name;
    const char* save;  // nullptr: no file
    const char* legacy1;
    const char* legacy2;
    const char* expected;  // nullptr: absent
  };
  // A file that is missing, damaged or not an object is passed over for the next in line: in
  // "second legacy save" the `[1]` is skipped and the record with max 9 is answered. When none
  // holds a record, load answers with an empty optional.
  const Case cases[] = {
      {"save file wins", R"({"max": 3})", R"({"max": 9})", nullptr, R"({"max": 3})"},
      {"second legacy save", nullptr, "[1]", R"({"max": 9})", R"({"max": 9})"},
      {"save file not an object", "[]", R"({"max": 1})", nullptr, R"({"max": 1})"},
      {"damaged save file", "{\"max\"", nullptr, R"({"max": 2})", R"({"max": 2})"},
      {"nothing anywhere", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same order as `texts`, since the two arrays are walked by one index.
    const fs::path files[] = {SAVE_PATH(), LEGACY_PATHS()[0], LEGACY_PATHS()[1]};
    const char* texts[] = {c.save, c.legacy1, c.legacy2};
    for (int i = 0; i < 3; ++i) {
      // Removing first clears what the previous case left, which could otherwise be loaded in
      // place of a file meant to be absent. Removing a file that does not exist is no error.
      fs::remove(files[i]);
      if (texts[i]) write_bytes(files[i], texts[i]);
    }
    const auto record = store().load();
    if (c.expected) {
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(json::to_text(*record), c.expected);
    } else {
      EXPECT_FALSE(record.has_value());
    }
    for (int i = 0; i < 3; ++i) {  // load writes nothing
      // This covers damaged files too: load passes over them but must leave them where they are,
      // unlike a save, which keeps them aside.
      EXPECT_EQ(read_bytes(files[i]), texts[i] ? std::optional<std::string>(texts[i]) : std::nullopt);
    }
    EXPECT_FALSE(fs::exists(_backup_path(1)));
  }
}

}  // namespace
}  // namespace vtl::store::testing
