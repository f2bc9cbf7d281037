// Tricky documents: each reads, writes, and reads back to the same value; a
// second write gives the same text.
#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace vtl::json {
namespace {

// Parses each document, writes the value as text, then parses and writes that text again, so
// reader and writer are checked against each other with no expected text listed. The first output
// need not match the input: 1E5 comes back spelled as a double, and the spaces around a colon
// change. Only the second text must equal the first.
TEST(JsonRoundTrip, TrickyDocuments) {
  const std::string documents[] = {
      R"({"max": 12, "vesk": 3, "gameData": {"vtl_prog_v2": "12", "vtl_vesk_v1": "3"}})",
      R"([NaN, Infinity, -Infinity, -0.0, 0.0, -0, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308])",
      R"([0.1, 0.2, 0.30000000000000004, 1e-5, 1e-4, 1e15, 1e16, 123456789.125, 9007199254740993])",
      R"([9223372036854775807, -9223372036854775808, 9223372036854775808, -18446744073709551616])",
      "[" + std::string(4300, '7') + ", -" + std::string(4300, '1') + "]",
      R"(["\ud800", "\udfff", "\ud83d\ude00", "\ude00\ud83d", "x\ud800\ud800y", "\u0000\u001f\u007f"])",
      R"({"\ud800": 1, "\ud800\udc00": 2, "": 3, "\"\\\/": 4})",
      "[\"\xE2\x80\xA8\xE2\x80\xA9\", \"\xEF\xBB\xBF\", \"\xF4\x8F\xBF\xBF\", \"\xED\x9F\xBF\"]",
      R"({"a": 1, "b": {"a": 2, "a": 3}, "a": [{"a": {}}, [], [[]]]})",
      "\xEF\xBB\xBF {\"bom\" : true}\r\n",
      R"([1e400, -1e400, 1e-400, -1e-400, 1E5, 1.50, 2e-7])",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc.substr(0, 80));
    const auto first = parse(doc);
    ASSERT_TRUE(first);
    const std::string text = to_text(*first);
    const auto second = parse(text);
    ASSERT_TRUE(second) << text;
    // Equality here takes NaN as equal to NaN but tells 0.0 from -0.0, so a lost sign fails.
    EXPECT_EQ(*second, *first) << text;
    EXPECT_EQ(to_text(*second), text);
  }
}

}  // namespace
}  // namespace vtl::json
