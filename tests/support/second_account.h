#pragma once
// Another user of the machine, for tests that do what a second local account
// would: as root, the account vtltest (made with useradd when it is missing)
// and shell commands run as it through setpriv. Without root there is none,
// and the tests that need one skip. POSIX only.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

namespace vtl::test {

inline constexpr char kSecondAccount[] = "vtltest";

// Whether the second account can be used, made now when missing.
inline bool have_second_account() {
  if (::geteuid() != 0) return false;
  const std::string exists = std::string("id -u ") + kSecondAccount + " >/dev/null 2>&1";
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (std::system(exists.c_str()) == 0) return true;
    // Another test may make it at the same moment: useradd then fails on the
    // account files' lock, and the account is there, or soon will be.
    (void)std::system((std::string("useradd -M ") + kSecondAccount + " >/dev/null 2>&1").c_str());
    if (std::system(exists.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The game's page asked for on 127.0.0.1:`port`, over a connection of the
// shell's own (/dev/tcp), as the second account or else as the test itself
// (the player); what came back, then "[ended <status>]".
inline std::string ask_for_page(bool as_second_account, const std::string& port) {
  const std::string as = as_second_account ? std::string("setpriv --reuid=") + kSecondAccount +
                                                 " --regid=" + kSecondAccount + " --clear-groups "
                                           : "";
  return capture("cd / && timeout 20 " + as + "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port +
                 " && printf \"GET /game.html HTTP/1.0\\r\\nHost: 127.0.0.1:" + port +
                 "\\r\\n\\r\\n\" >&3 && cat <&3' 2>/dev/null; echo \"[ended $?]\"");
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
