// The save file primitives on real files: the lenient read, the atomic write with
// faults injected at every step, and the rotation of the backups.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <set>
#include <thread>

#include "fault_fs.h"
#include "json/json_writer.h"
#include "save_store/files.h"
#include "store_fixture.h"

namespace vtl::store::testing {
namespace {

using ReadJson = StoreTest;
using AtomicWrite = StoreTest;
class RotateBackups : public StoreTest {
 protected:
  // Names in the save folder that no finished rotation may leave behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(save_folder())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") names.push_back(name);
    }
    return names;
  }
};

TEST_F(ReadJson, GivesTheValueOrAbsent) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;  // text form of the value; nullptr for absent
  };
  const Case cases[] = {
      {"object", R"({"max": 3})", R"({"max": 3})"},
      {"byte order mark skipped", "\xEF\xBB\xBF{\"max\": 3}", R"({"max": 3})"},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"max\": 3}", nullptr},
      {"null", "null", "null"},
      {"number", " 42\n", "42"},
      {"string", R"("s")", R"("s")"},
      {"array", "[1, 2]", "[1, 2]"},
      {"empty file", "", nullptr},
      {"white space only", " \r\n\t", nullptr},
      {"value followed by text", "{} x", nullptr},
      {"raw tab in a string", "[\"a\tb\"]", nullptr},
      {"trailing comma", "[1,]", nullptr},
      {"single quotes", "{'a': 1}", nullptr},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), nullptr},
      {"invalid UTF-8", "[\"\xC3\x28\"]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(SAVE_PATH(), c.bytes);
    const auto value = read_json(SAVE_PATH());
    if (c.expected == nullptr) {
      EXPECT_FALSE(value.has_value());
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(json::to_text(*value), c.expected);
    }
    EXPECT_EQ(read_bytes(SAVE_PATH()), c.bytes);  // never changes the file
  }
}

TEST_F(ReadJson, MissingFileOrFolderIsAbsent) {
  EXPECT_FALSE(read_json(save_folder() / "missing.json").has_value());
  fs::create_directories(save_folder() / "folder.json");
  EXPECT_FALSE(read_json(save_folder() / "folder.json").has_value());
}

#ifndef _WIN32
// Only a regular file is read: a named pipe reads as absent at once, with or
// without a program writing into it, and is never waited on.
TEST_F(ReadJson, ANamedPipeReadsAsAbsentWithoutWaiting) {
  ASSERT_EQ(mkfifo(SAVE_PATH().c_str(), 0600), 0);
  EXPECT_FALSE(read_json(SAVE_PATH()).has_value());
  std::uint64_t size = 0;
  FileHandle file;
  EXPECT_EQ(platform_fs().open_for_read(SAVE_PATH(), file, size), not_a_regular_file());
  EXPECT_TRUE(platform_fs().open_for_write(SAVE_PATH(), file)) << "no reader: fails rather than waits";
}
#endif

TEST_F(ReadJson, MakesOneSecondAttempt) {
  write_bytes(SAVE_PATH(), R"({"max": 3})");
  FaultFs clean;
  ASSERT_TRUE(read_json(SAVE_PATH(), clean));
  const int one_read = clean.calls();
  // Whichever step of the first read fails (opening, reading, closing), the
  // second attempt reads the file, and every file opened is closed.
  std::set<Op> failed;
  for (int n = 1; n <= one_read; ++n) {
    SCOPED_TRACE(n);
    FaultFs faults;
    faults.fail_call(n);
    const auto value = read_json(SAVE_PATH(), faults);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json::to_text(*value), R"({"max": 3})");
    EXPECT_LE(faults.calls(), 2 * one_read) << "one second attempt";
    EXPECT_EQ(faults.open_files(), 0);
    failed.insert(faults.failed_op());
  }
  EXPECT_EQ(failed, (std::set<Op>{Op::open_for_read, Op::read, Op::close}));

  for (const Op op : {Op::open_for_read, Op::read, Op::close}) {
    FaultFs faults;
    faults.fail_every(op);
    EXPECT_FALSE(read_json(SAVE_PATH(), faults).has_value());
  }
}

