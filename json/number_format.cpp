#include "json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vtl::json {
namespace {

char* copy(char* out, const char* from, std::size_t n) {
  std::memcpy(out, from, n);
  return out + n;
}

constexpr double kPowersOfTen[] = {1, 10, 100, 1000, 10000};
constexpr std::int64_t kWholePowersOfTen[] = {1, 10, 100, 1000, 10000};

// The common double of a save, a count of hundredths or the like. When `d` is
// the nearest double to m / 10^k for a whole m and k <= 4, then m / 10^k with
// the smallest such k is its shortest round-trip form, and what the fixed
// layout writes: below 1e11 the doubles lie closer together than 10^-4, so no
// other fraction of k digits reads back to `d`, and m is the product rounded.
// Nothing is written (nullptr) for any other double.
char* format_short_fraction(char* out, double d) {
  const double magnitude = std::fabs(d);
  if (!(magnitude >= 1e-4 && magnitude < 1e11)) return nullptr;
  for (int k = 0; k <= 4; ++k) {
    const double p = kPowersOfTen[k];
    const auto m = static_cast<std::int64_t>(magnitude * p + 0.5);
    // Division of two exact values rounds once, as reading the decimal does.
    if (static_cast<double>(m) / p != magnitude) continue;
    if (d < 0) *out++ = '-';
    const std::int64_t whole = m / kWholePowersOfTen[k];
    out = std::to_chars(out, out + 16, whole).ptr;
    *out++ = '.';
    if (k == 0) {
      *out++ = '0';
      return out;
    }
    std::int64_t fraction = m % kWholePowersOfTen[k];
    for (int i = k - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    return out + k;
  }
  return nullptr;
}

}  // namespace

char* format_double(char* out, double d) {
  if (std::isnan(d)) return copy(out, "NaN", 3);
  if (std::isinf(d)) return d < 0 ? copy(out, "-Infinity", 9) : copy(out, "Infinity", 8);
  if (char* end = format_short_fraction(out, d)) return end;

  // Shortest round-trip digits, nearest to the exact value, in the form
  // [-]D[.DDD]e(+|-)XX[X]; only their layout below is ours.
  char buf[kNumberChars];
  const char* const buf_end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  const char lead = *p;  // the first digit; the others follow the point, if any
  const char* rest = p + 1;
  const char* const e =
      static_cast<const char*>(std::memchr(rest, 'e', static_cast<std::size_t>(buf_end - rest)));
  if (rest != e) ++rest;                                 // skip the point
  const auto more = static_cast<std::size_t>(e - rest);  // digits after the first
  const bool exp_negative = e[1] == '-';
  int exp = 0;
  for (const char* q = e + 2; q != buf_end; ++q) exp = exp * 10 + (*q - '0');

  if (!exp_negative && exp <= 15) {
    // Fixed, the point after digit exp + 1, padded with zeros or followed by ".0".
    const auto whole = static_cast<std::size_t>(exp);  // digits before the point after `lead`
    *out++ = lead;
    if (more <= whole) {
      out = copy(out, rest, more);
      std::memset(out, '0', whole - more);
      return copy(out + (whole - more), ".0", 2);
    }
    out = copy(out, rest, whole);
    *out++ = '.';
    return copy(out, rest + whole, more - whole);
  }
  if (exp_negative && exp <= 4) {
    // Fixed: "0.", zeros, then the digits.
    out = copy(out, "0.", 2);
    std::memset(out, '0', static_cast<std::size_t>(exp - 1));
    out += exp - 1;
    *out++ = lead;
    return copy(out, rest, more);
  }
  // Scientific, the exponent with its sign and at least two digits (as to_chars gives it).
  *out++ = lead;
  if (more > 0) {
    *out++ = '.';
    out = copy(out, rest, more);
  }
  return copy(out, e, static_cast<std::size_t>(buf_end - e));
}

char* format_int(char* out, std::int64_t i) {
  return std::to_chars(out, out + kNumberChars, i).ptr;
}

void append_double(std::string& out, double d) {
  char buf[kNumberChars];
  out.append(buf, format_double(buf, d));
}

void append_int(std::string& out, std::int64_t i) {
  char buf[kNumberChars];
  out.append(buf, format_int(buf, i));
}

std::string decimal(std::int64_t i) {
  std::string out;
  append_int(out, i);
  return out;
}

}  // namespace vtl::json
