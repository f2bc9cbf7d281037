#pragma once
// UTF-8, one character at a time: the one decoder of the request paths, the
// JSON reader and the record's number rules.

#include <cstddef>
#include <string_view>

namespace vtl {

// Which byte sequences count as a character.
enum class Utf8Form {
  // Well-formed UTF-8: no overlong forms, no encoded surrogates, nothing
  // beyond U+10FFFF.
  strict,
  // Any lead byte C2 to F4 followed by its continuation bytes: besides the
  // strict form, the encoded surrogates that a lone \uD800 escape leaves in a
  // JSON string, and the overlong and out-of-range forms of those leads.
  loose,
};

struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;  // in bytes; 0 when the text does not start with a character
};

// The character at the start of `text` (an ASCII byte is one); length 0 for
// an empty text, a byte that cannot lead, a sequence cut short or a
// continuation byte missing, and, strict, a form that is not well-formed.
constexpr Utf8Char decode_utf8(std::string_view text, Utf8Form form = Utf8Form::strict) noexcept {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t extra = 0;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    code = lead & 0x07;
  } else {
    return {};
  }
  if (text.size() <= extra) return {};
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {};
    code = code << 6 | (b & 0x3F);
  }
  if (form == Utf8Form::strict) {
    const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  }
  return {code, extra + 1};
}

// Whether all of `text` is well-formed UTF-8 (the empty text is).
constexpr bool is_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t length = decode_utf8(text).length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace vtl
