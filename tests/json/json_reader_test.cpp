// The text form as read: what is accepted, how it is held, and what fails.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace vtl::json {
namespace {

using namespace std::string_literals;

// Feeds texts to the reader's entry points (parse, parse_taking and parse_fed) and compares what
// to_text writes back, so one string shows both the kind and the content of a value. The tables of
// cases go through check_all, which reads each text whole, in small steps, and as members that a
// Picker builds or leaves out. The other tests build their own texts for what a table can't show:
// repeated keys in large objects, who keeps the text's buffer, feeds that misbehave, and depth. A
// failed read becomes kFail, which can't be mistaken for a written value, since a string would
// come back in quotes.
constexpr std::string_view kFail = "<fail>";

// Reads `text` and writes the value back, so each case shows both the kind of
// value read (1E5 comes back as 100000.0, a double) and its exact content.
std::string rewrite(std::string_view text, Bom bom = Bom::skip) {
  const auto v = parse(text, bom);
  return v ? to_text(*v) : std::string(kFail);
}

// Reads `text` as it comes in steps of `step` bytes, as from a file read piece
// by piece.
std::optional<Document> parse_in_steps(std::string_view text, std::size_t step, Bom bom = Bom::skip,
                                       std::string* room_back = nullptr, const Picker* pick = nullptr) {
  std::string room;
  // Room for the whole text from the start: no append below has to reallocate, and parse_fed gives
  // up on a text whose bytes move between steps.
  room.reserve(text.size());
  std::size_t at = 0;
  // Appends the next piece and moves `at` on by what was really taken. "[1,2]" in steps of 3 gives
  // "[1,", then "2]"; then `at` equals the size, substr gives an empty view instead of throwing,
  // and the feed returns false, which ends the text.
  const Feed more = [&](std::string& into) {
    const std::string_view next = text.substr(at, step);
    into.append(next);
    at += next.size();
    return !next.empty();
  };
  return parse_fed(std::move(room), more, bom, room_back, pick);
}

std::string text_of(const std::optional<Document>& doc) {
  return doc ? to_text(*doc) : std::string(kFail);
}

struct Case {
  const char* name;
  std::string in;
  std::string_view out;  // the value written back, or kFail
};

// Skips the members named "skip", at the top level and inside "g".
const Picker kSkipSome = [](const std::string_view* outer, std::string_view key) {
  // A null `outer` means a top-level key. Only there does "g" open a second level of questions; a
  // "g" found deeper would be built whole.
  if (outer == nullptr && key == "g") return Pick::members;
  return key == "skip" ? Pick::skip : Pick::whole;
};

// `value` in members that are built and members that are not: the text reads
// exactly when `value` does, and what is built is the same.
void check_picked(const std::string& value) {
  // The value stands in all four places: skipped and built, at the top level and inside "g". For
  // 1E5 the text written back must be {"g": {"keep": 100000.0}, "keep": 100000.0}. An invalid
  // value spoils the text even where it is skipped.
  const std::string text = R"({"skip": )" + value + R"(, "g": {"skip": )" + value + R"(, "keep": )" + value +
                           R"(}, "keep": )" + value + "}";
  const auto full = parse(value);
  const auto picked = parse_taking(std::string(text), Bom::skip, nullptr, &kSkipSome);
  // A failed ASSERT leaves only this helper, so check_all still goes on to its next case.
  ASSERT_EQ(picked.has_value(), full.has_value()) << "a member not built is checked all the same";
  // Compared before the early return, so that texts that fail are covered as well: both sides are
  // then kFail. Steps of one byte split every token longer than a byte, also within skipped
  // members.
  EXPECT_EQ(text_of(parse_in_steps(text, 1, Bom::skip, nullptr, &kSkipSome)), text_of(picked));
  if (!picked) return;
  EXPECT_EQ(to_text(*picked),
            R"({"g": {"keep": )" + to_text(*full) + R"(}, "keep": )" + to_text(*full) + "}");
}

// Taking the array by reference lets N follow from the table, so a case can be added without
// keeping a count.
template <std::size_t N>
void check_all(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite(c.in), c.out) << "input: " << c.in;
    // Steps of 1 and 3 cut the text at different places. A quoted four-byte character has 6 bytes:
    // steps of 3 cut it once, after its second byte, while steps of 1 cut between all of them.
    for (const std::size_t step : {1, 3}) {
      EXPECT_EQ(text_of(parse_in_steps(c.in, step)), c.out) << "in steps of " << step << ": " << c.in;
    }
    check_picked(c.in);
  }
}

