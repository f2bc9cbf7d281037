#include "content_server/range.h"

#include <limits>
#include <optional>
#include <vector>

#include "content_server/handler.h"

namespace vtl::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_bytes_unit(std::string_view unit) {
  constexpr std::string_view kBytes = "bytes";
  if (unit.size() != kBytes.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const char c = unit[i] >= 'A' && unit[i] <= 'Z' ? static_cast<char>(unit[i] - 'A' + 'a') : unit[i];
    if (c != kBytes[i]) return false;
  }
  return true;
}

// A run of decimal digits; one too long for 64 bits reads as the largest
// number, which is past the end of any file. nullopt for anything else.
std::optional<std::uint64_t> read_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

// One range: "first-last", "first-" or "-suffix".
struct Bounds {
  std::optional<std::uint64_t> first;  // nullopt for a suffix
  std::optional<std::uint64_t> last;   // the suffix's length for a suffix
};

std::optional<Bounds> read_bounds(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, dash);
  const std::string_view after = text.substr(dash + 1);
  if (before.empty()) {
    const auto suffix = read_digits(after);
    if (!suffix) return std::nullopt;
    return Bounds{std::nullopt, suffix};
  }
  const auto first = read_digits(before);
  if (!first) return std::nullopt;
  if (after.empty()) return Bounds{first, std::nullopt};
  const auto last = read_digits(after);
  if (!last || *last < *first) return std::nullopt;  // an invalid range makes the field invalid
  return Bounds{first, last};
}

// The one range of a valid "bytes=" field; nullopt when the field is
// missing, repeated, of another unit, invalid, or asks for several ranges.
std::optional<Bounds> one_range(std::string_view head) {
  const std::vector<std::string_view> fields = header_values(head, "range");
  if (fields.size() != 1) return std::nullopt;
  const std::string_view field = fields.front();
  const std::size_t equals = field.find('=');
  if (equals == std::string_view::npos || !is_bytes_unit(trim(field.substr(0, equals)))) return std::nullopt;
  std::string_view list = field.substr(equals + 1);
  std::optional<Bounds> only;
  int count = 0;
  for (;;) {
    const std::size_t comma = list.find(',');
    // Empty list elements are allowed, and count for nothing.
    if (const std::string_view item = trim(list.substr(0, comma)); !item.empty()) {
      only = read_bounds(item);
      if (!only) return std::nullopt;
      ++count;
    }
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  if (count != 1) return std::nullopt;
  return only;
}

// If-Range (RFC 9110 13.1.5): an entity tag matches by the strong
// comparison, a date only when it is the file's Last-Modified exactly.
bool if_range_holds(std::string_view head, std::string_view etag, std::string_view last_modified) {
  const std::vector<std::string_view> fields = header_values(head, "if-range");
  if (fields.empty()) return true;
  if (fields.size() != 1) return false;
  const std::string_view value = fields.front();
  if (value.starts_with("W/")) return false;
  if (value.starts_with("\"")) return !etag.empty() && value == etag;
  if (last_modified.empty()) return false;
  const auto asked = parse_http_date(value);
  const auto current = parse_http_date(last_modified);
  return asked && current && *asked == *current;
}

}  // namespace

RangeAnswer choose_range(std::string_view head, std::uint64_t size, std::string_view etag,
                         std::string_view last_modified) {
  using Kind = RangeAnswer::Kind;
  const std::optional<Bounds> bounds = one_range(head);
  if (!bounds || !if_range_holds(head, etag, last_modified)) return {};
  if (!bounds->first) {
    // The last N bytes; all of them when the file is shorter.
    const std::uint64_t suffix = *bounds->last;
    if (suffix == 0 || size == 0) return {Kind::unsatisfiable};
    const std::uint64_t length = suffix < size ? suffix : size;
    return {Kind::partial, size - length, length};
  }
  const std::uint64_t first = *bounds->first;
  if (first >= size) return {Kind::unsatisfiable};
  const std::uint64_t last = bounds->last && *bounds->last < size ? *bounds->last : size - 1;
  return {Kind::partial, first, last - first + 1};
}

std::string content_range(const RangeAnswer& answer, std::uint64_t size) {
  std::string value = "bytes ";
  if (answer.kind == RangeAnswer::Kind::partial) {
    value += std::to_string(answer.first);
    value += '-';
    value += std::to_string(answer.first + answer.length - 1);
  } else {
    value += '*';
  }
  value += '/';
  value += std::to_string(size);
  return value;
}

}  // namespace vtl::server
