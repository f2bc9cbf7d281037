#include "host/blank_check.h"

#include <algorithm>

namespace vtl {

BlankCheck::Verdict BlankCheck::frames(std::uint64_t frames, Ms at, bool on_screen) {
  if (blank_) return Verdict::blank;
  const std::optional<Ms> last = last_;
  last_ = at;
  // The first report only starts the page's clock; one from a new page (a
  // reload's clock starts again at 0) likewise.
  if (!last || at <= *last) return Verdict::watching;
  if (frames == 0 || !on_screen) return Verdict::watching;
  counted_ += std::min(at - *last, kReportGap);
  if (!confirming_) {
    if (counted_ < kBound) return Verdict::watching;
    confirming_ = true;
    counted_ = Ms{0};
    return Verdict::look_again;
  }
  if (counted_ < kConfirmBound) return Verdict::watching;
  blank_ = true;
  return Verdict::blank;
}

}  // namespace vtl
