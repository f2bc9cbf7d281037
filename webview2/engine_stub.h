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
  // What the stand-in page posts to the launcher when the bridge's flush runs
  // in it (a script that names __vtl_flush): as bridge.js does, the calls it
  // sends and then its "flushed" notice. Posted before the script is reported
  // finished, or after it when `posts_after_done` (WebView2 promises neither).
  std::vector<std::string> flush_posts{};
  bool posts_after_done = false;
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
