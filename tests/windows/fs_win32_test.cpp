// The Windows file layer and the Windows sides of the environment, with real
// files in a temporary folder: the replace that waits out a brief lock, the
// backup copy's time, wide environment values, the home folder
// and the program's own path.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <utility>

#include "base/env.h"
#include "base/program_file.h"
#include "program/startup.h"
#include "save_store/fs.h"

namespace vtl::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder name outside every ANSI code page: the paths must stay wide.
const wchar_t kWideName[] = L"\u0421\u043e\u0445\u0440 \u4fdd\u5b58 \U0001F3AE";

class Win32FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / (L"vtl-win-" + std::to_wstring(random())) / kWideName;
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_.parent_path(), ec);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path root_;
};

// A clock that moves on by itself: each sleep on it ends at once, its time
// reached, after `on_sleep` has been told how many sleeps there have been.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::function<void(int)> on_sleep)
      : on_sleep_(std::move(on_sleep)), now_(std::chrono::steady_clock::now()), start_(now_) {}
  time_point now() const override { return now_; }
  void sleep_until(time_point t) const override {
    on_sleep_(++sleeps_);
    if (t > now_) now_ = t;
  }
  int sleeps() const { return sleeps_; }
  std::chrono::steady_clock::duration passed() const { return now_ - start_; }

 private:
  const std::function<void(int)> on_sleep_;
  mutable time_point now_;
  const time_point start_;
  mutable int sleeps_ = 0;
};

TEST_F(Win32FsTest, WritesReadsAndReplacesUnderWidePaths) {
  Fs& files = platform_fs();
  const fs::path target = root_ / L"GameData.json";
  const fs::path tmp = root_ / L"GameData.json.tmp";
  write(target, "old");

  FileHandle file;
  ASSERT_FALSE(files.open_for_write(tmp, file));
  EXPECT_FALSE(files.write(file, "new"));
  EXPECT_FALSE(files.flush(file));
  EXPECT_FALSE(files.sync(file));
  EXPECT_FALSE(files.close(file));
  EXPECT_FALSE(files.replace(tmp, target));

  std::string text;
  EXPECT_FALSE(files.read_file(target, text));
  EXPECT_EQ(text, "new");
  bool there = true;
  EXPECT_FALSE(files.exists(tmp, there));
  EXPECT_FALSE(there);
  EXPECT_TRUE(files.read_file(root_, text)) << "a folder does not read as a file";
  EXPECT_TRUE(files.read_file(root_ / L"missing" / L"x", text));
}

