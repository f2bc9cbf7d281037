#include "json/json_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "json/number_format.h"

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

// How many bytes an escape adds to a special byte below 0x80: one for the
// short escapes, five for \u00XX.
constexpr std::array<std::uint8_t, 128> kEscapeExtra = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (const int c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 1;
  return t;
}();

// The index of the first special byte of s at or after `i`, or s.size().
// Eight bytes at a time while none of them is special: a byte below 0x20 or
// equal to '"', '\\' or 0xED sets its high bit in one of the terms below.
std::size_t next_special(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const auto zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  const char* const data = s.data();
  const std::size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    const std::uint64_t hit = ((w - kOnes * 0x20) & ~w & kHighs) | zero_byte(w ^ (kOnes * '"')) |
                              zero_byte(w ^ (kOnes * '\\')) | zero_byte(w ^ (kOnes * 0xED));
    if (hit != 0) break;
  }
  while (i < n && !kSpecial[static_cast<unsigned char>(data[i])]) ++i;
  return i;
}

// Whether the special byte 0xED at s[i] starts a lone surrogate, ED A0..BF xx,
// which UTF-8 cannot carry: it goes out as a \u escape, which reads back to
// the same string.
bool lone_surrogate_at(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0;
}

unsigned surrogate_at(std::string_view s, std::size_t i) {
  return 0xD000u | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
}

// The size of a string's text, quotation marks included.
std::size_t string_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  for (std::size_t i = next_special(s, 0); i < s.size(); i = next_special(s, i)) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xED) {
      if (lone_surrogate_at(s, i)) {
        size += 3;  // six bytes of escape for three of UTF-8
        i += 3;
      } else {
        ++i;
      }
      continue;
    }
    size += kEscapeExtra[c];
    ++i;
  }
  return size;
}

char* put_u_escape(char* p, unsigned cp) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(cp >> 12) & 0xF];
  p[3] = kHex[(cp >> 8) & 0xF];
  p[4] = kHex[(cp >> 4) & 0xF];
  p[5] = kHex[cp & 0xF];
  return p + 6;
}

char* put_escape(char* p, unsigned char c) {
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
      return put_u_escape(p, c);
  }
  p[0] = '\\';
  p[1] = short_escape;
  return p + 2;
}

// What the sinks below share: the leaves, written through room() and commit()
// (for a number, or a short string with what stands around it) and put()
// (any length).
template <class Sink>
class TextOut {
 public:
  void integer(std::int64_t i) { self().commit(format_int(self().room(kNumberChars), i)); }
  void real(double d) { self().commit(format_double(self().room(kNumberChars), d)); }
  void string(std::string_view s) {
    if (!short_plain(s)) return long_string(s);
    Sink& sink = self();
    sink.commit(quoted(sink.room(s.size() + 2), s));
  }
  // An object's key, with the comma before it unless it is the first, and the
  // colon after it.
  void key(std::string_view s, bool first) {
    Sink& sink = self();
    if (!short_plain(s)) {
      if (!first) sink.put(", ", 2);
      long_string(s);
      sink.put(": ", 2);
      return;
    }
    char* p = sink.room(s.size() + 6);
    if (!first) {
      p[0] = ',';
      p[1] = ' ';
      p += 2;
    }
    p = quoted(p, s);
    p[0] = ':';
    p[1] = ' ';
    sink.commit(p + 2);
  }

 private:
  // Short enough to go in one piece of room, and with nothing to escape.
  static bool short_plain(std::string_view s) {
    return s.size() <= kShortString && next_special(s, 0) == s.size();
  }
  static constexpr std::size_t kShortString = 256;
  // Writes `s` between quotation marks at `p`, as it is.
  static char* quoted(char* p, std::string_view s) {
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    return p;
  }

  void long_string(std::string_view s) {
    Sink& sink = self();
    sink.put("\"", 1);
    std::size_t run = 0;  // start of the text not yet copied
    for (std::size_t i = next_special(s, 0); i < s.size(); i = next_special(s, i)) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == 0xED && !lone_surrogate_at(s, i)) {
        ++i;
        continue;
      }
      sink.put(s.data() + run, i - run);
      char* const p = sink.room(6);
      if (c == 0xED) {
        sink.commit(put_u_escape(p, surrogate_at(s, i)));
        i += 3;
      } else {
        sink.commit(put_escape(p, c));
        ++i;
      }
      run = i;
    }
    sink.put(s.data() + run, s.size() - run);
    sink.put("\"", 1);
  }

  Sink& self() { return static_cast<Sink&>(*this); }
};

