/*
 * Starts a program with fork and execve in a process group of its own, then follows it to its end
 * by polling waitpid. The flag `reaped_` ties the methods together: once the child has been
 * collected, running() and kill() leave its pid alone and `ending_` holds the result. wait() is a
 * loop over running() that falls back on kill() at the deadline. The rest are small helpers for
 * shell output, temporary folders and whole files.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vtl::test {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& cwd, const std::filesystem::path& output) {
  // Built before the fork, since growing a vector may allocate, which the child must not do. The
  // pointers borrow the caller's strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string dir = cwd.string();
  const std::string log = output.string();

  started_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);  // its own group, so a kill reaches the engine's helpers too
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (!log.empty()) {
      // The copies that dup2 makes on 1 and 2 do not inherit O_CLOEXEC, so they survive execve
      // while `fd` itself closes.
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    }
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; the parent sees an ordinary exit with 127, not an exception.
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists whichever process runs first.
  setpgid(pid_, pid_);
}

Child::~Child() {
  if (!reaped_) kill();
}

bool Child::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got != pid_) return true;
  reaped_ = true;
  ending_.after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  ending_.exited = WIFEXITED(status);
  ending_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

Ending Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      ending_.timed_out = true;
      ending_.exited = false;
      return ending_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ending_;
}

void Child::kill() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // Blocks until the killed child is collected, leaving no zombie.
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  ending_.after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vtl-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vtl::test