// Scanners and indexers hold a fresh file for a moment; a replace refused for
// that must not lose the save, yet a lock that stays is a failure. The scanner
// lets go at a try again of the replace's, or never; the replace's clock tells
// what ended it.
TEST_F(Win32FsTest, ReplaceWaitsOutABriefLockOnly) {
  struct Case {
    const char* name;
    const wchar_t* locked;  // which file the scanner holds
    int let_go_at;          // the sleep before a try again at which the scanner lets go; 0: never
    bool replaced;
  };
  const Case cases[] = {
      {"target held briefly", L"GameData.json", 3, true},
      {"new file held briefly", L"GameData.json.tmp", 3, true},
      {"target held too long", L"GameData.json", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = root_ / L"GameData.json";
    const fs::path tmp = root_ / L"GameData.json.tmp";
    write(target, "old");
    write(tmp, "new");
    // Held open without sharing, as a virus scanner does.
    HANDLE scanner =
        ::CreateFileW((root_ / c.locked).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    const auto let_go = [&] {
      if (scanner != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(scanner, INVALID_HANDLE_VALUE));
    };
    const SteppingClock clock([&](int sleeps) {
      if (sleeps == c.let_go_at) let_go();
    });
    const std::error_code ec = make_platform_fs(clock)->replace(tmp, target);
    let_go();
    EXPECT_EQ(!ec, c.replaced) << ec.message();
    EXPECT_EQ(read(target), c.replaced ? "new" : "old");
    if (c.replaced) {
      EXPECT_EQ(clock.sleeps(), c.let_go_at) << "the first try once the scanner had let go replaced";
    } else {
      EXPECT_EQ(read(tmp), "new") << "the complete new file stays";
      // The bound's end, and not an error of another kind, ended the tries.
      EXPECT_GE(clock.passed(), kReplaceRetryFor);
      EXPECT_LT(clock.passed(), kReplaceRetryFor + kReplaceRetryStep);
    }
  }
}

TEST_F(Win32FsTest, BackupCopyKeepsTheTime) {
  const fs::path save = root_ / L"GameData.json";
  const fs::path backup = root_ / L"GameData.bak1.json";
  write(save, "S");
  write(backup, "older backup, longer than the save");
  const auto when = fs::last_write_time(save) - std::chrono::hours(24 * 400);
  fs::last_write_time(save, when);

  EXPECT_FALSE(platform_fs().copy_with_times(save, backup));
  EXPECT_EQ(read(backup), "S");
  EXPECT_EQ(fs::last_write_time(backup), when);
  EXPECT_TRUE(platform_fs().copy_with_times(root_ / L"missing.json", root_ / L"other.json"));
}

// The save lock holds against every other handle (another process's alike) until
// it is released; a file that is already gone says so when it is removed.
TEST_F(Win32FsTest, LockIsExclusiveAndMissingFilesAreTold) {
  const fs::path lock = root_ / L"GameData.lock";
  FileHandle first, second;
  ASSERT_FALSE(platform_fs().try_lock(lock, first));
  EXPECT_EQ(platform_fs().try_lock(lock, second), std::errc::resource_unavailable_try_again);
  platform_fs().unlock(first);
  ASSERT_FALSE(platform_fs().try_lock(lock, second));
  platform_fs().unlock(second);

  EXPECT_EQ(platform_fs().remove(root_ / L"gone.json"), std::errc::no_such_file_or_directory);
}

TEST_F(Win32FsTest, EnvironmentHomeAndDrives) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", root_.c_str()));
  EXPECT_EQ(env_path("APPDATA"), root_) << "read whole, as UTF-16";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", L""));
  EXPECT_TRUE(env_path("APPDATA").empty());

  ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", root_.c_str()));
  EXPECT_EQ(home_dir(), root_);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", nullptr));
  EXPECT_FALSE(home_dir().empty()) << "the known profile folder stands in";

  // Drive D, in two spellings, when it is a drive with a medium; else none.
  const std::vector<fs::path> drives = drive_candidates();
  if (drive_has_medium(L"D:\\")) {
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0].native(), L"D:\\");
    EXPECT_EQ(drives[1].native(), L"D:/");
  } else {
    EXPECT_TRUE(drives.empty());
  }
}

// Only a fixed or removable drive that holds a medium: the system's own drive
// does; a letter no drive has does not, and asks no one to insert a disk.
TEST(DriveCandidates, OnlyDrivesWithAMedium) {
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(::GetSystemWindowsDirectoryW(windows, MAX_PATH), 2u);
  const fs::path system_root = fs::path(windows).root_path();
  EXPECT_TRUE(drive_has_medium(system_root)) << system_root.string();

  const DWORD used = ::GetLogicalDrives();
  int free_letter = -1;
  for (int i = 25; i >= 3 && free_letter < 0; --i) {
    if ((used & (1u << i)) == 0) free_letter = i;
  }
  ASSERT_GE(free_letter, 0) << "every drive letter is taken";
  const std::wstring missing = std::wstring(1, static_cast<wchar_t>(L'A' + free_letter)) + L":\\";
  EXPECT_FALSE(drive_has_medium(missing));
}

TEST(ProgramFile, IsThisExecutable) {
  const fs::path self = vtl::program_file();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), L"win32_fs_test.exe");
  EXPECT_EQ(vtl::resource_path("game.html"), self.parent_path() / "game.html");
}

}  // namespace
}  // namespace vtl::store
