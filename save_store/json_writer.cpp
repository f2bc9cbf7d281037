#include "save_store/json_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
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

// Output straight into the string's storage: room is made once per piece,
// then bytes are stored through a pointer. The string is cut back to what was
// written when the sink goes, also when growing it failed.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), used_(out.size()) {}
  ~Sink() { out_.resize(used_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for at least `n` more bytes; store them, then hand the end to commit.
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) out_.resize(std::max(out_.size() * 2, used_ + n + 256));
    return out_.data() + used_;
  }
  void commit(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

  void put(std::string_view text) {
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    commit(p + text.size());
  }

 private:
  std::string& out_;
  std::size_t used_;
};

char* put_u_escape(char* p, unsigned cp) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(cp >> 12) & 0xF];
  p[3] = kHex[(cp >> 8) & 0xF];
  p[4] = kHex[(cp >> 4) & 0xF];
  p[5] = kHex[cp & 0xF];
  return p + 6;
}

void put_string(Sink& sink, const std::string& s) {
  const char* const data = s.data();
  const std::size_t n = s.size();
  // Each byte takes at most six bytes of text (\u001f; a three-byte lone
  // surrogate takes six in all), plus the quotation marks.
  char* p = sink.room(6 * n + 2);
  *p++ = '"';
  std::size_t run = 0;  // start of the text not yet copied
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (!kSpecial[c]) continue;
    if (c == 0xED) {
      // ED A0..BF xx is a lone surrogate, which UTF-8 cannot carry: it goes out
      // as a \u escape, which reads back to the same string.
      if (i + 2 >= n || static_cast<unsigned char>(data[i + 1]) < 0xA0) continue;
      std::memcpy(p, data + run, i - run);
      p += i - run;
      const unsigned cp = 0xD000u | ((static_cast<unsigned char>(data[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(data[i + 2]) & 0x3Fu);
      p = put_u_escape(p, cp);
      i += 2;
      run = i + 1;
      continue;
    }
    std::memcpy(p, data + run, i - run);
    p += i - run;
    run = i + 1;
    char short_escape = 0;
    switch (c) {
      case '"':
        short_escape = '"';
        break;
      case '\\':
        short_escape = '\\';
        break;
      case '\b':
        short_escape = 'b';
        break;
      case '\f':
        short_escape = 'f';
        break;
      case '\n':
        short_escape = 'n';
        break;
      case '\r':
        short_escape = 'r';
        break;
      case '\t':
        short_escape = 't';
        break;
      default:
        p = put_u_escape(p, c);
        continue;
    }
    *p++ = '\\';
    *p++ = short_escape;
  }
  std::memcpy(p, data + run, n - run);
  p += n - run;
  *p++ = '"';
  sink.commit(p);
}

// An open container and the index of its next element.
struct Frame {
  const Value* container;
  std::size_t next;
};

// Writes a leaf or an empty container whole; opens a non-empty container and
// pushes it, so that nesting lives on the heap, never on the call stack.
void open_value(const Value& v, Sink& sink, std::vector<Frame>& open) {
  switch (v.kind()) {
    case Value::Kind::null:
      sink.put("null");
      break;
    case Value::Kind::boolean:
      sink.put(v.as_bool() ? "true" : "false");
      break;
    case Value::Kind::integer:
      sink.commit(format_int(sink.room(kNumberChars), v.as_int()));
      break;
    case Value::Kind::big_integer:
      sink.put(v.as_big_int().digits);
      break;
    case Value::Kind::real:
      sink.commit(format_double(sink.room(kNumberChars), v.as_real()));
      break;
    case Value::Kind::string:
      put_string(sink, v.as_string());
      break;
    case Value::Kind::array:
      if (v.as_array().empty()) {
        sink.put("[]");
      } else {
        sink.put("[");
        open.push_back({&v, 0});
      }
      break;
    case Value::Kind::object:
      if (v.as_object().empty()) {
        sink.put("{}");
      } else {
        sink.put("{");
        open.push_back({&v, 0});
      }
      break;
  }
}

}  // namespace

void write(const Value& v, std::string& out) {
  Sink sink(out);
  std::vector<Frame> open;
  open_value(v, sink, open);
  while (!open.empty()) {
    Frame& top = open.back();
    const std::size_t i = top.next++;
    if (top.container->is_array()) {
      const Array& a = top.container->as_array();
      if (i == a.size()) {
        sink.put("]");
        open.pop_back();
        continue;
      }
      if (i > 0) sink.put(", ");
      open_value(a[i], sink, open);  // may push: `top` is not used after this
    } else {
      const auto& members = top.container->as_object().members();
      if (i == members.size()) {
        sink.put("}");
        open.pop_back();
        continue;
      }
      if (i > 0) sink.put(", ");
      put_string(sink, members[i].key);
      sink.put(": ");
      open_value(members[i].value, sink, open);
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace vtl::json
