#pragma once
// Test support: run a program as a child process, with its own environment,
// and see how and when it ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vtl::test {

struct Ending {
  bool exited = false;  // ended by itself (not killed by a signal, not timed out)
  int status = -1;      // its exit status when `exited`
  bool timed_out = false;
  std::chrono::milliseconds after{0};  // since the start
};

class Child {
 public:
  // Starts argv[0] with exactly `env` ("NAME=value" entries) in folder `cwd`,
  // its output (standard output and error) appended to `output` when given.
  // Throws std::runtime_error when it cannot be started.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& cwd, const std::filesystem::path& output = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills it when still running

  pid_t pid() const { return pid_; }
  bool running();
  // Waits until it ends or `timeout` passes (then kills it).
  Ending wait(std::chrono::milliseconds timeout);
  void kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Ending ending_;
  std::chrono::steady_clock::time_point started_;
};

// Runs a shell command and returns what it wrote to standard output.
std::string capture(const std::string& command);

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& file, const std::string& text);
std::string read_file(const std::filesystem::path& file);

}  // namespace vtl::test