TEST_F(AtomicWrite, WritesTheTextFormThroughTheTemporaryFile) {
  write_bytes(tmp_path(), std::string(5000, 'x'));  // left by a failed write: emptied and reused
  const json::Document value = J(R"({"name": "Caf\u00e9", "list": [1, 2.5]})");
  ASSERT_FALSE(atomic_write_json(SAVE_PATH(), value));
  EXPECT_EQ(save_text(), "{\"name\": \"Caf\xC3\xA9\", \"list\": [1, 2.5]}");
  EXPECT_FALSE(fs::exists(tmp_path()));
}

// A big text shared out between two threads, the second part made on the
// other while the first is written, or not made at all: the same bytes.
TEST_F(AtomicWrite, ATextSharedOutWritesTheSameBytes) {
  json::Object levels;
  for (int i = 0; i < 80000; ++i)
    levels.push_back({"level_" + std::to_string(i), json::Array{i, 0.5 * i, "x"}});
  const json::Document value = json::Object{{"max", 3}, {"gameData", std::move(levels)}};
  const std::string whole = json::to_text(value);
  ASSERT_GT(whole.size(), 2 * json::kWritePiece) << "past the part put together before the file is made";
  auto cut = json::cut_near(value.root(), 30);
  ASSERT_TRUE(cut);
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "second part made" : "second part not made");
    TextAfterCut rest;
    std::thread maker([&] { ASSERT_EQ(rest.make(value.root(), *cut, made ? whole.size() : 1000), made); });
    const SplitText split{*cut, [&]() -> const std::string* {
                            maker.join();
                            return made ? &rest.text() : nullptr;
                          }};
    ASSERT_FALSE(write_temporary_json(SAVE_PATH(), value.root(), platform_fs(), &split));
    ASSERT_FALSE(replace_with_temporary(SAVE_PATH()));
    EXPECT_EQ(save_text(), whole);
  }
}

TEST_F(AtomicWrite, MissingFolderIsAFailure) {
  const fs::path target = save_folder() / "absent" / "GameData.json";
  EXPECT_TRUE(atomic_write_json(target, J("{}").root()));
  EXPECT_FALSE(fs::exists(target));
}

// Fails each call of one write in turn: every failure is reported, every file is
// closed, and the target keeps its former bytes, except after a failed folder sync,
// which comes after the replace.
TEST_F(AtomicWrite, FailureAtEveryStepLeavesTheTargetUnchanged) {
  const std::string before = R"({"max": 1})";
  const json::Document value = J(R"({"max": 2, "gameData": {"vtl_prog_v2": "2"}})");
  const std::string after = json::to_text(value);
  std::set<Op> failed_ops;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    write_bytes(SAVE_PATH(), before);
    FaultFs faults;
    faults.fail_call(n);
    const std::error_code ec = atomic_write_json(SAVE_PATH(), value, faults);
    EXPECT_EQ(faults.open_files(), 0);
    if (!faults.failed()) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(save_text(), after);
      break;
    }
    failed_ops.insert(faults.failed_op());
    EXPECT_TRUE(ec);
    EXPECT_EQ(save_text(), faults.failed_op() == Op::sync_dir ? after : before);
    // Only a refused replace keeps the temporary file, and then it is complete.
    if (faults.failed_op() == Op::replace) {
      EXPECT_EQ(read_bytes(tmp_path()), after);
    } else {
      EXPECT_FALSE(fs::exists(tmp_path()));
    }
    ASSERT_LT(n, 50);
  }
  const std::set<Op> every_step = {Op::open_for_write, Op::write,   Op::flush,   Op::sync,
                                   Op::close,          Op::replace, Op::sync_dir};
  EXPECT_EQ(failed_ops, every_step);
}

TEST_F(RotateBackups, ShiftsThreeGenerations) {
  struct Case {
    const char* name;
    const char* save;
    const char* before[3];  // backups 1..3 before; nullptr: absent
    const char* after[3];
  };
  const Case cases[] = {
      {"no save file: nothing changes", nullptr, {"B1", nullptr, nullptr}, {"B1", nullptr, nullptr}},
      {"first backup", "S", {nullptr, nullptr, nullptr}, {"S", nullptr, nullptr}},
      {"1 and 2 present, 3 absent", "S", {"B1", "B2", nullptr}, {"S", "B1", "B2"}},
      {"1 missing, 2 present", "S", {nullptr, "B2", nullptr}, {"S", "B2", "B2"}},
      {"the oldest generation goes", "S", {"B1", "B2", "B3"}, {"S", "B1", "B2"}},
      {"damaged save file copied as it is",
       "{damaged",
       {nullptr, nullptr, nullptr},
       {"{damaged", nullptr, nullptr}},
  };
  FaultFs no_links;  // FAT32 and exFAT: every backup is a copy
  no_links.fail_every(Op::link);
  for (Fs* layer : {&platform_fs(), static_cast<Fs*>(&no_links)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (layer == &no_links ? ", no hard links" : ""));
      fs::remove(SAVE_PATH());
      if (c.save) write_bytes(SAVE_PATH(), c.save);
      for (int i = 1; i <= 3; ++i) {
        fs::remove(_backup_path(i));
        if (c.before[i - 1]) write_bytes(_backup_path(i), c.before[i - 1]);
      }
      rotate_backups(*layer);
      for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("backup " + std::to_string(i));
        const auto expected = c.after[i - 1] ? std::optional<std::string>(c.after[i - 1]) : std::nullopt;
        EXPECT_EQ(backup_text(i), expected);
      }
      EXPECT_EQ(save_text(), c.save ? std::optional<std::string>(c.save) : std::nullopt);
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
  }
}

