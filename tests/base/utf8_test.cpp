// The one UTF-8 decoder, strict and loose, at the edges of each form.

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vtl {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, DecodesOneCharacterAndRefusesWhatIsNotOne) {
  struct Case {
    const char* name;
    std::string_view text;
    Utf8Char strict;  // length 0: refused
    // Loose lifts the checks on the decoded value, not those on the bytes: E0 80 B0 gives 0x30 and
    // F4 90 80 80 gives 0x110000, but a wrong lead byte or a missing continuation byte is refused
    // in both forms.
    Utf8Char loose;
  };
  // The sv suffix keeps the literal's full length, so the text that starts with NUL has two bytes
  // and not none.
  const Case cases[] = {
      {"empty", ""sv, {}, {}},
      {"ASCII, NUL included", "\0x"sv, {0, 1}, {0, 1}},
      {"two bytes, the lowest", "\xC2\x80"sv, {0x80, 2}, {0x80, 2}},
      {"three bytes", "\xE2\x82\xAC!"sv, {0x20AC, 3}, {0x20AC, 3}},
      {"four bytes, the highest", "\xF4\x8F\xBF\xBF"sv, {0x10FFFF, 4}, {0x10FFFF, 4}},
      {"a continuation byte cannot lead", "\x80"sv, {}, {}},
      {"C0 and C1 lead only overlong forms", "\xC1\xBF"sv, {}, {}},
      {"F5 and above lead nothing", "\xF5\x80\x80\x80"sv, {}, {}},
      {"cut short", "\xE2\x82"sv, {}, {}},
      {"a continuation byte missing", "\xE2\x28\xA1"sv, {}, {}},
      {"overlong three bytes", "\xE0\x80\xB0"sv, {}, {0x30, 3}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"sv, {}, {0xFFFF, 4}},
      {"an encoded surrogate", "\xED\xA0\x80"sv, {}, {0xD800, 3}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"sv, {}, {0x110000, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char strict = decode_utf8(c.text);
    EXPECT_EQ(strict.length, c.strict.length);
    // A refusal is told by length 0 alone; what code holds then is not part of the contract
    // checked here.
    if (c.strict.length != 0) {
      EXPECT_EQ(strict.code, c.strict.code);
    }
    const Utf8Char loose = decode_utf8(c.text, Utf8Form::loose);
    EXPECT_EQ(loose.length, c.loose.length);
    if (c.loose.length != 0) {
      EXPECT_EQ(loose.code, c.loose.code);
    }
  }
}

// Whole texts follow the strict form, so an encoded surrogate fails. One bad or unfinished
// character at the very end is enough to refuse a text that was good until then.
TEST(Utf8, AWholeTextIsUtf8OnlyToItsLastByte) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("caf\xC3"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(is_utf8("ok\xFF"));
}

}  // namespace
}  // namespace vtl
