// The written text form: layout, doubles, strings, byte for byte.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/number_format.h"

namespace vtl::json {
namespace {

// Builds values in memory, writes them, and compares the text with literals or with a second way
// of reaching the same answer, such as std::to_chars, the reader, or the joined parts of a cut
// text. The table tests fix the layout of containers, numbers and strings; many of them also parse
// the text back. The later tests use the form of write that hands pieces to a callback, where
// whole text from to_text is the reference for cuts, pieces and refusal.
TEST(JsonWriter, WorkedExampleIsWrittenByteForByte) {
  Object game_data{
      {"vtl_prog_v2", "12"}, {"vtl_vesk_v1", "3"}, {"note", "Caf\xC3\xA9 \"Z\"\n"}, {"ratio", 0.5},
      {"on", true},          {"off", nullptr},     {"list", Array{1, 2.0, "a/b"}}};
  const Document record = Object{{"max", 12}, {"vesk", 3}, {"gameData", std::move(game_data)}};
  const std::string expected =
      "{\"max\": 12, \"vesk\": 3, \"gameData\": {\"vtl_prog_v2\": \"12\", \"vtl_vesk_v1\": \"3\", \"note\": "
      "\"Caf\xC3\xA9 \\\"Z\\\"\\n\", \"ratio\": 0.5, \"on\": true, \"off\": null, \"list\": [1, 2.0, "
      "\"a/b\"]}}";
  const std::string text = to_text(record);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.size(), 166u);  // 165 characters, é takes two bytes
  // Equality is strict about member order and about 2 against 2.0, so this also shows that the
  // text keeps both.
  EXPECT_EQ(parse(text), record);
}

TEST(JsonWriter, LayoutOfContainersAndLeaves) {
  struct Case {
    const char* name;
    Literal value;
    std::string_view text;
  };
  const Case cases[] = {
      {"empty containers", Object{{"a", Array{}}, {"b", Object{}}}, R"({"a": [], "b": {}})"},
      {"nested arrays", Array{Array{Array{}}, Array{1, Array{2}}}, "[[[]], [1, [2]]]"},
      {"literals", Array{true, false, nullptr}, "[true, false, null]"},
      {"keys in insertion order", Object{{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z": 1, "a": 2, "m": 3})"},
      {"int64 ends",
       Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
       "[-9223372036854775808, 9223372036854775807]"},
      {"big whole numbers", Array{BigInt{"-123456789012345678901234567890"}, BigInt{"9223372036854775808"}},
       "[-123456789012345678901234567890, 9223372036854775808]"},
      {"top-level string", "x", R"("x")"},
      {"top-level number", -5, "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(Document(c.value)), c.text);
  }
}

TEST(JsonWriter, DoublesAreShortestDigitsLaidOutByExponent) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The exponent is that of the leading digit. From -4 to 15 the digits are laid out in full, with
  // .0 after a whole number; outside that range the form is scientific, with at least two exponent
  // digits. So 1e15 is spelled out and 1e16 becomes 1e+16.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},  // exponent -4: still fixed
      {-0.0001, "-0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},  // exponent -5: scientific
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},  // exponent 15: still fixed
      {1234567890123456.8, "1234567890123456.8"},
      {1e16, "1e+16"},  // exponent 16: scientific
      {1.2345678901234567e19, "1.2345678901234567e+19"},
      {1e300, "1e+300"},
      {-2.5e-100, "-2.5e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "x";
    append_double(out, c.value);
    EXPECT_EQ(out, "x" + std::string(c.text));
    EXPECT_EQ(to_text(Value(c.value)), c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(parse(c.text)->root(), Value(c.value)) << "reads back to the same double";
    }
  }
}

// Doubles of a few decimals take a short way to their text: it must give the
// same shortest digits as the general one, for them and for their neighbours.
TEST(JsonWriter, DoublesOfFewDecimalsHaveTheShortestDigits) {
  // The significant digits of a text, without sign, point, exponent or the
  // zeros that lead or trail them.
  const auto digits_of = [](std::string_view text) {
    std::string d;
    for (const char c : text.substr(0, text.find('e'))) {
      if (c >= '0' && c <= '9') d += c;
    }
    const auto first = d.find_first_not_of('0');
    // Zero has no significant digit; without this return, erasing from npos below would throw.
    if (first == std::string::npos) return std::string("0");
    // Two layouts of one number now agree: 0.00012345 collects 000012345 and 1.2345e-04 collects
    // 12345, and both end as 12345.
    d.erase(0, first);
    d.erase(d.find_last_not_of('0') + 1);
    return d;
  };
  std::uint64_t state = 12345;
  // The start value is fixed, so the sequence repeats on each run. Multiplication wraps at 64
  // bits, and the shift drops the 11 low bits, leaving 53.
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 11;
  };
  std::vector<double> values = {1e-4,  1e11, 99999999999.9999, 0.1, 0.3, 2.675, 1.005,
                                12.25, -7.5, 1e-4 * 0.99};
  for (int i = 0; i < 200'000; ++i) {
    const double scale[] = {1, 10, 100, 1000, 10000, 100000};
    const double v = static_cast<double>(next() % 100'000'000'000'000u) / scale[next() % 6];
    values.push_back(next() % 2 ? v : -v);
    // The next double up lies too close to v for v's few digits to name it, so a short way that
    // rounds too freely would fail here.
    values.push_back(std::nextafter(v, 1e300));
    double bits;
    // Fills all 64 bits: a 53-bit draw shifted up by 11 leaves the low 11 bits zero, and the
    // second draw supplies them. The resulting doubles spread over all exponents, not just those
    // of short decimals.
    const std::uint64_t raw = next() << 11 | next() % 2048;
    std::memcpy(&bits, &raw, sizeof bits);
    if (std::isfinite(bits)) values.push_back(bits);
  }
  for (const double v : values) {
    std::string text;
    append_double(text, v);
    // Without a precision argument, to_chars gives the shortest digits that read back to v. Only
    // digits are compared because the layouts differ: 100.0 here is 1e+02 there, and both reduce
    // to 1. It writes no terminating NUL, so the end pointer gives the length.
    char shortest[64];
    const char* end =
        std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific).ptr;
    ASSERT_EQ(digits_of(text), digits_of(std::string_view(shortest, end - shortest))) << text;
    const auto back = parse(text);
    // A whole double must keep its .0, or the reader would return an integer instead.
    ASSERT_TRUE(back && back->root().is_real()) << text;
    ASSERT_EQ(back->root().as_real(), v) << text;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    // Held as std::string because one case starts with a NUL byte, where a plain char pointer
    // would seem to end.
    std::string value;
    std::string_view text;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls as lower-case \\u", std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"solidus and DEL as themselves", "/\x7f", "\"/\x7f\""},
      {"letters beyond ASCII as themselves", "\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"U+2028, U+2029 as themselves", "\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"beyond U+FFFF as four bytes", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"U+D7FF and U+E000 as themselves", "\xED\x9F\xBF\xEE\x80\x80", "\"\xED\x9F\xBF\xEE\x80\x80\""},
      // A lone surrogate cannot be UTF-8: it is written as an escape rather than
      // failing the write (which would block every later save).
      {"lone high surrogate", "a\xED\xA0\x80z", R"("a\ud800z")"},
      {"lone low surrogate", "\xED\xBF\xBF", R"("\udfff")"},
      {"low before high", "\xED\xB8\x80\xED\xA0\xBD", R"("\ude00\ud83d")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(Document(Literal(c.value))), c.text);
    EXPECT_EQ(to_text(Document(Object{{c.value, 1}})), "{" + std::string(c.text) + ": 1}") << "keys alike";
    EXPECT_EQ(parse(c.text)->root().as_string(), c.value) << "reads back to the same string";
  }
}

// Every cut in every container of a nested value, in arrays and objects, at
// the top and below, before short and long elements: the two parts join to
// the whole text.
TEST(JsonWriter, ThePartsOnEitherSideOfACutJoinToTheWholeText) {
  const std::string lone = "a\xED\xA0\x80\"";
  const Document doc = Object{{"a", Array{1, Object{{"x", Array{}}, {"y", lone}, {"z", Object{}}}, 2.5}},
                              {"b", Object{{"k", nullptr}, {"l", Array{Array{1, 2}, "s"}}}},
                              {lone, true},
                              {"d", Array{Object{{"e", 1}}, Object{{"f", 2}}, std::string(300, 'q')}}};
  const std::string whole = to_text(doc);
  // A null from starts at the beginning of the text and a null to runs to its end, so two nulls
  // give everything.
  const auto text_of = [&](const Cut* from, const Cut* to) {
    std::string text;
    EXPECT_TRUE(write(
        doc.root(),
        [&](std::string_view piece) {
          text += piece;
          return true;
        },
        from, to));
    return text;
  };
  EXPECT_EQ(text_of(nullptr, nullptr), whole);
  std::size_t cuts = 0;
  // Each container, found by walking the value with the path that leads to it.
  std::vector<std::vector<std::size_t>> paths{{}};
  // The paths serve as a stack that starts with the empty path, the root. Each container found
  // adds its own path, so nested ones are visited in later rounds.
  while (!paths.empty()) {
    const std::vector<std::size_t> path = paths.back();
    paths.pop_back();
    const Value* at = &doc.root();
    for (const std::size_t i : path) at = at->is_array() ? &at->as_array()[i] : &at->members()[i].value;
    for (std::size_t i = 0; i < at->size(); ++i) {
      const Value& e = at->is_array() ? at->as_array()[i] : at->members()[i].value;
      if (e.is_array() || e.is_object()) {
        paths.push_back(path);
        paths.back().push_back(i);
      }
      if (i == 0) continue;
      const Cut cut{path, i};
      SCOPED_TRACE(::testing::PrintToString(path) + " before " + std::to_string(i));
      EXPECT_EQ(text_of(nullptr, &cut) + text_of(&cut, nullptr), whole);
      ++cuts;
    }
  }
  // A container of n elements has n - 1 places. The root gives 3, a gives 2 and its inner object
  // 2, b gives 1, l gives 1 and its first array 1, and d gives 2: together 12.
  EXPECT_EQ(cuts, 12u) << "every place between two elements was cut";
}

TEST(JsonWriter, ACutIsFoundInTheFullestContainerOnTheWayDown) {
  Object many;
  for (int i = 0; i < 100; ++i) many.push_back({"level_" + std::to_string(i), Array{i}});
  const Document record = Object{{"max", 3}, {"gameData", std::move(many)}, {"list", Array{1, 2}}};
  const auto cut = cut_near(record.root(), 40);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->path, std::vector<std::size_t>{1});
  // The path {1} leads to gameData, the second member of the root. Of its 100 members, 60 come
  // before the cut and the 40 asked for come after it.
  EXPECT_EQ(cut->index, 60u);
  EXPECT_FALSE(cut_near(Document(Object{{"blob", std::string(1000, 'x')}, {"n", Array{1}}}).root(), 40))
      << "no container with elements enough";
  EXPECT_FALSE(cut_near(Document(Literal("text")).root(), 40));
}

