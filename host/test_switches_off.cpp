// A player's build: no switch is read, and none is named.

#include "host/test_switches.h"

namespace vtl::test_switches {

bool built_in() {
  return false;
}

std::string blank_renderer() {
  return {};
}

}  // namespace vtl::test_switches
