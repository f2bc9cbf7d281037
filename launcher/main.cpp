// The launcher: runs game.html, beside this program, as a desktop application.

#include <cstdio>
#include <cstdlib>

#include "launcher/host.h"
#include "launcher/startup.h"

namespace {

int run() {
  try {
    vtl::settle_program_paths();
    return vtl::start(vtl::HTML_FILE(), vtl::make_platform_host);
  } catch (...) {
    return EXIT_FAILURE;  // an unguarded start-up step failed; no message of our own
  }
}

}  // namespace

int main() {
  const int status = run();
  // The content server's thread runs until the end. Returning from main would
  // run the static destructors under it (asio's thread-specific slot of the
  // running handler among them), so the process ends here without them. Saves
  // have finished by now: start() waits for them.
  std::fflush(nullptr);
  std::_Exit(status);
}