// Counts the bytes of the text, with an upper bound for each double.
class CountSink {
 public:
  void put(const char*, std::size_t n) { size_ += n; }
  void integer(std::int64_t i) {
    char buf[kNumberChars];
    size_ += static_cast<std::size_t>(format_int(buf, i) - buf);
  }
  void real(double) { size_ += kNumberChars; }
  void string(std::string_view s) { size_ += string_size(s); }
  void key(std::string_view s, bool first) { size_ += string_size(s) + (first ? 2 : 4); }
  bool ok() const { return true; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// A few bytes of room left after the text, for a caller that closes it (a
// bracket, a line end) without the string growing again.
constexpr std::size_t kRoomAfter = 16;

// Straight into a string sized beforehand; grows only should the size have
// been too small. The string is cut back to what was written when the sink
// goes, also when growing it failed.
class StringSink : public TextOut<StringSink> {
 public:
  StringSink(std::string& out, std::size_t bound) : out_(out), used_(out.size()) {
    out_.reserve(used_ + bound + kRoomAfter);
    out_.resize(used_ + bound);
  }
  ~StringSink() { out_.resize(used_); }
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;

  char* room(std::size_t n) {
    if (out_.size() - used_ < n) out_.resize(std::max(out_.size() * 2, used_ + n + 256));
    return out_.data() + used_;
  }
  void commit(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }
  void put(const char* text, std::size_t n) {
    char* const p = room(n);
    std::memcpy(p, text, n);
    used_ += n;
  }
  bool ok() const { return true; }

 private:
  std::string& out_;
  std::size_t used_;
};

// A piece buffer, taken from those that earlier writes over the same pool
// left and given back for the next: a program that writes often (the save
// store) touches no fresh memory for it.
class PieceBuffer {
 public:
  explicit PieceBuffer(Pool* pool) : pool_(pool) {
    if (pool_ != nullptr) buffer_ = pool_->take_piece();
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kWritePiece);
  }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer() {
    if (pool_ != nullptr) pool_->give_piece(std::move(buffer_));
  }
  char* get() const { return buffer_.get(); }

 private:
  Pool* const pool_;
  std::unique_ptr<char[]> buffer_;
};

// Through one buffer of kWritePiece bytes, handed on whenever it is full.
class PieceSink : public TextOut<PieceSink> {
 public:
  PieceSink(const std::function<bool(std::string_view)>& emit, Pool* pool) : emit_(emit), buf_(pool) {}

  char* room(std::size_t n) {
    if (kWritePiece - used_ < n) flush();
    return buf_.get() + used_;
  }
  void commit(const char* end) { used_ = static_cast<std::size_t>(end - buf_.get()); }
  void put(const char* text, std::size_t n) {
    if (n <= kWritePiece - used_) {  // nearly always: a separator, a key, a short string
      std::memcpy(buf_.get() + used_, text, n);
      used_ += n;
      return;
    }
    put_across(text, n);
  }
  bool ok() const { return ok_; }
  bool finish() {
    flush();
    return ok_;
  }

 private:
  void put_across(const char* text, std::size_t n) {
    while (n > 0) {
      if (used_ == kWritePiece) flush();
      const std::size_t k = std::min(n, kWritePiece - used_);
      std::memcpy(buf_.get() + used_, text, k);
      used_ += k;
      text += k;
      n -= k;
    }
  }

  void flush() {
    if (used_ > 0 && ok_) ok_ = emit_(std::string_view(buf_.get(), used_));
    used_ = 0;  // after a refusal everything else is dropped
  }

