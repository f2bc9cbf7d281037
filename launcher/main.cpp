// The launcher: runs game.html, beside this program, as a desktop application.

#include <cstdlib>

#include "launcher/host.h"
#include "launcher/startup.h"

int main() {
  try {
    vtl::settle_program_paths();
    return vtl::start(vtl::HTML_FILE(), vtl::make_platform_host);
  } catch (...) {
    return EXIT_FAILURE;  // an unguarded start-up step failed; no message of our own
  }
}