TEST(JsonReader, DocumentShapeAndWhiteSpace) {
  // The s suffix keeps the NUL in "[1]\0" as a fourth character; without it the string would end
  // at "[1]" and read well. In the no-break space case, the plain space before the 2 ends the hex
  // escape, which would otherwise take in the digit.
  const Case cases[] = {
      {"top-level null", "null", "null"},
      {"top-level number", "42", "42"},
      {"top-level string", R"("s")", R"("s")"},
      {"white space around and inside", " \t\r\n[ 1 ,\n2 ]\r\n ", "[1, 2]"},
      {"empty text", "", kFail},
      {"white space only", " \n\t ", kFail},
      {"second value", "[1] [2]", kFail},
      {"NUL after the value", "[1]\0"s, kFail},
      {"form feed after the value", "[1]\f", kFail},
      {"form feed before the value", "\f[1]", kFail},
      {"vertical tab as white space", "[1,\v2]", kFail},
      {"no-break space as white space", "[1,\xC2\xA0 2]", kFail},
      {"block comment", "/* c */ [1]", kFail},
      {"line comment", "[1] // c", kFail},
      {"trailing comma in array", "[1, 2,]", kFail},
      {"trailing comma in object", R"({"a": 1,})", kFail},
      {"leading comma", "[,1]", kFail},
      {"empty member", "{,}", kFail},
      {"single quotes", "['a']", kFail},
      {"unquoted key", "{a: 1}", kFail},
      {"missing colon", R"({"a" 1})", kFail},
      {"missing value", R"({"a":})", kFail},
      {"key not a string", "{1: 1}", kFail},
      {"unclosed array", "[1", kFail},
      {"unclosed object", R"({"a": 1)", kFail},
      {"extra closing bracket", "[1]]", kFail},
      {"mismatched brackets", "[1}", kFail},
      {"missing comma", "[1 2]", kFail},
      {"truncated literal", "tru", kFail},
      {"longer literal", "nulll", kFail},
      {"capitalised literal", "True", kFail},
      {"text outside strings beyond ASCII", "\xC3\xA9", kFail},
  };
  check_all(cases);
}

