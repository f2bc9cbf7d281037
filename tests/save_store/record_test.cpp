// The record's counters: _num, _prog_of and _vesk_of.
#include "save_store/record.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/json_reader.h"

namespace vtl::store {
namespace {

using json::Value;
using namespace std::string_literals;

// The two ends of the range a counter can hold. Numbers and digit strings beyond them are expected
// to stop here, not wrap around.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// `text` read as JSON, so numbers come in as the reader makes them.
json::Document json(std::string_view text) {
  auto v = json::parse(text);
  // A failed expectation does not end the test, so the next line still runs. Rows such as NaN and
  // Infinity also need the reader to accept these words, which standard JSON does not have.
  EXPECT_TRUE(v) << text;
  // An empty document stands in after a failed parse, because reading through `v` then would be
  // undefined.
  return v ? std::move(*v) : json::Document();
}

// Numbers lose their fraction toward zero, so -12.9 gives -12 and -0.5 gives 0. Booleans count as
// 1 and 0; null, arrays and objects give 0 whatever they contain.
TEST(RecordNum, ValuesOfEachKind) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // Too large and infinite are different cases: 1e308 is still a finite double and saturates to
  // kMax, while 1e400 is past the range of a double and gives 0, like Infinity. Next to 2^63
  // doubles lie 1024 apart, so 9223372036854774784 is the last one that converts without clamping.
  const Case cases[] = {
      {"12", 12},
      {"-12", -12},
      {"12.9", 12},
      {"-12.9", -12},
      {"0.5", 0},
      {"-0.5", 0},
      {"1e3", 1000},
      {"1E2", 100},
      {"12.0", 12},
      {"1e400", 0},
      {"-1e400", 0},
      {"NaN", 0},
      {"Infinity", 0},
      {"-Infinity", 0},
      {"true", 1},
      {"false", 0},
      {"null", 0},
      {"[]", 0},
      {"[5]", 0},
      {"{}", 0},
      {R"({"a": 5})", 0},
      // Beyond 64 bits: saturates at the end of the range.
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-99999999999999999999999999", kMin},
      {"1e19", kMax},
      {"-1e19", kMin},
      {"9223372036854774784.0", 9223372036854774784},  // largest double below 2^63
      {"9223372036854775808.0", kMax},                 // 2^63
      {"-9223372036854775808.0", kMin},                // -2^63 is in range
      {"1e308", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Document v = json(c.text);
    EXPECT_EQ(_num(&v.root()), c.expected);
  }
  EXPECT_EQ(_num(nullptr), 0) << "a missing key";
}

// A string must match as a whole: white space, at most one sign, digits with single underscores
// between them, white space. Otherwise it gives 0, not the digits read so far. Hence "12.0" is 0
// as a string, though the number 12.0 gives 12.
TEST(RecordNum, StringRule) {
  struct Case {
    const char* name;
    // Holds its own length, unlike a `const char*`, which would end at the NUL and turn that row
    // into a plain "1".
    std::string text;
    std::int64_t expected;
  };
  // Literals are split after an escape where a digit follows, since "\x012" would be read as one
  // escape. Overflow must not end the scan: a hundred nines saturate, but the same digits with an
  // "x" behind them are invalid and give 0.
  const Case cases[] = {
      {"plain", "12", 12},
      {"spaces around", " 12 ", 12},
      {"plus", "+12", 12},
      {"minus", "-12", -12},
      {"tab and line feed", "\t-12\n", -12},
      {"leading zeros", "007", 7},
      {"underscore", "1_000", 1000},
      {"underscore after zero", "0_7", 7},
      {"many underscores", "1_2_3_4", 1234},
      {"many leading zeros", std::string(40, '0') + "12", 12},
      {"no-break space and ideographic space",
       "\xC2\xA0"
       "12\xE3\x80\x80",
       12},
      {"empty", "", 0},
      {"white space only", " \t ", 0},
      {"fraction", "12.0", 0},
      {"fraction of a number", "12.9", 0},
      {"trailing text", "12abc", 0},
      {"hexadecimal", "0x10", 0},
      {"exponent", "1e3", 0},
      {"space after sign", "- 5", 0},
      {"two signs", "+-1", 0},
      {"sign only", "-", 0},
      {"leading underscore", "_1", 0},
      {"trailing underscore", "1_", 0},
      {"underscore before space", "1_ ", 0},
      {"underscore after sign", "+_1", 0},
      {"two underscores", "1__000", 0},
      {"space between digits", "12 34", 0},
      {"word", "true", 0},
      {"file separator is not space",
       "\x1c"
       "12",
       0},
      {"unit separator is not space", "12\x1f", 0},
      {"zero width space is not space",
       "\xE2\x80\x8B"
       "12",
       0},
      {"control character inside",
       "1\x01"
       "2",
       0},
      {"NUL inside",
       "1\0"
       "2"s,
       0},
      {"lone surrogate",
       "\xED\xA0\x80"
       "12",
       0},
      {"bytes that are not UTF-8", "12\xFF", 0},
      {"truncated UTF-8", "12\xE3\x80", 0},
      // Every Unicode decimal digit, scripts mixed freely.
      {"Arabic-Indic one two", "\xD9\xA1\xD9\xA2", 12},
      {"full-width one two", "\xEF\xBC\x91\xEF\xBC\x92", 12},
      {"Devanagari and ASCII mixed",
       "\xE0\xA5\xA7"
       "2\xE0\xA5\xA9",
       123},
      {"mathematical bold digits", "\xF0\x9D\x9F\x8F\xF0\x9D\x9F\x97", 19},  // U+1D7CF U+1D7D7
      {"underscore between scripts", "-\xD9\xA1_\xEF\xBC\x92", -12},
      {"last digit of the table", "\xF0\x9E\xA5\x99", 9},  // U+1E959 ADLAM DIGIT NINE
      {"superscript two is not Nd", "\xC2\xB2", 0},
      {"roman numeral is not Nd", "\xE2\x85\xA0", 0},
      // Beyond 64 bits: saturates, sign kept.
      {"int64 max", "9223372036854775807", kMax},
      {"past int64 max", "9223372036854775808", kMax},
      {"int64 min", "-9223372036854775808", kMin},
      {"far past", "-" + std::string(100, '9'), kMin},
      {"far past, still invalid after", std::string(100, '9') + "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the bytes directly, not through the `json` helper, so control characters and
    // broken UTF-8 need no JSON escaping.
    const json::Document v = json::Literal(c.text);
    EXPECT_EQ(_num(&v.root()), c.expected);
  }
}

// Each character of the white-space list, on either side of the digits.
TEST(RecordNum, EveryWhiteSpaceCharacter) {
  // UTF-8 bytes. The run U+2000 to U+200A is sampled at its first, sixth and last characters.
  const char* const spaces[] = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* space : spaces) {
    // Printed in escaped form, as most of these characters would be invisible in a failure
    // message.
    SCOPED_TRACE(::testing::PrintToString(std::string(space)));
    // The minus sign shows that leading space is skipped before the sign is read, and the doubled
    // space that a run of them is accepted at the end.
    const json::Document v = json::Literal(std::string(space) + "-12" + space + space);
    EXPECT_EQ(_num(&v.root()), -12);
  }
}

// Each counter is the largest value among its keys, at the top level and inside gameData. A
// missing key counts as 0, so a negative result needs every one of them present and negative.
TEST(RecordCounters, ProgressAndVesk) {
  struct Case {
    const char* record;
    std::int64_t prog;
    std::int64_t vesk;
  };
  // With -4, -2, -3 and -9 in all four progress places the result is -2, but {"max": -4} alone
  // gives 0. A vesk inside gameData is not counted, while a max there is. A gameData that is not
  // an object is passed over and the top level still counts; key names are case-sensitive.
  const Case cases[] = {
      {R"({"max": 3, "gameData": {"vtl_prog_v2": "12"}})", 12, 0},
      {R"({"max": "7", "gameData": {"max": 9}})", 9, 0},
      {R"({"gameData": "x", "vtl_prog_v2": "5"})", 5, 0},
      {R"({"max": -4})", 0, 0},
      {R"({"max": -4, "vtl_prog_v2": "-2", "gameData": {"vtl_prog_v2": "-3", "max": -9}})", -2, 0},
      {R"({"max": 12.9})", 12, 0},
      {R"({"max": "12.9"})", 0, 0},
      {R"({"max": true})", 1, 0},
      {R"({"gameData": {"vesk": 9}})", 0, 0},
      {R"({"gameData": {"max": 9}})", 9, 0},
      {R"({"vesk": 2, "gameData": {"vtl_vesk_v1": "5"}, "vtl_vesk_v1": 3})", 0, 5},
      {R"({"vesk": " 1_0 "})", 0, 10},
      {R"({"vesk": -1, "vtl_vesk_v1": "-7", "gameData": {"vtl_vesk_v1": "-3"}})", 0, -1},
      {R"({"vesk": -1, "gameData": {"vtl_vesk_v1": "-3", "max": 4}})", 4, 0},
      {R"({"MAX": 5, "Vesk": 5, "gamedata": {"max": 5}})", 0, 0},
      {R"({"max": 99999999999999999999, "vesk": -99999999999999999999})", kMax, 0},
      {R"([{"max": 5}])", 0, 0},
      {R"("max")", 0, 0},
      {"null", 0, 0},
      {"{}", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const json::Document record = json(c.record);
    const json::Document before = record;
    EXPECT_EQ(_prog_of(record.root()), c.prog);
    EXPECT_EQ(_vesk_of(record.root()), c.vesk);
    EXPECT_EQ(record, before) << "left unchanged";
  }
}

}  // namespace
}  // namespace vtl::store
