#pragma once
// Byte ranges of a file (HTTP Range requests, RFC 9110 section 14): which part
// of a file a GET asks for, as the handler answers it. One range is answered
// 206 with that part; several, or a field that cannot be read, get the whole
// file, as a server that does not do ranges answers.

#include <cstdint>
#include <string>
#include <string_view>

namespace vtl::server {

struct RangeAnswer {
  enum class Kind {
    whole,          // 200 and the whole file: no Range, one ignored, or If-Range that no longer matches
    partial,        // 206 and bytes first .. first + length - 1
    unsatisfiable,  // 416: no byte of the file is in the range asked for
  };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// What a GET's request head asks of a file of `size` bytes whose current
// validators are `etag` (a strong entity tag with its quotes; empty for none)
// and `last_modified` (an HTTP date; empty for none). An If-Range that
// names a weak tag, another tag, or a date other than `last_modified` leaves
// the whole file; so does one when the file has no such validator. Called
// after the conditions that answer 304 have been weighed: a range is only
// ever a part of a 200.
RangeAnswer choose_range(std::string_view head, std::uint64_t size, std::string_view etag,
                         std::string_view last_modified);

// The Content-Range value of a 206 ("bytes 0-99/1000") and of a 416
// ("bytes */1000").
std::string content_range(const RangeAnswer& answer, std::uint64_t size);

}  // namespace vtl::server
