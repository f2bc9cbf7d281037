#pragma once
// What the player sees: the pixels of an X display's whole screen, taken at
// once, for the tests that check what a page drew.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vtl::e2e {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Whether each channel of `a` is within `tolerance` of `b`'s.
bool near(Rgb a, Rgb b, int tolerance = 24);
// "#rrggbb".
std::string hex(Rgb colour);

class Screen {
 public:
  // The screen of `x` now (ImageMagick's import); nullopt when it cannot be
  // had. `keep`: a PNG of it is left there too, for a failure's reader.
  static std::optional<Screen> take(const XSession& x, const std::filesystem::path& keep = {});

  int width() const { return width_; }
  int height() const { return height_; }
  // The pixel at (x, y); black outside the screen.
  Rgb at(int x, int y) const;
  // The share (0 to 1) of the pixels of the box whose colour is near `colour`,
  // sampled every `step` pixels each way.
  double share(const XSession::Box& box, Rgb colour, int tolerance = 24, int step = 8) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace vtl::e2e