  const std::function<bool(std::string_view)>& emit_;
  PieceBuffer buf_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// An open container and the index of its next element.
struct Frame {
  const Value* container;
  std::size_t next;
};

// Writes a leaf or an empty container whole; opens a non-empty container and
// pushes it, so that nesting lives on the heap, never on the call stack.
template <class Sink>
void open_value(const Value& v, Sink& sink, std::vector<Frame>& open) {
  switch (v.kind()) {
    case Value::Kind::null:
      sink.put("null", 4);
      break;
    case Value::Kind::boolean:
      if (v.as_bool()) {
        sink.put("true", 4);
      } else {
        sink.put("false", 5);
      }
      break;
    case Value::Kind::integer:
      sink.integer(v.as_int());
      break;
    case Value::Kind::big_integer:
      sink.put(v.as_big_int().data(), v.as_big_int().size());
      break;
    case Value::Kind::real:
      sink.real(v.as_real());
      break;
    case Value::Kind::string:
      sink.string(v.as_string());
      break;
    case Value::Kind::array:
      if (v.empty()) {
        sink.put("[]", 2);
      } else {
        sink.put("[", 1);
        open.push_back({&v, 0});
      }
      break;
    case Value::Kind::object:
      if (v.empty()) {
        sink.put("{}", 2);
      } else {
        sink.put("{", 1);
        open.push_back({&v, 0});
      }
      break;
  }
}

// The element `i` of a container.
const Value& element(const Value& container, std::size_t i) {
  return container.is_array() ? container.as_array()[i] : container.members()[i].value;
}

// The container that `cut` stands in.
const Value* container_of(const Value& v, const Cut& cut) {
  const Value* at = &v;
  for (const std::size_t i : cut.path) at = &element(*at, i);
  return at;
}

// The text of `v` from `from` (its start when null) up to `to` (its end when
// null).
template <class Sink>
void write_tree(const Value& v, Sink& sink, const Cut* from = nullptr, const Cut* to = nullptr) {
  std::vector<Frame> open;
  open.reserve(32);
  if (from == nullptr) {
    open_value(v, sink, open);
  } else {  // the containers around the cut are open, their elements before it written
    const Value* at = &v;
    for (const std::size_t i : from->path) {
      open.push_back({at, i + 1});
      at = &element(*at, i);
    }
    open.push_back({at, from->index});
  }
  const Value* const stop_in = to != nullptr ? container_of(v, *to) : nullptr;
  while (!open.empty() && sink.ok()) {
    Frame& top = open.back();
    if (top.container == stop_in && top.next == to->index) return;
    const std::size_t i = top.next++;
    if (top.container->is_array()) {
      const auto a = top.container->as_array();
      if (i == a.size()) {
        sink.put("]", 1);
        open.pop_back();
        continue;
      }
      if (i > 0) sink.put(", ", 2);
      open_value(a[i], sink, open);  // may push: `top` is not used after this
    } else {
      const auto members = top.container->members();
      if (i == members.size()) {
        sink.put("}", 1);
        open.pop_back();
        continue;
      }
      sink.key(members[i].key.as_string(), i == 0);
      open_value(members[i].value, sink, open);
    }
  }
}

}  // namespace

void write(const Value& v, std::string& out) {
  CountSink count;
  write_tree(v, count);
  StringSink sink(out, count.size());
  write_tree(v, sink);
}

std::string to_text(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

std::string to_text(const Document& d) {
  return to_text(d.root());
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
  return os << to_text(v);
}

void write_string(std::string_view s, std::string& out) {
  StringSink sink(out, string_size(s));
  sink.string(s);
}

bool write(const Value& v, const std::function<bool(std::string_view)>& emit, const Cut* from, const Cut* to,
           Pool* pool) {
  PieceSink sink(emit, pool);
  write_tree(v, sink, from, to);
  return sink.finish();
}

std::optional<Cut> cut_near(const Value& v, std::size_t tail_percent) {
  // Down through the fullest containers until one has elements enough to
  // share out.
  constexpr std::size_t kEnough = 64;
  constexpr std::size_t kDeepest = 4;
  Cut cut;
  const Value* at = &v;
  while (at->is_array() || at->is_object()) {
    const std::size_t n = at->size();
    if (n >= kEnough) {
      cut.index = std::clamp<std::size_t>(n - n * tail_percent / 100, 1, n - 1);
      return cut;
    }
    if (cut.path.size() == kDeepest) break;
    std::size_t fullest = n;
    for (std::size_t i = 0; i < n; ++i) {
      const Value& e = element(*at, i);
      if ((e.is_array() || e.is_object()) && (fullest == n || e.size() > element(*at, fullest).size()))
        fullest = i;
    }
    if (fullest == n) break;
    cut.path.push_back(fullest);
    at = &element(*at, fullest);
  }
  return std::nullopt;
}

}  // namespace vtl::json
