#pragma once
// The stand-in web engine of the Windows window tests: it loads nothing, and
// runs a script by noting it down and reporting it finished a little later.
// The controls below may be used from any thread.

#include <string>
#include <vector>

namespace vtl::win32::stub {

struct Settings {
  bool fail_start = false;  // EngineRuntime::start fails, as without an engine installed
  int script_ms = 10;       // how long each script takes; below zero: it never finishes
};

void configure(const Settings& settings);

// A script that begins with this, then the page's address, a line end and a
// text, makes the stand-in page post that text to the launcher, as page script
// does through the bridge.
inline constexpr char kPagePost[] = "vtl-stub-post ";
// Every script started so far, in order.
std::vector<std::string> scripts();
// The address of the page of the last window the engine was put into, and the
// bridge script it was given.
std::string last_url();
std::string last_bridge_script();
// How often a window gave the page the keyboard focus.
int focus_count();

}  // namespace vtl::win32::stub
