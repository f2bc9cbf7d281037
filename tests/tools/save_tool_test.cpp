// The save tool, run as a child process on real files in a temporary folder.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "json/json_reader.h"
#include "save_store/record.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class SaveTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vtl-tool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    folder_ = root_ / "saves" / "Vantorel";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the tool with `args` (already quoted for the shell) and `input` on its
  // standard input, in an environment that points every save path into root_.
  Outcome run(const std::string& args, const std::string& input = "") const {
    put(root_ / "io" / "in", input);
    const int raw = shell("\"$TOOL\" " + args + " < io/in > io/out 2> io/err");
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(root_ / "io" / "out");
    r.err = slurp(root_ / "io" / "err");
    return r;
  }
  // Runs a shell script in root_ with that environment and TOOL naming the tool;
  // the raw status of std::system.
  int shell(const std::string& script) const {
    const std::string command = "cd '" + root_.string() + "' && env VTL_SAVE_DIR='" +
                                (root_ / "saves").string() + "' APPDATA='" + (root_ / "appdata").string() +
                                "' HOME='" + (root_ / "home").string() +
                                "' TOOL='" VTL_SAVE_TOOL "' bash -c '" + script + "'";
    return std::system(command.c_str());
  }
  std::optional<std::string> file(const std::string& name) const {
    if (!fs::exists(folder_ / name)) return std::nullopt;
    return slurp(folder_ / name);
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(SaveTool, WhereNamesEveryPath) {
  const Outcome r = run("where");
  EXPECT_EQ(r.status, 0);
  const std::string f = folder_.string();
  EXPECT_EQ(r.out, "save_dir: " + f + "\nSAVE_PATH: " + f + "/GameData.json\nPROFILE_PATH: " + f +
                       "/webview_profile\nLEGACY_PATHS[0]: " + f + "/save.json\nLEGACY_PATHS[1]: " +
                       (root_ / "appdata" / "Vantorel" / "save.json").string() + "\n");
}

TEST_F(SaveTool, ReadsValuesAsTheLauncherDoes) {
  struct Case {
    const char* name;
    const char* args;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"format drops the byte order mark and the layout", "format",
       "\xEF\xBB\xBF{ \"a\" :[1,2.50, \"\\u00e9\"] }\n", 0, "{\"a\": [1, 2.5, \"\xC3\xA9\"]}"},
      {"format of text that does not read", "format", "{\"a\": 1,}", 1, ""},
      {"format of two byte order marks", "format", "\xEF\xBB\xBF\xEF\xBB\xBF{}", 1, ""},
      {"num of a lenient string", "num", "\" 1_0 \"", 0, "10\n"},
      {"num of a fraction", "num", "-12.9", 0, "-12\n"},
      {"progress and vesk", "progress", R"({"max": "7", "gameData": {"max": 9, "vtl_vesk_v1": "3"}})", 0,
       "progress: 9\nvesk: 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
  }
}

TEST_F(SaveTool, ReadsAFileArgument) {
  put(root_ / "record.json", R"({"max": 4})");
  EXPECT_EQ(run("progress record.json").out, "progress: 4\nvesk: 0\n");
  // A file the player names is theirs to follow through a link, unlike a save name.
  fs::create_symlink("record.json", root_ / "named.json");
  EXPECT_EQ(run("progress named.json").out, "progress: 4\nvesk: 0\n");
  const Outcome missing = run("format absent.json");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("absent.json"), std::string::npos) << missing.err;
}

TEST_F(SaveTool, SavesLoadsAndRestores) {
  EXPECT_EQ(run("load").out, "null\n");
  const std::string first = R"({"max": 3, "a": 1, "gameData": {"vtl_prog_v2": "3"}})";
  Outcome r = run("save", first);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "true\n");
  r = run("save-game-data", R"({"max": 2, "gameData": {}})");
  EXPECT_EQ(r.out, "true\n");
  const std::string second = R"({"max": 3, "gameData": {"vtl_prog_v2": "3"}})";
  EXPECT_EQ(run("load").out, second + "\n");
  EXPECT_EQ(file("GameData.bak1.json"), first);

  r = run("save", "true");  // not a record
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "false\n");

  r = run("backups");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("GameData.bak1.json: " + std::to_string(first.size()) + " bytes, "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("GameData.bak2.json: missing"), std::string::npos) << r.out;

  r = run("restore 1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("GameData.json"), first);
  EXPECT_EQ(file("GameData.bak1.json"), second);
  EXPECT_EQ(file("GameData.bak2.json"), first);

  r = run("restore 3");  // backup 3 does not exist
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("GameData.bak3.json holds no save record: it is missing"), std::string::npos) << r.err;
  EXPECT_EQ(file("GameData.json"), first);
}

