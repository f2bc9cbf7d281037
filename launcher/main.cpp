// The launcher: runs game.html, beside this program, as a desktop application.

#include <cstdio>
#include <cstdlib>

#include "launcher/host.h"
#include "launcher/startup.h"

int main() {
  const int status = vtl::run_program(vtl::make_platform_host);
  // The content server's thread runs until the end. Returning from main would
  // run the static destructors under it (asio's thread-specific slot of the
  // running handler among them), so the process ends here without them. Saves
  // have finished by now: start() waits for them.
  std::fflush(nullptr);
  std::_Exit(status);
}
