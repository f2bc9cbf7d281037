/*
 * Formats doubles and 64-bit integers as text, appended to the caller's string. append_double
 * splits the library's scientific form into sign, digits and exponent, then lays them out as a
 * plain decimal or with an exponent. append_int writes that exponent and also serves decimal.
 */
#include "save_store/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vtl::json {

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }

  // Shortest round-trip digits, nearest to the exact value, in the form
  // [-]D[.DDD]e(+|-)XX; only their layout below is ours.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  std::size_t n = 0;
  // A finite double needs at most 17 digits here, so they fit.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  ++p;
  const bool exp_negative = *p == '-';
  // from_chars rejects a leading '+', so the sign is stepped over and applied separately.
  std::from_chars(p + 1, res.ptr, exp);
  if (exp_negative) exp = -exp;

  if (exp >= -4 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      // For 1.5e-4, exp is -4: three zeros, then 15, give 0.00015.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
      return;
    }
    const std::size_t whole = static_cast<std::size_t>(exp) + 1;
    if (n <= whole) {
      out.append(digits, n);
      // 1.2e3 has n 2 and whole 4, giving 1200.0; the ".0" tells it from an integer.
      out.append(whole - n, '0');
      out += ".0";
    } else {
      out.append(digits, whole);
      out += '.';
      out.append(digits + whole, n - whole);
    }
    return;
  }

  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += exp < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exp);
  // Pads the exponent to two digits: 1e-5 becomes 1e-05.
  if (magnitude < 10) out += '0';
  append_int(out, magnitude);
}

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

std::string decimal(std::int64_t i) {
  std::string out;
  append_int(out, i);
  return out;
}

}  // namespace vtl::json