TEST_F(SaveTool, MigrateRunsTheStartUpStepsAndTellsWhatItDid) {
  put(root_ / "appdata" / "Vantorel" / "save.json", R"({"max": 4, "x": "y"})");
  put(folder_ / "save.json", R"({"vesk": 2})");
  Outcome r = run("migrate");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "adopted the legacy save " + (root_ / "appdata" / "Vantorel" / "save.json").string() +
                       "\nmigrated the legacy counters into the save file\n");
  EXPECT_EQ(file("GameData.json"),
            R"({"max": 4, "x": "y", "gameData": {"vtl_prog_v2": "4", "vtl_vesk_v1": "2"}, "vesk": 2})");
  EXPECT_EQ(run("migrate").out, "nothing to do\n");

  // A damaged save file is put right from the newest backup holding a record.
  const std::string good = R"({"max": 4, "gameData": {"vtl_prog_v2": "4"}})";
  put(folder_ / "GameData.json", "{\"max\": 9");
  put(folder_ / "GameData.bak1.json", "[1]");
  put(folder_ / "GameData.bak2.json", good);
  r = run("migrate");
  EXPECT_EQ(r.status, 0);
  std::smatch kept;
  ASSERT_TRUE(std::regex_match(r.out, kept,
                               std::regex("recovered the save file from backup 2; the damaged one is kept as "
                                          "(.*GameData\\.damaged\\.[0-9]{8}T[0-9]{6}Z\\.json)\n"
                                          "migrated the legacy counters into the save file\n")))
      << r.out;
  EXPECT_EQ(slurp(kept[1].str()), "{\"max\": 9");
  EXPECT_EQ(file("GameData.json"),
            R"({"max": 4, "gameData": {"vtl_prog_v2": "4", "vtl_vesk_v1": "2"}, "vesk": 2})");
  EXPECT_EQ(file("GameData.bak1.json"), good);  // then the legacy vesk count was migrated in
  EXPECT_EQ(file("GameData.bak2.json"), "[1]");
}

// A save file that holds no record is not shown as null: the tool says which
// file and why, fails, and on request prints what the next start would recover.
TEST_F(SaveTool, LoadOfASaveFileWithoutARecordSaysWhy) {
  const std::string good = R"({"max": 4})";
  const fs::path save = folder_ / "GameData.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"damaged", [&] { put(save, "{\"max\": 9"); }, "it does not hold JSON in the save text form"},
      {"not an object", [&] { put(save, "[4]"); }, "the JSON it holds is not an object"},
      {"a folder", [&] { fs::create_directories(save); }, "it is a folder, not a regular file"},
      {"a named pipe", [&] { ::mkfifo(save.c_str(), 0600); }, "it is a named pipe, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    c.make();
    Outcome r = run("load");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(save.string() + " holds no save record: " + c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no backup holds one either"), std::string::npos) << r.err;

    put(folder_ / "GameData.bak1.json", good);
    r = run("load --backup");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, good + "\n");
    EXPECT_NE(r.err.find("the next start puts backup 1 in its place"), std::string::npos) << r.err;
  }
}

// A named pipe at a save path never makes the tool wait: each command that reads
// or writes the saves ends by itself, before the shell's bound would end it.
TEST_F(SaveTool, ANamedPipeAtASavePathNeverMakesItWait) {
  for (const char* pipe : {"GameData.json", "GameData.bak1.json", "save.json"}) {
    SCOPED_TRACE(pipe);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_EQ(::mkfifo((folder_ / pipe).c_str(), 0600), 0);
    for (const char* command : {"migrate", "backups", "load", "save"}) {
      SCOPED_TRACE(command);
      const int raw = shell(std::string("echo {} | timeout 60 \"$TOOL\" ") + command + " > /dev/null 2>&1");
      ASSERT_TRUE(WIFEXITED(raw));
      EXPECT_NE(WEXITSTATUS(raw), 124) << "it waited on the pipe";
    }
  }
}

