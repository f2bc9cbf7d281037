/*
 * Turns the root window's pixels into a byte array that tests query by point or by box. take()
 * fills it by way of a raw file in a temporary folder, at() indexes it, and share() counts the
 * sampled pixels that near() accepts.
 */
#include "tests/e2e/screen.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/child_process.h"

namespace vtl::e2e {

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::string hex(Rgb colour) {
  // Seven characters and the terminating null; the masks hold each channel to two digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r & 0xff, colour.g & 0xff, colour.b & 0xff);
  return text;
}

std::optional<Screen> Screen::take(const XSession& x, const std::filesystem::path& keep) {
  test::TempDir dir;
  const std::filesystem::path raw = dir.path() / "screen.rgb";
  x.x("import -window root -depth 8 rgb:'" + raw.string() + "'");
  Screen screen;
  const std::string bytes = test::read_file(raw);
  // The length is the only sign of a failed or partial import, and at() relies on it for its
  // indexing.
  if (bytes.size() != static_cast<std::size_t>(XSession::kWidth) * XSession::kHeight * 3) return std::nullopt;
  screen.width_ = XSession::kWidth;
  screen.height_ = XSession::kHeight;
  screen.rgb_.assign(bytes.begin(), bytes.end());
  if (!keep.empty()) {
    test::capture("convert -size " + std::to_string(screen.width_) + "x" + std::to_string(screen.height_) +
                  " -depth 8 rgb:'" + raw.string() + "' '" + keep.string() + "' 2>/dev/null");
  }
  return screen;
}

Rgb Screen::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  // Rows follow one another unpadded: on a screen 1280 wide, (2, 1) starts at (1280 + 2) * 3 =
  // 3846.
  const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return Rgb{rgb_[at], rgb_[at + 1], rgb_[at + 2]};
}

double Screen::share(const XSession::Box& box, Rgb colour, int tolerance, int step) const {
  int all = 0, alike = 0;
  // `step` must be positive or the loops never end. A box 20 wide at step 8 is sampled at offsets
  // 0, 8 and 16; points off the screen count as black.
  for (int y = box.y; y < box.y + box.height; y += step) {
    for (int x = box.x; x < box.x + box.width; x += step) {
      ++all;
      if (near(at(x, y), colour, tolerance)) ++alike;
    }
  }
  return all == 0 ? 0.0 : static_cast<double>(alike) / all;
}

}  // namespace vtl::e2e
