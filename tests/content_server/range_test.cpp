// Which part of a file a Range request asks for, as RFC 9110 reads the
// field: one range answered in part, the whole file for anything the server
// does not do, and 416 only when no byte of the file is asked for.

#include <gtest/gtest.h>

#include <string>

#include "content_server/range.h"

namespace vtl::server {
namespace {

using Kind = RangeAnswer::Kind;

// The quotes belong to the tag: If-Range has to carry them too, and W/ before them makes it a weak
// tag.
constexpr char kTag[] = "\"64-1-o\"";
// The other-date case is one second later, 38 against 37, and must not match: If-Range wants the
// same date, not merely one as new.
constexpr char kDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(ByteRange, ChosenFromTheRequestHead) {
  struct Case {
    const char* name;
    // Raw field lines, each with its own CRLF, put into the head as they stand.
    std::string fields;
    std::uint64_t size;
    Kind kind;
    // The length counts bytes and is not the last position: 10-19 gives first 10 and length 19 -
    // 10 + 1 = 10.
    std::uint64_t first = 0, length = 0;
    std::string content_range = {};  // checked when not whole
  };
  // Positions run from 0 to size - 1. With size 100, bytes=50-1000 is cut at 99 and gives 100 - 50
  // = 50 bytes; the suffix -30 starts at 100 - 30 = 70. A first position of 100 is just past the
  // end and unsatisfiable. A malformed range or a failed If-Range gives the whole file, the latter
  // even when the range lies past the end.
  const Case cases[] = {
      {"no range", "", 100, Kind::whole},
      {"first and last", "Range: bytes=10-19\r\n", 100, Kind::partial, 10, 10, "bytes 10-19/100"},
      {"one byte", "Range: bytes=0-0\r\n", 100, Kind::partial, 0, 1, "bytes 0-0/100"},
      {"open end", "Range: bytes=90-\r\n", 100, Kind::partial, 90, 10, "bytes 90-99/100"},
      {"last past the end", "Range: bytes=50-1000\r\n", 100, Kind::partial, 50, 50, "bytes 50-99/100"},
      {"last too long for 64 bits", "Range: bytes=5-99999999999999999999999\r\n", 100, Kind::partial, 5, 95},
      {"suffix", "Range: bytes=-30\r\n", 100, Kind::partial, 70, 30, "bytes 70-99/100"},
      {"suffix longer than the file", "Range: bytes=-500\r\n", 100, Kind::partial, 0, 100, "bytes 0-99/100"},
      {"unit in capitals, white space", "Range:  BYTES=10-19 \r\n", 100, Kind::partial, 10, 10},
      {"empty list elements", "Range: bytes=, 10-19 ,\r\n", 100, Kind::partial, 10, 10},
      {"first at the end", "Range: bytes=100-\r\n", 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"first far past the end", "Range: bytes=99999999999999999999-\r\n", 100, Kind::unsatisfiable},
      {"empty suffix", "Range: bytes=-0\r\n", 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"empty file", "Range: bytes=0-\r\n", 0, Kind::unsatisfiable, 0, 0, "bytes */0"},
      {"suffix of an empty file", "Range: bytes=-5\r\n", 0, Kind::unsatisfiable},
      {"several ranges: the whole file", "Range: bytes=0-9,20-29\r\n", 100, Kind::whole},
      {"several, one past the end", "Range: bytes=0-9,200-\r\n", 100, Kind::whole},
      {"last before first", "Range: bytes=20-10\r\n", 100, Kind::whole},
      {"another unit", "Range: items=0-9\r\n", 100, Kind::whole},
      {"no unit", "Range: 0-9\r\n", 100, Kind::whole},
      {"no dash", "Range: bytes=10\r\n", 100, Kind::whole},
      {"signs", "Range: bytes=+1-5\r\n", 100, Kind::whole},
      {"white space inside", "Range: bytes=1 - 5\r\n", 100, Kind::whole},
      {"nothing asked", "Range: bytes=\r\n", 100, Kind::whole},
      {"two fields", "Range: bytes=0-9\r\nRange: bytes=10-19\r\n", 100, Kind::whole},
      {"if-range, same tag", "Range: bytes=10-19\r\nIf-Range: " + std::string(kTag) + "\r\n", 100,
       Kind::partial, 10, 10},
      {"if-range, other tag", "Range: bytes=10-19\r\nIf-Range: \"0-0-o\"\r\n", 100, Kind::whole},
      {"if-range, weak tag never matches", "Range: bytes=10-19\r\nIf-Range: W/" + std::string(kTag) + "\r\n",
       100, Kind::whole},
      {"if-range, same date", "Range: bytes=10-19\r\nIf-Range: " + std::string(kDate) + "\r\n", 100,
       Kind::partial, 10, 10},
      {"if-range, other date", "Range: bytes=10-19\r\nIf-Range: Sun, 06 Nov 1994 08:49:38 GMT\r\n", 100,
       Kind::whole},
      {"if-range not understood", "Range: bytes=10-19\r\nIf-Range: yesterday\r\n", 100, Kind::whole},
      {"if-range failing: the whole file, not 416", "Range: bytes=500-\r\nIf-Range: \"0-0-o\"\r\n", 100,
       Kind::whole},
      {"if-range without range", "If-Range: " + std::string(kTag) + "\r\n", 100, Kind::whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing CRLF makes the blank line that ends the head, also when a case adds no fields.
    const std::string head = "GET /a.bin HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + c.fields + "\r\n";
    const RangeAnswer answer = choose_range(head, c.size, kTag, kDate);
    EXPECT_EQ(answer.kind, c.kind);
    // For the other kinds first and length are not compared, so their zeros in the table claim
    // nothing.
    if (c.kind == Kind::partial) {
      EXPECT_EQ(answer.first, c.first);
      EXPECT_EQ(answer.length, c.length);
    }
    // An empty text skips this check: the case too long for 64 bits rests on first 5 and length 95
    // alone.
    if (!c.content_range.empty()) {
      EXPECT_EQ(content_range(answer, c.size), c.content_range);
    }
  }
}

TEST(ByteRange, IfRangeNeedsTheValidatorItNames) {
  // A file without validators matches no If-Range: the whole file, since its
  // part might be of another version.
  const std::string tag_asked = "GET / HTTP/1.1\r\nRange: bytes=1-2\r\nIf-Range: \"x\"\r\n\r\n";
  const std::string date_asked =
      std::string("GET / HTTP/1.1\r\nRange: bytes=1-2\r\nIf-Range: ") + kDate + "\r\n\r\n";
  // The known date does not stand in for the missing tag: a tag in If-Range is compared with a tag
  // only.
  EXPECT_EQ(choose_range(tag_asked, 10, "", kDate).kind, Kind::whole);
  EXPECT_EQ(choose_range(date_asked, 10, kTag, "").kind, Kind::whole);
  // Without If-Range the missing validators do not matter: positions 1 to 2 of 10 are answered in
  // part.
  EXPECT_EQ(choose_range("GET / HTTP/1.1\r\nRange: bytes=1-2\r\n\r\n", 10, "", "").kind, Kind::partial);
}

}  // namespace
}  // namespace vtl::server
