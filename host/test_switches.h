#pragma once
// The switches that the end-to-end tests set in the launcher's environment
// (VTL_TEST_*), to meet on a machine without them what a player's machine may
// have. Only a build made with VTL_TEST_SWITCHES=ON (the presets that run the
// tests) reads them; a player's build holds neither their names nor the code
// that reads them. Whatever a switch causes is never remembered for a start
// without it. Any thread; each call reads the environment afresh.

#include <string>

namespace vtl::test_switches {

// Whether this build reads the switches.
bool built_in();

// VTL_TEST_BLANK_RENDERER=<renderer name> (renderer.h): the check of the
// first page (first_paint_gtk.h) sees nothing drawn while that renderer
// draws, as on a stack where it fails. Empty when unset, and in a build
// without the switches.
std::string blank_renderer();

}  // namespace vtl::test_switches
