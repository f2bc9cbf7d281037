#include "save_store/record.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/utf8.h"

namespace vtl::store {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The decoder's largest result is 0x13FFFF (lead byte 0xF4), so neither marker can be taken for a
// decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;  // bytes that are not UTF-8
constexpr char32_t kEnd = 0xFFFFFFFE;      // past the last character

struct DigitRun {
  char32_t first;
  char32_t last;
  int value_of_first;
};

constexpr DigitRun kDigitRuns[] = {
#include "save_store/unicode_digits.inc"
};

// The decimal value of a character of general category Nd, or -1.
int digit_value(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
  // The table must be sorted by first: the run just before the first one starting after c is the
  // only candidate. With a run {0x660, 0x669, 0}, c = 0x665 gives 0 + 5.
  const auto* run = std::upper_bound(std::begin(kDigitRuns), std::end(kDigitRuns), c,
                                     [](char32_t x, const DigitRun& r) { return x < r.first; });
  if (run == std::begin(kDigitRuns)) return -1;
  --run;
  return c <= run->last ? run->value_of_first + static_cast<int>(c - run->first) : -1;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one character of (generalized) UTF-8 at `pos` and moves past it.
// Bytes that are not UTF-8 give kInvalid, which is neither a digit nor space.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const Utf8Char c = decode_utf8(s.substr(pos), Utf8Form::loose);
  if (c.length == 0) {
    ++pos;
    return kInvalid;
  }
  pos += c.length;
  return c.code;
}

// The string rule: optional white space, an optional sign, decimal digits of any
// script with single underscores between digits, optional white space; 0 for
// anything else.
std::int64_t num_of_string(std::string_view s) {
  std::size_t pos = 0;
  char32_t c = 0;
  const auto advance = [&] { c = pos < s.size() ? next_char(s, pos) : kEnd; };

  advance();
  while (is_space(c)) advance();
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    advance();
  }
  std::uint64_t magnitude = 0;
  bool saturated = false;
  bool any_digit = false;
  bool after_underscore = false;
  for (;; advance()) {
    if (const int d = digit_value(c); d >= 0) {
      // Tested before multiplying, since the product would wrap. Once magnitude is
      // 1844674407370955161 a 5 still fits and a 6 does not. The scan goes on after saturating, so
      // that trailing rubbish still makes the whole string 0.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / 10) {
        saturated = true;
      } else {
        magnitude = magnitude * 10 + static_cast<unsigned>(d);
      }
      any_digit = true;
      after_underscore = false;
    } else if (c == '_' && any_digit && !after_underscore) {
      after_underscore = true;
    } else {
      break;
    }
  }
  // Refuses a lone sign, "1_" and also "1__0", whose second underscore stops the scan with the
  // flag still set; "1_000" passes as 1000.
  if (!any_digit || after_underscore) return 0;
  while (is_space(c)) advance();
  if (c != kEnd) return 0;

  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(kMax);
  if (negative) {
    // A magnitude of 2^63 also takes the kMin branch, which is its exact value and avoids negating
    // a number that int64 cannot hold.
    return saturated || magnitude > kMaxMagnitude ? kMin : -static_cast<std::int64_t>(magnitude);
  }
  return saturated || magnitude > kMaxMagnitude ? kMax : static_cast<std::int64_t>(magnitude);
}

std::int64_t num_of_double(double d) {
  if (!std::isfinite(d)) return 0;
  // 2^63 is exact as a double; every double below it in magnitude truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return kMax;
  // Exactly -2^63 is let through, because it converts to kMin without loss.
  if (d < -kLimit) return kMin;
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::int64_t max_of(std::initializer_list<std::int64_t> values) {
  return std::max(values);
}

}  // namespace

std::int64_t _num(const json::Value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case json::Value::Kind::boolean:
      return v->as_bool() ? 1 : 0;
    case json::Value::Kind::integer:
      return v->as_int();
    case json::Value::Kind::big_integer:
      // The sign alone decides, which holds only while this kind is kept for integers outside the
      // 64-bit range.
      return v->as_big_int().starts_with('-') ? kMin : kMax;
    case json::Value::Kind::real:
      return num_of_double(v->as_real());
    case json::Value::Kind::string:
      return num_of_string(v->as_string());
    default:
      return 0;
  }
}

std::int64_t _prog_of(const json::Value& record) {
  if (!record.is_object()) return 0;
  const json::Value* g = json::member(record, "gameData");
  // A missing source counts as 0, so the result is negative only if all four are present and
  // negative.
  return max_of({_num(json::member(record, "max")), g ? _num(json::member(*g, "vtl_prog_v2")) : 0,
                 g ? _num(json::member(*g, "max")) : 0, _num(json::member(record, "vtl_prog_v2"))});
}

std::int64_t _vesk_of(const json::Value& record) {
  if (!record.is_object()) return 0;
  const json::Value* g = json::member(record, "gameData");
  return max_of({_num(json::member(record, "vesk")), g ? _num(json::member(*g, "vtl_vesk_v1")) : 0,
                 _num(json::member(record, "vtl_vesk_v1"))});
}

bool is_counter_source(std::string_view key, bool in_game_data) {
  if (in_game_data) return key == "vtl_prog_v2" || key == "vtl_vesk_v1" || key == "max";
  return key == "max" || key == "vesk" || key == "vtl_prog_v2" || key == "vtl_vesk_v1";
}

}  // namespace vtl::store
