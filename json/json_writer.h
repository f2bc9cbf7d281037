#pragma once
// Writer of the save text form: one line, ", " and ": " separators, keys in the
// object's order, exact whole numbers, shortest round-trip doubles laid out by
// the text form's rules, UTF-8 without a byte order mark, no line end.
//
// A lone surrogate in a string is written as a \u escape with lower-case hex
// digits, which reads back to the same string, so writing never fails.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_pool.h"
#include "json/json_value.h"

namespace vtl::json {

// Appends the text form of `v` to `out`, which grows once, by an upper bound
// of the text's size measured first (and a few bytes more, so that a closing
// character or two can follow without growing it again), and is cut back to
// the text's end.
void write(const Value& v, std::string& out);

// The text form of `v`.
std::string to_text(const Value& v);
std::string to_text(const Document& d);

// Prints the text form of `v` (test failures show values this way).
std::ostream& operator<<(std::ostream& os, const Value& v);

// Appends the text form of the string `s` (quotation marks included) to `out`.
void write_string(std::string_view s, std::string& out);

inline constexpr std::size_t kWritePiece = std::size_t{1} << 20;

// A place where the text of a value can be cut in two, so that two threads
// can each put a part together: before the element `index` (never the first)
// of the container reached from the value by `path`, the index of an element
// in each container on the way. Holds only for the value it was found in,
// unchanged.
struct Cut {
  std::vector<std::size_t> path;
  std::size_t index = 0;
};

// A cut that leaves about `tail_percent` of the elements after it, in the
// first container on the way down through the fullest ones that has elements
// enough; nullopt when there is none (a record of a few big strings).
std::optional<Cut> cut_near(const Value& v, std::size_t tail_percent);

// Hands the text form of `v` to `emit` piece by piece, each piece at most
// kWritePiece bytes, in order; nothing of the text is held in memory beyond
// one piece. Stops at the first piece that `emit` refuses (false), and then
// answers false. With `from` or `to`, only the part of the text from that cut
// on, or up to it: the parts on either side of a cut join to the whole text.
// With `pool`, the piece's buffer comes from it and goes back (json_pool.h).
bool write(const Value& v, const std::function<bool(std::string_view)>& emit, const Cut* from = nullptr,
           const Cut* to = nullptr, Pool* pool = nullptr);

}  // namespace vtl::json
