// The start-up sequence over saves that the player's system made odd: a named
// pipe at a save path, progress left in another save folder while the first
// one was full. The window opens on time with the best progress on disk.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "host/host_fake.h"
#include "json/json_value.h"
#include "program/startup.h"
#include "save_store/operations.h"
#include "save_store/paths.h"
#include "tests/support/child_process.h"

namespace vtl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StartUpSaves : public testing::Test {
 protected:
  void SetUp() override {
    setenv("VTL_SAVE_DIR", (dir_.path() / "saves").c_str(), 1);
    setenv("APPDATA", (dir_.path() / "appdata").c_str(), 1);
    store::settle_paths();
    html_ = dir_.path() / "app" / "game.html";
    test::write_file(html_, "<title>game</title>");
  }
  void TearDown() override {
    unsetenv("VTL_SAVE_DIR");
    unsetenv("APPDATA");
  }

  // Runs the start-up sequence with a fake host whose window closes at once,
  // and gives the progress in the page's address; fails the test when the
  // start does not end (a save path that makes it wait).
  std::string start_progress() {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    const fs::path html = html_;
    std::thread([done, html] {
      std::string progress;
      {
        Program program;
        FakeHost* made = nullptr;
        const ProgramEnd ended = start(program, html, [&made] {
          auto host = std::make_unique<FakeHost>();
          host->set_loop(FakeHost::Loop::close_at_once);
          made = host.get();
          return std::unique_ptr<Host>(std::move(host));
        });
        std::smatch found;
        const std::string first = made != nullptr && !made->ops().empty() ? made->ops()[0] : "";
        if (ended.status != 0 || !std::regex_search(first, found, std::regex("\\?max=(-?[0-9]+) "))) {
          progress = "no window: " + first;
        } else {
          progress = found[1];
        }
      }  // the run's saves written, its store and host gone
      done->set_value(progress);
    }).detach();
    // A bound against a start that never ends, not a measure of its speed.
    if (answer.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the start-up never opened the window";
      return "";
    }
    return answer.get();
  }

  test::TempDir dir_;
  fs::path html_;
};

TEST_F(StartUpSaves, APipeAtASavePathNeverHoldsTheWindowBack) {
  struct Case {
    const char* name;
    const char* pipe;      // the file that is a named pipe
    const char* save;      // the save file's text, when it is not the pipe
    const char* backup;    // backup 1's text, when it is not the pipe
    const char* progress;  // in the page's address
  };
  const Case cases[] = {
      {"save file", "GameData.json", nullptr, R"({"max": 4})", "4"},
      {"backup", "GameData.bak1.json", R"({"max": 3})", nullptr, "3"},
      {"backup, save file damaged", "GameData.bak1.json", "{\"max\": 3", nullptr, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = store::SAVE_PATH().parent_path();
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / c.pipe).c_str(), 0600), 0);
    if (c.save != nullptr) test::write_file(store::SAVE_PATH(), c.save);
    if (c.backup != nullptr) test::write_file(folder / "GameData.bak1.json", c.backup);
    EXPECT_EQ(start_progress(), c.progress);
  }
}

// The first save folder fills up; the next start settles on the next folder,
// brings the record along, and the player goes on there; once the first folder
// has room again, the start after settles on it and brings the newer progress
// back.
TEST_F(StartUpSaves, ProgressFollowsThePlayerAcrossSaveFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path disk = dir_.path() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "this system does not let the test mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  setenv("VTL_SAVE_DIR", disk.c_str(), 1);

  store::settle_paths();
  ASSERT_EQ(store::SAVE_PATH(), disk / "Vantorel" / "GameData.json");
  store::Store saves;  // on the paths settled at each call
  ASSERT_TRUE(saves.save_game_data(json::Document(json::Object{{"max", 5}})));
  ASSERT_TRUE(saves.wait_for_saves(10s));

  {  // the disk fills up
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  store::settle_paths();
  ASSERT_EQ(store::SAVE_PATH(), dir_.path() / "appdata" / "Vantorel" / "GameData.json");
  EXPECT_EQ(start_progress(), "5");
  ASSERT_TRUE(saves.save_game_data(json::Document(json::Object{{"max", 9}})));
  ASSERT_TRUE(saves.wait_for_saves(10s));

  fs::remove(disk / "filler");  // room again
  store::settle_paths();
  ASSERT_EQ(store::SAVE_PATH(), disk / "Vantorel" / "GameData.json");
  EXPECT_EQ(start_progress(), "9");
  // Nothing is removed from the folder the progress came from.
  EXPECT_TRUE(fs::exists(dir_.path() / "appdata" / "Vantorel" / "GameData.json"));
}

}  // namespace
}  // namespace vtl
