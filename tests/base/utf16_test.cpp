// UTF-8 <-> UTF-16 on Windows.

#include "base/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace vtl {
namespace {

TEST(Utf16, RoundTripsEveryPlaneAndReplacesWhatIsNotText) {
  const std::string text = "Save \xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  const std::wstring wide = widen(text);
  // U+1F600 does not fit in one 16-bit unit, so its four bytes turn into the pair D83D DE00.
  EXPECT_EQ(wide, L"Save \u00DCn\u00EF \u65E5\u672C \xD83D\xDE00");
  EXPECT_EQ(narrow(wide), text);
  EXPECT_EQ(widen(""), L"");
  EXPECT_EQ(narrow(L""), "");
  EXPECT_EQ(widen("a\xFF"
                  "b"),
            L"a\xFFFD"
            L"b")
      << "replaced, never dropped";
  // A high surrogate with no low one after it has no UTF-8 form; narrow puts U+FFFD, the bytes EF
  // BF BD, in its place.
  EXPECT_EQ(narrow(std::wstring(L"a\xD800"
                                L"b")),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace vtl
