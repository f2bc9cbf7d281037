/*
 * Pins the exact bytes the JSON writer produces and what the reader makes of unusual input. One
 * test builds a value, writes it and reads it back; the other sends texts through the reader and
 * then the writer.
 */
#include <gtest/gtest.h>

#include <string>

#include "save_store/json_reader.h"
#include "save_store/json_writer.h"

namespace vtl::json {
namespace {

// Reads `text` and writes it back; "<fail>" when the read fails.
std::string rewrite(std::string_view text) {
  const auto v = parse(text);
  // A written string carries its quotes, so a bare <fail> can't be mistaken for output.
  return v ? to_text(*v) : "<fail>";
}

TEST(JsonText, WorkedExampleIsWrittenByteForByte) {
  Object game_data{
      {"vtl_prog_v2", "12"}, {"vtl_vesk_v1", "3"}, {"note", "Caf\xC3\xA9 \"Z\"\n"}, {"ratio", 0.5},
      {"on", true},          {"off", nullptr},     {"list", Array{1, 2.0, "a/b"}}};
  const Value record = Object{{"max", 12}, {"vesk", 3}, {"gameData", std::move(game_data)}};
  const std::string expected =
      "{\"max\": 12, \"vesk\": 3, \"gameData\": {\"vtl_prog_v2\": \"12\", \"vtl_vesk_v1\": \"3\", \"note\": "
      "\"Caf\xC3\xA9 \\\"Z\\\"\\n\", \"ratio\": 0.5, \"on\": true, \"off\": null, \"list\": [1, 2.0, "
      "\"a/b\"]}}";
  const std::string text = to_text(record);
  EXPECT_EQ(text, expected);
  // Counts bytes: the é takes two, as does each escaped quote or newline.
  EXPECT_EQ(text.size(), 166u);
  EXPECT_EQ(parse(text), record);
}

TEST(JsonText, DocumentsReadAndWriteBack) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  // A repeated key keeps its first place but takes the last value. 1e400 overflows to Infinity,
  // 1e-400 underflows to 0.0, and -0 becomes the whole number 0, while 1E5 stays a double and
  // gains .0.
  const Case cases[] = {
      {"escapes", R"(["\u00e9\t\u001f\/"])", "[\"\xC3\xA9\\t\\u001f/\"]"},
      {"repeated key", R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {"non-finite", "[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"numbers", "[1e400, 1E5, -0, 1.50, 2e-7, 1e-400]", "[Infinity, 100000.0, 0, 1.5, 2e-07, 0.0]"},
      {"lone surrogate", R"(["\uD800x"])", R"(["\ud800x"])"},
      {"nan lower case", "[nan]", "<fail>"},
      {"negative NaN", "[-NaN]", "<fail>"},
      {"plus Infinity", "[+Infinity]", "<fail>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite(c.in), c.out);
  }
}

}  // namespace
}  // namespace vtl::json