TEST(JsonWriter, InPiecesGivesTheSameTextAndStopsWhenRefused) {
  // Escapes and a lone surrogate on both sides of every piece boundary.
  std::string big;
  while (big.size() < 3 * kWritePiece) big += "abc\"\n\x01\xED\xA0\x80\xC3\xA9/";
  // Each 12-byte unit of big takes 22 bytes once escaped, and big appears twice, so the text is
  // more than eleven times kWritePiece long.
  const Document doc = Array{Object{{"s", big}, {"n", 1.5}}, big, -7};
  const Value& value = doc.root();
  const std::string whole = to_text(value);

  std::string pieces;
  std::size_t calls = 0;
  EXPECT_TRUE(write(value, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), kWritePiece);
    EXPECT_FALSE(piece.empty());
    pieces += piece;
    ++calls;
    return true;
  }));
  EXPECT_EQ(pieces, whole);
  EXPECT_GE(calls, whole.size() / kWritePiece);

  calls = 0;
  // The callback accepts the first piece and refuses the second, so write must return false with
  // calls at exactly 2.
  EXPECT_FALSE(write(value, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u) << "nothing more after the refusal";
}

TEST(JsonWriter, AppendsWithoutTouchingWhatIsThere) {
  std::string out = "prefix ";
  write(Document(Array{1, "a"}).root(), out);
  EXPECT_EQ(out, R"(prefix [1, "a"])");
  EXPECT_EQ(decimal(-12), "-12");
  EXPECT_EQ(decimal(0), "0");
}

}  // namespace
}  // namespace vtl::json