// Links planted at the save names, to a file of the player's elsewhere and to
// where nothing is yet: no command reads or writes through one or makes
// anything where one points, and the saves go on beside it.
TEST_F(SaveTool, PlantedLinksAreNeitherFollowedNorWrittenThrough) {
  const std::string elsewhere = R"({"max": 99, "gameData": {"from": "elsewhere"}})";
  const fs::path outside = root_ / "outside";
  for (const char* name : {"GameData.json.tmp", "GameData.lock", "GameData.bak1.json", "GameData.json"}) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(name) + (dangling ? ", to where nothing is" : ", to a file of the player's"));
      fs::remove_all(folder_);
      fs::remove_all(outside);
      put(outside / "precious.json", elsewhere);
      ASSERT_EQ(run("save", R"({"max": 1})").out, "true\n");
      ASSERT_EQ(run("save", R"({"max": 2})").out, "true\n");
      fs::remove(folder_ / name);
      fs::create_symlink(outside / (dangling ? "made-through-the-link" : "precious.json"), folder_ / name);

      const Outcome first = run("load");
      if (std::string_view(name) == "GameData.json") {
        EXPECT_NE(first.err.find("holds no save record: it is a link, not a regular file"), std::string::npos)
            << first.err;
      }
      for (const char* command : {"backups", "migrate", "restore 1"}) (void)run(command);
      EXPECT_EQ(run("save-game-data", R"({"max": 3})").out, "true\n");
      EXPECT_EQ(run("save", R"({"max": 4})").out, "true\n");
      const Outcome loaded = run("load");

      EXPECT_EQ(slurp(outside / "precious.json"), elsewhere) << "written through the link";
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
          << "made through the link";
      EXPECT_NE(loaded.out.find("\"max\": 4"), std::string::npos) << loaded.out << loaded.err;
      EXPECT_EQ(loaded.out.find("elsewhere"), std::string::npos) << "read through the link";
    }
  }
}

// Copies of the program started together all settle on the same save folder,
// though each removes the write-test file that the others may still be using.
TEST_F(SaveTool, CopiesProbingAtOnceSettleOnOneFolder) {
  constexpr int kCopies = 20;
  fs::create_directories(root_ / "io");
  const int raw =
      shell("for i in $(seq " + std::to_string(kCopies) + "); do \"$TOOL\" where > io/where.$i & done; wait");
  ASSERT_EQ(raw, 0);
  for (int i = 1; i <= kCopies; ++i) {
    const std::string out = slurp(root_ / "io" / ("where." + std::to_string(i)));
    EXPECT_EQ(out.substr(0, out.find('\n')), "save_dir: " + folder_.string()) << "copy " << i;
  }
}

// Two processes save ever higher counters in turn, one save-tool run per save,
// while this one reads the save file as fast as it can: every read is a whole
// record, the counter never goes down, no save answers false, and the file ends
// at least at every counter that was answered true.
TEST_F(SaveTool, TwoProcessesSavingInTurnNeverLowerOrTearTheSaveFile) {
  fs::create_directories(folder_);
  // Large enough that a text mixed from two records would show.
  put(root_ / "io" / "template",
      R"({"max": NUM, "gameData": {"vtl_prog_v2": "NUM", "pad": ")" + std::string(20000, 'p') + "\"}}");
  const auto loop = [](int first) {
    const std::string f = std::to_string(first);
    return "i=" + f +
           "; end=$((SECONDS+3)); while [ $SECONDS -lt $end ]; do sed s/NUM/$i/g io/template > io/rec." + f +
           "; echo $i $(\"$TOOL\" save-game-data io/rec." + f + "); i=$((i+2)); done > io/acks." + f;
  };
  fs::create_directories(root_ / "io");
  std::atomic<bool> done = false;
  int raw = -1;
  std::thread savers([&] {
    raw = shell(loop(1) + " & " + loop(2) + " & wait");
    done = true;
  });
  std::int64_t seen = 0;
  int torn = 0, lowered = 0;
  while (!done) {
    const auto text = file("GameData.json");
    if (!text) continue;
    const auto record = vtl::json::parse(*text);
    if (!record || !record->root().is_object()) {
      ++torn;
      continue;
    }
    const std::int64_t n = vtl::store::_num(vtl::json::member(*record, "max"));
    if (n < seen) ++lowered;
    seen = std::max(seen, n);
  }
  savers.join();
  ASSERT_EQ(raw, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(lowered, 0);

  std::int64_t acknowledged = 0;
  for (const char* acks : {"io/acks.1", "io/acks.2"}) {
    std::istringstream lines(slurp(root_ / acks));
    std::int64_t n;
    std::string answer;
    while (lines >> n >> answer) {
      EXPECT_EQ(answer, "true") << "save of " << n;
      if (answer == "true") acknowledged = std::max(acknowledged, n);
    }
  }
  const auto last = vtl::json::parse(file("GameData.json").value_or(""));
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(vtl::store::_num(vtl::json::member(*last, "max")), acknowledged);
}

TEST_F(SaveTool, WrongUseIsReportedOnStandardError) {
  for (const char* args : {"", "bogus", "restore", "restore 9", "restore x", "where extra", "format a b"}) {
    SCOPED_TRACE(args);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("vantorel-save: "), std::string::npos);
  }
  const Outcome help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: vantorel-save"), std::string::npos);
}

}  // namespace
