// The save tool on Windows, run as a child process: wide paths on its command
// line and in its environment, and standard streams that carry bytes unchanged.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The status starts as a value no successful run gives, so a run that returns early, without pipes
// or a process, also fails the caller's check for 0.
struct ToolRun {
  DWORD status = 0xFFFFFFFF;
  std::string out;
};

// Every program of the build lands in one folder: the tool is beside this test.
fs::path save_tool() {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return fs::path(std::wstring(self, n)).parent_path() / L"vantorel-save.exe";
}

// The test folder's name holds spaces, so an unquoted path would reach the tool as several
// arguments.
std::wstring quoted(const std::wstring& arg) {
  return L"\"" + arg + L"\"";  // no quotes or trailing backslashes in these arguments
}

// Runs the tool with `args`, `input` on its standard input.
ToolRun run_tool(const std::wstring& args, const std::string& input) {
  ToolRun run;
  // Both ends of each pipe are created inheritable, then this process's ends are taken back out: a
  // child holding its own copy of in_write would never see its input end.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  if (!::CreatePipe(&in_read, &in_write, &inherit, 0) || !::CreatePipe(&out_read, &out_write, &inherit, 0)) {
    ADD_FAILURE() << "no pipes";
    return run;
  }
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // CreateProcessW may write into the command line it is given, so this is a modifiable string of
  // its own.
  std::wstring command = quoted(save_tool().wstring()) + L" " + args;
  PROCESS_INFORMATION process{};
  // The null environment hands the child this process's own, which is how VTL_SAVE_DIR reaches the
  // tool in the last part of the test.
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  ::CloseHandle(in_read);
  ::CloseHandle(out_write);
  if (!started) {
    ADD_FAILURE() << "the tool did not start";
    ::CloseHandle(in_write);
    ::CloseHandle(out_read);
    return run;
  }
  // Writing happens on a second thread while this one reads, so neither side can block for good on
  // a full pipe. Closing in_write afterwards is what ends the tool's input.
  std::thread feeder([&] {
    DWORD written = 0;
    ::WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    ::CloseHandle(in_write);
  });
  // The loop ends when ReadFile fails, once no write end is left open; this process's copy of
  // out_write had to be closed first.
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) && n > 0) run.out.append(buffer, n);
  // The thread uses locals by reference, so it must finish before they go.
  feeder.join();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::GetExitCodeProcess(process.hProcess, &run.status);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(out_read);
  return run;
}

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class SaveToolWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / (L"vtl-tool-" + std::to_wstring(random())) /
            L"\u0421\u043e\u0445\u0440 \u4fdd\u5b58 \U0001F3AE";
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_.parent_path(), ec);
  }
  fs::path root_;
};

TEST_F(SaveToolWin32, WidePathsAndBinaryStreams) {
  const fs::path file = root_ / L"r\u00e9cord.json";
  // Binary mode keeps the CR LF as written, and the temporary stream closes at the end of the
  // statement, before the tool opens the file.
  std::ofstream(file, std::ios::binary) << "{\"a\":\r\n [1,2,{\"b\":\"\xc3\xa9\"}]}";
  const std::string formatted = "{\"a\": [1, 2, {\"b\": \"\xc3\xa9\"}]}";

  struct Case {
    const char* name;
    std::wstring args;
    std::string input;
    std::string out;
  };
  // Output is compared byte for byte: a stream in text mode would turn "progress: 7\n" into
  // "progress: 7\r\n" and fail the last case.
  const Case cases[] = {
      {"a file named on the command line", L"format " + quoted(file.wstring()), "", formatted},
      {"standard input with CR LF inside", L"format", "{\"a\":\r\n [1,2,{\"b\":\"\xc3\xa9\"}]}", formatted},
      {"line ends stay LF", L"progress", "{\"max\": 7}", "progress: 7\nvesk: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_tool(c.args, c.input);
    EXPECT_EQ(run.status, 0u);
    EXPECT_EQ(run.out, c.out);
  }

  ASSERT_TRUE(::SetEnvironmentVariableW(L"VTL_SAVE_DIR", root_.c_str()));
  const ToolRun where = run_tool(L"where", "");
  ::SetEnvironmentVariableW(L"VTL_SAVE_DIR", nullptr);
  EXPECT_EQ(where.status, 0u);
  EXPECT_NE(where.out.find("save_dir: " + utf8(root_ / L"Vantorel") + "\n"), std::string::npos) << where.out;
  EXPECT_TRUE(fs::is_directory(root_ / L"Vantorel")) << "the probe made the save folder under the wide name";
}

}  // namespace
