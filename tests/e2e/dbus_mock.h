#pragma once
// The desktop's D-Bus services for the end-to-end tests: python3-dbusmock
// (with Debian's /usr/bin/python3) on a private bus of the test's own.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/child_process.h"

namespace vtl::e2e {

// A shell word for `s`.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A private bus with dbusmock services on it.
class MockService {
 public:
  // `bus_kind` is "session" or "system": the variable that names the bus to
  // the mock (and to the launcher). `mock_args`: dbusmock's own arguments.
  MockService(const std::filesystem::path& dir, const std::string& bus_kind,
              const std::vector<std::string>& mock_args)
      : dir_(dir), bus_kind_(bus_kind) {
    using namespace std::chrono_literals;
    const std::filesystem::path socket = dir / (bus_kind + "_bus");
    address_ = "unix:path=" + socket.string();
    // A bus that starts no services of its own (the desktop's accessibility
    // bus among them): only the mocks answer.
    const std::filesystem::path config = dir / (bus_kind + "_bus.conf");
    test::write_file(config, "<busconfig><type>session</type><listen>" + address_ +
                                 "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>");
    bus_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                 "--nopidfile"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, "/", dir / (bus_kind + "_bus.log"));
    if (!eventually([&] { return std::filesystem::exists(socket); }, 10s)) throw std::runtime_error("no bus");
    env_ = (bus_kind == "system" ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") + address_;
    add(mock_args);
  }

  // One more dbusmock service on the same bus (none for no arguments).
  void add(const std::vector<std::string>& mock_args) {
    if (mock_args.empty()) return;
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock"};
    argv.insert(argv.end(), mock_args.begin(), mock_args.end());
    const std::string log =
        bus_kind_ + "_mock" + (mocks_.empty() ? "" : std::to_string(mocks_.size())) + ".log";
    mocks_.push_back(std::make_unique<test::Child>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin", env_},
                                                   "/", dir_ / log));
  }

  const std::string& env() const { return env_; }
  const std::string& address() const { return address_; }

  // Ends the bus at once, as the end of a session under dbus-run-session
  // does; its mocks lose it.
  void end_bus() { bus_.reset(); }

  // gdbus call on a mock's service; its output (an error's text included).
  std::string call(const std::string& name, const std::string& path, const std::string& method,
                   const std::vector<std::string>& args = {}) const {
    std::string command = "/usr/bin/gdbus call --address " + shell_quote(address_) + " --dest " + name +
                          " --object-path " + path + " --method " + method;
    for (const auto& a : args) command += " " + shell_quote(a);
    return test::capture(command + " 2>&1");
  }

 private:
  std::filesystem::path dir_;
  std::string bus_kind_;
  std::string address_;
  std::string env_;
  std::unique_ptr<test::Child> bus_;
  std::vector<std::unique_ptr<test::Child>> mocks_;
};

}  // namespace vtl::e2e