TEST(JsonReader, Numbers) {
  // A fraction or an exponent makes a double; without either, digits beyond int64 are kept
  // exactly. The range is judged on the whole number, not on the exponent alone: 10000e305 is
  // 1e309 and overflows, 0.001e-321 is 1e-324 and rounds to zero, and a 1 with 500 zeros and e-100
  // is still 1e400. 9007199254740993 lies halfway between two doubles and goes to the even one,
  // ending in 992.
  const Case cases[] = {
      {"zero", "0", "0"},
      {"minus zero is the whole number 0", "-0", "0"},
      {"minus zero with a fraction is a double", "-0.0", "-0.0"},
      {"fraction", "1.50", "1.5"},
      {"exponent makes a double", "1E5", "100000.0"},
      {"exponent with plus", "1e+2", "100.0"},
      {"negative exponent", "1E-2", "0.01"},
      {"zero exponent", "7e0", "7.0"},
      {"18 digits", "-999999999999999999", "-999999999999999999"},
      {"int64 max", "9223372036854775807", "9223372036854775807"},
      {"int64 min", "-9223372036854775808", "-9223372036854775808"},
      {"beyond int64", "9223372036854775808", "9223372036854775808"},
      {"below int64", "-9223372036854775809", "-9223372036854775809"},
      {"overflow gives infinity", "1e400", "Infinity"},
      {"negative overflow", "-1e400", "-Infinity"},
      {"overflow by the integer digits", "10000e305", "Infinity"},
      {"largest double", "1.7976931348623157e308", "1.7976931348623157e+308"},
      {"just past the largest double", "1.7976931348623159e308", "Infinity"},
      {"underflow gives zero", "1e-400", "0.0"},
      {"negative underflow keeps the sign", "-1e-400", "-0.0"},
      {"underflow by the fraction digits", "0.001e-321", "0.0"},
      {"below half the smallest subnormal", "2.4703282292062327e-324", "0.0"},
      {"above half the smallest subnormal", "2.4703282292062328e-324", "5e-324"},
      {"many integer digits, tiny exponent", "100000000000000000000000e-340", "1e-317"},
      {"integer digits outweigh a negative exponent", "1" + std::string(500, '0') + "e-100", "Infinity"},
      {"fraction zeros outweigh a positive exponent", "0." + std::string(500, '0') + "1e100", "0.0"},
      {"long fraction, nearest double", "0.1000000000000000055511151231257827021181583404541015625", "0.1"},
      {"tie goes to even", "9007199254740993.0", "9007199254740992.0"},
      {"huge exponent", "1e99999999999999999999", "Infinity"},
      {"huge negative exponent", "1e-99999999999999999999", "0.0"},
      {"zero with huge exponent", "0e99999999999", "0.0"},
      {"NaN", "NaN", "NaN"},
      {"Infinity", "Infinity", "Infinity"},
      {"-Infinity", "-Infinity", "-Infinity"},
      {"nan", "nan", kFail},
      {"-NaN", "-NaN", kFail},
      {"+Infinity", "+Infinity", kFail},
      {"infinity", "infinity", kFail},
      {"-infinity", "-infinity", kFail},
      {"Inf", "Inf", kFail},
      {"plus sign", "+1", kFail},
      {"leading zero", "01", kFail},
      {"leading zeros in negative", "-01", kFail},
      {"point without fraction digit", "1.", kFail},
      {"point without integer digit", ".5", kFail},
      {"minus alone", "-", kFail},
      {"exponent without digits", "1e", kFail},
      {"exponent sign without digits", "1e+", kFail},
      {"two points", "1.2.3", kFail},
      {"hexadecimal", "0x10", kFail},
  };
  check_all(cases);
}

TEST(JsonReader, WholeNumbersUpTo4300Digits) {
  // One 9 and 4299 ones make exactly 4300 digits, the longest whole number accepted; one more
  // digit fails the whole text, also inside an array.
  const std::string digits4300 = "9" + std::string(4299, '1');
  EXPECT_EQ(rewrite(digits4300), digits4300);
  EXPECT_EQ(rewrite("-" + digits4300), "-" + digits4300) << "the sign is not a digit";
  EXPECT_EQ(rewrite(digits4300 + "1"), kFail);
  EXPECT_EQ(rewrite("[" + digits4300 + "1]"), kFail);
  // The limit is for whole numbers; a double of many digits is still a double.
  EXPECT_EQ(rewrite(digits4300 + "1.0"), "Infinity");

  const auto big = parse("-" + digits4300);
  ASSERT_TRUE(big && big->root().is_big_int());
  EXPECT_EQ(big->root().as_big_int(), "-" + digits4300);
  // Both sides of the int64 limit: -2^63 still fits, and one less has to be held as digits.
  EXPECT_TRUE(parse("-9223372036854775808")->root().is_int());
  EXPECT_TRUE(parse("-9223372036854775809")->root().is_big_int());
}

