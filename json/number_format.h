#pragma once
// Number text for the save text form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vtl::json {

// Appends a double: shortest round-trip digits (std::to_chars), fixed notation
// with at least one fraction digit for decimal exponents -4..15, scientific
// otherwise ("1e+16", "1.5e-07"), and NaN / Infinity / -Infinity.
void append_double(std::string& out, double d);

// Appends a whole number in decimal form.
void append_int(std::string& out, std::int64_t i);

// The decimal form of a whole number ("-12", "0").
std::string decimal(std::int64_t i);

// The same two, written into a buffer of at least kNumberChars characters;
// each gives the end of what it wrote.
inline constexpr std::size_t kNumberChars = 32;
char* format_double(char* first, double d);
char* format_int(char* first, std::int64_t i);

}  // namespace vtl::json
