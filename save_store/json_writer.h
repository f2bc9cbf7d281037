#pragma once
// Writer of the save text form: one line, ", " and ": " separators, keys in the
// object's order, exact whole numbers, shortest round-trip doubles laid out by
// the text form's rules, UTF-8 without a byte order mark, no line end.

#include <string>

#include "save_store/json_value.h"

namespace vtl::json {

// Appends the text form of `v` to `out`. Never fails: a lone surrogate in a
// string is written as a \u escape with lower-case hex digits, which reads back
// to the same string.
void write(const Value& v, std::string& out);

// The text form of `v`.
std::string to_text(const Value& v);

}  // namespace vtl::json
