// The test suites' build: the switches are read.

#include <cstdlib>

#include "host/test_switches.h"

namespace vtl::test_switches {

bool built_in() {
  return true;
}

std::string blank_renderer() {
  const char* value = std::getenv("VTL_TEST_BLANK_RENDERER");
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace vtl::test_switches
