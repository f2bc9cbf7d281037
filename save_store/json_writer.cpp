#include "save_store/json_writer.h"

#include <array>
#include <vector>

#include "save_store/number_format.h"

namespace vtl::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run of plain text in a string: the quotation mark, the
// backslash, the control characters, and 0xED, which leads the encoding of a
// surrogate (and of the ordinary characters U+D000..U+D7FF).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  t[0xED] = true;
  return t;
}();

void append_u_escape(std::string& out, unsigned cp) {
  const char text[6] = {
      '\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out.append(text, sizeof text);
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  const char* const data = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the text not yet copied
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (!kSpecial[c]) continue;
    if (c == 0xED) {
      // ED A0..BF xx is a lone surrogate, which UTF-8 cannot carry: it goes out
      // as a \u escape, which reads back to the same string.
      if (i + 2 >= n || static_cast<unsigned char>(data[i + 1]) < 0xA0) continue;
      out.append(data + run, i - run);
      const unsigned cp = 0xD000u | ((static_cast<unsigned char>(data[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(data[i + 2]) & 0x3Fu);
      append_u_escape(out, cp);
      i += 2;
      run = i + 1;
      continue;
    }
    out.append(data + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        append_u_escape(out, c);
        break;
    }
  }
  out.append(data + run, n - run);
  out += '"';
}

// An open container and the index of its next element.
struct Frame {
  const Value* container;
  std::size_t next;
};

// Writes a leaf or an empty container whole; opens a non-empty container and
// pushes it, so that nesting lives on the heap, never on the call stack.
void open_value(const Value& v, std::string& out, std::vector<Frame>& open) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      break;
    case Value::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::integer:
      append_int(out, v.as_int());
      break;
    case Value::Kind::big_integer:
      out += v.as_big_int().digits;
      break;
    case Value::Kind::real:
      append_double(out, v.as_real());
      break;
    case Value::Kind::string:
      append_string(out, v.as_string());
      break;
    case Value::Kind::array:
      if (v.as_array().empty()) {
        out += "[]";
      } else {
        out += '[';
        open.push_back({&v, 0});
      }
      break;
    case Value::Kind::object:
      if (v.as_object().empty()) {
        out += "{}";
      } else {
        out += '{';
        open.push_back({&v, 0});
      }
      break;
  }
}

}  // namespace

void write(const Value& v, std::string& out) {
  std::vector<Frame> open;
  open_value(v, out, open);
  while (!open.empty()) {
    Frame& top = open.back();
    const std::size_t i = top.next++;
    if (top.container->is_array()) {
      const Array& a = top.container->as_array();
      if (i == a.size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (i > 0) out += ", ";
      open_value(a[i], out, open);  // may push: `top` is not used after this
    } else {
      const auto& members = top.container->as_object().members();
      if (i == members.size()) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (i > 0) out += ", ";
      append_string(out, members[i].key);
      out += ": ";
      open_value(members[i].value, out, open);
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace vtl::json