TEST(JsonReader, Strings) {
  // An escaped surrogate without its partner is kept and written back as an escape, while the same
  // code point in raw UTF-8 bytes (ED A0 80) fails. After two highs and a low, the first high
  // stays alone and the second pairs up: D83D with DE00 is U+1F600, bytes F0 9F 98 80. In the
  // UTF-16 case, \000 takes its three octal digits and the 1 after it is a character of its own.
  const Case cases[] = {
      {"all escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {"\\u of either case", R"("\u00e9\u00E9")", "\"\xC3\xA9\xC3\xA9\""},
      {"\\u control", R"("\u0000\u001F")", R"("\u0000\u001f")"},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"surrogate pair upper case", R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", R"("\ud83dx")", R"("\ud83dx")"},
      {"lone high at the end", R"("\ud83d")", R"("\ud83d")"},
      {"lone low surrogate", R"("\ude00")", R"("\ude00")"},
      {"low then high", R"("\ude00\ud83d")", R"("\ude00\ud83d")"},
      {"high then other escape", R"("\ud83d\u0041")", R"("\ud83dA")"},
      {"high then short escape", R"("\ud83d\n")", R"("\ud83d\n")"},
      {"two highs then low", R"("\ud83d\ud83d\ude00")", "\"\\ud83d\xF0\x9F\x98\x80\""},
      {"raw UTF-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
      {"raw DEL", "\"\x7f\"", "\"\x7f\""},
      {"raw tab", "\"a\tb\"", kFail},
      {"raw line feed", "\"a\nb\"", kFail},
      {"raw NUL", "\"a\0b\""s, kFail},
      {"unknown escape", R"("\x41")", kFail},
      {"escaped single quote", R"("\'")", kFail},
      {"short \\u", R"("\u12")", kFail},
      {"bad hex digit", R"("\u12G4")", kFail},
      {"backslash at the end", "\"\\", kFail},
      {"unterminated", "\"abc", kFail},
      {"lone continuation byte", "\"\x80\"", kFail},
      {"overlong two bytes", "\"\xC0\xAF\"", kFail},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", kFail},
      {"encoded surrogate", "\"\xED\xA0\x80\"", kFail},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", kFail},
      {"byte F5", "\"\xF5\x80\x80\x80\"", kFail},
      {"truncated sequence", "\"\xC3\"", kFail},
      {"truncated at the end", "\"\xE2\x82", kFail},
      {"UTF-16 text", "\xFF\xFE[\0001\0]\0"s, kFail},
  };
  check_all(cases);
}

TEST(JsonReader, ByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(rewrite(bom + "[1]"), "[1]");
  EXPECT_EQ(rewrite(bom + " [1]"), "[1]");
  EXPECT_EQ(rewrite(bom + bom + "[1]"), kFail) << "only one is skipped";
  EXPECT_EQ(rewrite(" " + bom + "[1]"), kFail) << "only at the very start";
  // With Bom::keep the mark stays part of the text, where it is neither white space nor the start
  // of a value.
  EXPECT_EQ(rewrite(bom + "[1]", Bom::keep), kFail);
  EXPECT_EQ(rewrite("[1]", Bom::keep), "[1]");
  EXPECT_EQ(rewrite(bom), kFail) << "nothing after it";
  // The mark has three bytes, so steps of 1 or 2 leave it incomplete after the first call; the
  // reader has to ask for more before it can tell a mark from a bad first byte.
  for (const std::size_t step : {1, 2}) {  // a mark that comes in pieces
    EXPECT_EQ(text_of(parse_in_steps(bom + "[1]", step)), "[1]");
    EXPECT_EQ(text_of(parse_in_steps(bom + "[1]", step, Bom::keep)), kFail);
  }
}

TEST(JsonReader, ObjectsKeepFirstPlaceAndLastValue) {
  const Case cases[] = {
      {"repeated key", R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {"repeated many times", R"({"a": 1, "a": [2], "b": 0, "a": {"x": 3}})", R"({"a": {"x": 3}, "b": 0})"},
      {"empty key", R"({"": 1})", R"({"": 1})"},
      {"keys alike after escapes", R"({"\u0061": 1, "a": 2})", R"({"a": 2})"},
      {"nested", R"({"a": {"b": [1, {"c": []}]}})", R"({"a": {"b": [1, {"c": []}]}})"},
      // Same length, first and last letter: alike at a glance, yet two keys.
      {"keys that differ inside only", R"({"axb": 1, "ayb": 2, "axb": 3})", R"({"axb": 3, "ayb": 2})"},
  };
  check_all(cases);

  // Beyond the size at which objects keep an index: the repeat is still found.
  for (const std::size_t keys : {16u, 17u, 40u}) {
    SCOPED_TRACE(keys);
    std::string text = "{";
    std::string expected = "{";
    // Each member ends in a comma because the repeated k1 follows the loop. The expected text has
    // "last" in the place of the first k1, right after k0, and nothing at the end.
    for (std::size_t i = 0; i < keys; ++i) {
      text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
      expected += "\"k" + std::to_string(i) + "\": " + (i == 1 ? std::string("\"last\"") : std::to_string(i));
      expected += i + 1 < keys ? ", " : "}";
    }
    text += "\"k1\": \"last\"}";
    auto value = parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(to_text(*value), expected);
    Value& o = value->root();
    value->set(o, "new", 1);  // the index (or the lack of one) stays right as the object grows
    EXPECT_NE(o.find("new"), nullptr);
    EXPECT_EQ(o.find("k1")->as_string(), "last");
    // The repeated k1 added no member, and "new" added one.
    EXPECT_EQ(o.size(), keys + 1);
  }
}

// A text handed over keeps its long strings without escapes for the document;
// a large one goes back to the system behind the reader, a small one that is
// not kept comes back for reuse: the values are the same as from a text the
// caller keeps, whatever the text's size.
TEST(JsonReader, TakingTheTextReadsTheSameValues) {
  const std::string plain(100 * 1024, 'p');
  // Two letters give way to a backslash and an n, so the length stays the same, but the value is
  // now shorter than its source and can't be used straight from the text.
  std::string escaped = plain;
  escaped.replace(1000, 2, "\\n");
  const std::string entry =
      R"({"name": "Caf\u00e9", "n": [1, 2.5, -3e300, 18446744073709551616], "t": true}, )";
  std::string many;
  while (many.size() < (3u << 20)) many += entry;
  std::string huge;  // large enough to go back to the system as it is read
  while (huge.size() <= kKeepRoomUpTo) huge += many;
  // Small and large texts, with long strings that have no escapes as value and as key, one with an
  // escape, and none at all. The unclosed text checks that a failed read gives its room back too.
  const std::string cases[] = {
      "[]",
      "\xEF\xBB\xBF[1]",
      "[\"" + plain + "\"]",
      "[" + many + "\"" + plain + "\", " + many + "\"" + escaped + "\", {\"" + plain + "\": \"" + plain +
          "\"}]",
      "[" + many + "\"" + plain + "\"",  // unclosed
      "[" + many + "1]",
      "[" + huge + "\"" + plain + "\", " + huge + "\"" + escaped + "\", \"" + plain + "\"]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto kept = parse(text);
    std::string room;
    // A copy is handed over; `text` itself stays for the comparisons below.
    std::optional<Document> taken = parse_taking(std::string(text), Bom::skip, &room);
    ASSERT_EQ(kept.has_value(), taken.has_value());
    const bool holds_long_string = kept && text.find(plain) != std::string::npos;
    // An equality, so it checks both ways: the room must come back if the text is small and no
    // long string was kept, and must not come back otherwise. After a failed read no document
    // holds anything, so only the size counts.
    EXPECT_EQ(room.capacity() >= text.size(), text.size() <= kKeepRoomUpTo && !holds_long_string)
        << "the room comes back when the document keeps nothing of a small text";
    EXPECT_TRUE(room.empty());
    if (!kept) continue;
    // The source is destroyed before the comparison, so a string that still pointed into the old
    // object instead of the moved storage would show up here.
    const Document moved = std::move(*taken);  // the storage, the kept text with it, goes along
    taken.reset();
    EXPECT_TRUE(moved == *kept);
    EXPECT_EQ(to_text(moved), to_text(*kept));
    // 7 bytes cut tokens at many places; 1 MiB brings the smallest texts in a single step.
    for (const std::size_t step : {std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(step);
      const auto fed = parse_in_steps(text, step);
      EXPECT_TRUE(fed && *fed == *kept) << "a text that comes in steps reads the same";
    }
  }
}

TEST(JsonReader, APickerIsAskedForTwoLevelsOfMembers) {
  std::vector<std::string> asked;
  const Picker pick = [&asked](const std::string_view* outer, std::string_view key) {
    // Records each question as "outer.key", or the key alone at the top level, in the order the
    // reader asks.
    asked.push_back((outer ? std::string(*outer) + "." : "") + std::string(key));
    if (outer == nullptr) return key.starts_with("g") ? Pick::members : Pick::skip;
    return key == "b" ? Pick::whole : Pick::skip;
  };
  const std::string plain(100'000, 'p');  // long enough to stay in a text handed over
  std::string room;
  // The first "g" builds only b, and c inside it is not asked about, since b is taken whole. "g2"
  // is an array, so Pick::members has no members to choose from and the array is built complete,
  // with no question about x. The second "g" then replaces the first value with {"b": 4}.
  const auto doc = parse_taking(R"({"s": ")" + plain +
                                    R"(", "g": {"a": [1], "b": {"c": 2}, "a": 3}, )"
                                    R"("g2": [{"x": 1}], "s": 1, "g": {"b": 4}})",
                                Bom::skip, &room, &pick);
  ASSERT_TRUE(doc);
  EXPECT_EQ(to_text(*doc), R"({"g": {"b": 4}, "g2": [{"x": 1}]})")
      << "a repeated key keeps its first place and its last value";
  EXPECT_EQ(asked, (std::vector<std::string>{"s", "g", "g.a", "g.b", "g.a", "g2", "s", "g", "g.b"}))
      << "asked for two levels of objects only, and again for a repeated key";
  EXPECT_GE(room.capacity(), plain.size()) << "a long string not built keeps nothing of the text";
}

// A text larger than a room worth keeping goes back behind the reader as it
// comes, inside a long string that is not built too: what is built after it
// is whole all the same.
TEST(JsonReader, ATextThatComesInStepsGoesBackBehindTheReader) {
  // One string alone is 3 MiB larger than a room worth keeping, so with steps of 1 MiB the reader
  // has to let go of text while still inside the string.
  const std::string plain(kKeepRoomUpTo + (3u << 20), 'p');
  const std::string text =
      R"({"s": ")" + plain + R"(", "g": {"s": [")" + plain + R"("], "b": "after"}, "n": 1.5})";
  for (const bool picked : {false, true}) {
    SCOPED_TRACE(picked);
    // Leaves out both long strings, at the top level and inside "g"; "b" and "n" come after them
    // and show that the reader found its place again.
    const Picker pick = [](const std::string_view* outer, std::string_view key) {
      if (outer == nullptr) return key == "g" ? Pick::members : key == "s" ? Pick::skip : Pick::whole;
      return key == "b" ? Pick::whole : Pick::skip;
    };
    const auto doc = parse_in_steps(text, 1 << 20, Bom::skip, nullptr, picked ? &pick : nullptr);
    ASSERT_TRUE(doc);
    if (picked) {
      EXPECT_EQ(to_text(*doc), R"({"g": {"b": "after"}, "n": 1.5})");
    } else {
      EXPECT_TRUE(*doc == *parse(text));
    }
  }
}

// A feed must not move what it has given: one that does ends the text there.
TEST(JsonReader, AFeedThatMovesTheTextEndsIt) {
  std::string room;
  // The first three bytes fit. The second step adds 102 more, which forces a reallocation and
  // moves what was already given.
  room.reserve(4);
  bool first = true;
  const Feed grows = [&first](std::string& into) {
    into.append(first ? "[1," : std::string(100, ' ') + "2]");  // the second step needs a larger room
    first = false;
    // Returns true at each call, so the reader has to stop by itself. The joined pieces would be a
    // valid array of 1 and 2, so the failure can come only from the move.
    return true;
  };
  EXPECT_FALSE(parse_fed(std::move(room), grows));
  // A feed with nothing to give is the same as an empty text, which has no value.
  const Feed nothing = [](std::string&) { return false; };
  EXPECT_FALSE(parse_fed(std::string(), nothing));
}

TEST(JsonReader, NestingHasALimitAndDoesNotUseTheStack) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse(nested(kMaxDepth, "[", "]")));
  // Each opening part is 6 characters long, so the insert lands right after the last one and puts
  // {} where the innermost value belongs. That object counts as a level too: kMaxDepth - 1 around
  // it reach the limit exactly, and kMaxDepth around it, as below, go one past.
  EXPECT_TRUE(parse(nested(kMaxDepth - 1, R"({"a": )", "}").insert(6 * (kMaxDepth - 1), "{}")));
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, "[", "]")));
  EXPECT_FALSE(parse(nested(kMaxDepth, R"({"a": )", "}").insert(6 * kMaxDepth, "{}")));
  EXPECT_FALSE(parse(std::string(100'000, '[')));
  // Closed properly, unlike the text before it, so only the depth can make it fail.
  EXPECT_FALSE(parse(nested(100'000, "[", "]")));
}

}  // namespace
}  // namespace vtl::json
