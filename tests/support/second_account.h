#pragma once
// Another user of the machine, for tests that do what a second local account
// would: as root, the account vtltest (made with useradd when it is missing)
// and shell commands run as it through setpriv. Without root there is none,
// and the tests that need one skip. POSIX only.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vtl::test {

inline constexpr char kSecondAccount[] = "vtltest";

// Whether the second account can be used, made now when missing.
inline bool have_second_account() {
  if (::geteuid() != 0) return false;
  const std::string exists = std::string("id -u ") + kSecondAccount + " >/dev/null 2>&1";
  if (std::system(exists.c_str()) == 0) return true;
  // Another test may make it at the same moment: then it is there all the same.
  (void)std::system((std::string("useradd -M ") + kSecondAccount + " >/dev/null 2>&1").c_str());
  return std::system(exists.c_str()) == 0;
}

// Runs the shell command `command` as the second account, in its own groups
// only; whether it ran and exited with 0.
inline bool as_second_account(const std::string& command) {
  std::string quoted;
  for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string line = std::string("setpriv --reuid=") + kSecondAccount + " --regid=" + kSecondAccount +
                           " --clear-groups sh -c '" + quoted + "'";
  const int status = std::system(line.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vtl::test