TEST_F(RotateBackups, FourWritesKeepTheThreeBefore) {
  for (int k = 1; k <= 4; ++k) {
    rotate_backups();
    ASSERT_FALSE(atomic_write_json(SAVE_PATH(), json::Document(json::Object{{"write", k}}).root()));
    if (k == 1) {
      EXPECT_FALSE(fs::exists(_backup_path(1)));
    }
  }
  EXPECT_EQ(save_text(), R"({"write": 4})");
  EXPECT_EQ(backup_text(1), R"({"write": 3})");
  EXPECT_EQ(backup_text(2), R"({"write": 2})");
  EXPECT_EQ(backup_text(3), R"({"write": 1})");
}

#ifndef _WIN32  // POSIX permission bits; tests/windows covers the Windows copy
TEST_F(RotateBackups, KeepsTimesAndPermissionBits) {
  FaultFs no_links;
  no_links.fail_every(Op::link);
  for (Fs* layer : {&platform_fs(), static_cast<Fs*>(&no_links)}) {
    SCOPED_TRACE(layer == &no_links ? "copies" : "links");
    for (int i = 1; i <= 3; ++i) fs::remove(_backup_path(i));
    write_bytes(SAVE_PATH(), "S");
    ASSERT_EQ(::chmod(SAVE_PATH().c_str(), 0604), 0);
    const auto when =
        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) + std::chrono::nanoseconds(123);
    fs::last_write_time(SAVE_PATH(), when);
    rotate_backups(*layer);
    rotate_backups(*layer);  // and on into backup 2
    for (int i : {1, 2}) {
      SCOPED_TRACE("backup " + std::to_string(i));
      struct stat st {};
      ASSERT_EQ(::stat(_backup_path(i).c_str(), &st), 0);
      // A copy keeps the owner's bits alone: others never read a backup.
      EXPECT_EQ(st.st_mode & 07777, layer == &no_links ? 0600u : 0604u);
      EXPECT_EQ(fs::last_write_time(_backup_path(i)), when);
    }
  }
}
#endif

// A rotation that fails at any one call: every backup holds its former text or
// its new one, never anything else, the save file is untouched and no temporary
// name is left. A failure to tell whether a file exists ends the rotation; a
// shift that fails is skipped; a link that fails becomes a copy.
TEST_F(RotateBackups, FailureAtAnyCallLeavesEveryBackupWhole) {
  const char* before[3] = {"B1", "B2", "B3"};
  const char* after[3] = {"S", "B1", "B2"};
  std::set<Op> failed_ops;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    write_bytes(SAVE_PATH(), "S");
    for (int i = 1; i <= 3; ++i) write_bytes(_backup_path(i), before[i - 1]);
    FaultFs faults;
    faults.fail_call(n);
    rotate_backups(faults);
    for (int i = 1; i <= 3; ++i) {
      const auto text = backup_text(i);
      EXPECT_TRUE(text == before[i - 1] || text == after[i - 1])
          << "backup " << i << ": " << text.value_or("-");
    }
    EXPECT_EQ(save_text(), "S");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (!faults.failed()) {
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(backup_text(i), after[i - 1]);
      break;
    }
    failed_ops.insert(faults.failed_op());
    ASSERT_LT(n, 60);
  }
  EXPECT_TRUE(failed_ops.count(Op::link) && failed_ops.count(Op::replace) && failed_ops.count(Op::kind));
}

}  // namespace
}  // namespace vtl::store::testing
