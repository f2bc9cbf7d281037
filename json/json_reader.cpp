#include "json/json_reader.h"

#include "base/utf8.h"
#include "json/json_arena.h"
#include "json/pages.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vtl::json {
namespace {

constexpr std::size_t kMaxWholeDigits = 4300;

// Bytes that end a run of plain text inside a string: the quotation mark, the
// backslash, the raw control characters (not allowed) and the bytes beyond
// ASCII (checked as UTF-8).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends a code point as (generalized) UTF-8: a surrogate becomes its
// three-byte form ED A0..BF xx.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Reads a text that is all there, or with kFed one that comes in steps: only
// that reader looks for more where the text ends so far.
template <bool kFed>
class Parser {
 public:
  Parser(std::string_view text, Document& doc, Arena& arena)
      : p_(text.data()), end_(text.data() + text.size()), doc_(doc), build_(arena) {}

  // The text goes on past the end of `text` as `fed` is asked for more; what
  // it appends stays where it is (see Feed).
  void feed_from(std::string& text, const Feed& fed) {
    text_ = &text;
    fed_ = &fed;
  }

  // `text` is the parser's own, to be kept with the document when
  // kept_text(): long strings without escapes stay where they are in it. With
  // `release`, the text behind the reader, but for those strings, goes back
  // to the system as it moves on.
  void own_text(char* text, bool release) {
    released_ = text;
    release_ = release;
  }
  bool kept_text() const { return kept_text_; }
  void pick_with(const Picker* pick) { pick_ = pick; }

  bool run();

 private:
  // Appends the next bytes of a text that comes in steps; false at its end.
  // Out of line: the checks in the reader's loops stay as short as for a text
  // that is all there.
  [[gnu::noinline, gnu::cold]] bool fetch() {
    if (!kFed || fed_ == nullptr) return false;
    const char* const data = text_->data();
    const std::size_t had = text_->size();
    if (!(*fed_)(*text_) || text_->size() == had || text_->data() != data) {
      fed_ = nullptr;  // the text ends here (a feed that moved it broke its word: nothing after holds)
      return false;
    }
    end_ = data + text_->size();
    return true;
  }
  // Whether the text ends at the reader.
  bool at_end() {
    if constexpr (kFed) {
      return p_ == end_ && (fed_ == nullptr || !fetch());
    } else {
      return p_ == end_;
    }
  }
  // Whether `n` bytes are there from the reader on.
  bool have(std::size_t n) {
    while (static_cast<std::size_t>(end_ - p_) < n) {
      if (!kFed || fed_ == nullptr || !fetch()) return false;
    }
    return true;
  }

  void skip_ws() {
    do {
      while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    } while (kFed && p_ == end_ && fed_ != nullptr && fetch());
  }
  bool consume(char c) {
    if (at_end() || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool consume_word(std::string_view word) {
    if (!have(word.size()) || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Moves past plain text inside a string, eight bytes at a time while none of
  // them stops it: a byte below 0x20 or beyond 0x7F, '"' or '\\'.
  void skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const auto zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      const std::uint64_t stop =
          (w | ((w - kOnes * 0x20) & ~w) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) &
          kHighs;
      if (stop != 0) break;
      p_ += 8;
    }
    while (p_ != end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
  }

  bool read_string(Value& out);
  bool read_escape(std::string& out);
  bool read_hex4(std::uint32_t& cp);
  bool read_number(std::vector<Value>& values);
  bool read_key(std::vector<Value>& values);
  bool skipping() const { return skip_until_ != 0; }

  // Between values: gives back the text read since the last time, once there
  // is enough of it to be worth a call.
  void release_behind() {
    if (p_ - released_ >= kReleaseStep) release_up_to(p_);
  }
  void release_up_to(const char* p) {
    if (!release_ || p <= released_) return;
    char* const up_to = released_ + (p - released_);
    release_pages(released_, up_to);
    released_ = up_to;
  }
  static constexpr std::ptrdiff_t kReleaseStep = 1 << 20;
  // Strings at least this long stay in the text rather than being copied.
  static constexpr std::size_t kKeepInPlace = 64 * 1024;

  const char* p_;
  const char* end_;
  std::string* text_ = nullptr;  // a text that comes in steps, and
  const Feed* fed_ = nullptr;    // where its steps come from
  char* released_ = nullptr;     // the text is the parser's own, when not null
  bool release_ = false;         // and what is before released_ has gone back
  bool kept_text_ = false;
  const Picker* pick_ = nullptr;
  std::size_t skip_until_ = 0;  // while a value goes unbuilt: the depth at which it ends, plus one
  bool pick_members_ = false;   // the value to come is an object whose members are picked
  Document& doc_;
  Builder build_;
  std::string scratch_;  // a string with escapes, while it is read
};

template <bool kFed>
bool Parser<kFed>::read_hex4(std::uint32_t& cp) {
  if (!have(4)) return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p_[i]);
    if (h < 0) return false;
    cp = cp << 4 | static_cast<std::uint32_t>(h);
  }
  p_ += 4;
  return true;
}

// After the backslash.
template <bool kFed>
bool Parser<kFed>::read_escape(std::string& out) {
  if (at_end()) return false;
  const char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  std::uint32_t cp;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xD800 && cp < 0xDC00 && have(6) && p_[0] == '\\' && p_[1] == 'u') {
    // A high surrogate: joined with a low one that follows at once, kept alone
    // otherwise (the following escape is then read on its own).
    const char* const mark = p_;
    p_ += 2;
    std::uint32_t low;
    if (read_hex4(low) && low >= 0xDC00 && low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      p_ = mark;
    }
  }
  append_utf8(out, cp);
  return true;
}

// At the opening quotation mark. Plain text and valid UTF-8 stay as they are,
// so a string without escapes is copied once, into its place; one with escapes
// is put together in a scratch string first, then copied once.
template <bool kFed>
bool Parser<kFed>::read_string(Value& out) {
  ++p_;
  const char* run = p_;  // start of the text not yet copied
  bool escaped = false;
  for (;;) {
    skip_plain();
    if (p_ == end_) {
      // A string that goes unbuilt holds nothing of the text behind the reader.
      if (skipping()) release_up_to(p_);
      if (!fetch()) return false;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c >= 0x80) {
      (void)have(4);  // a sequence cut off by the end fails below
      const std::size_t len = decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_))).length;
      if (len == 0) return false;
      p_ += len;
    } else if (c == '"') {
      std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
      if (escaped) {
        scratch_.append(bytes);
        bytes = scratch_;
      }
      if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return false;
      if (skipping()) {
        out = Value();
      } else if (!escaped && released_ != nullptr && bytes.size() >= kKeepInPlace) {
        // The text around goes back; the string's own pages stay.
        if (release_) release_pages(released_, const_cast<char*>(run));
        released_ = const_cast<char*>(p_);
        kept_text_ = true;
        out = Builder::string_in_place(bytes);
      } else {
        out = build_.string(bytes);
      }
      ++p_;
      return true;
    } else if (c == '\\') {
      if (!escaped) scratch_.clear();
      escaped = true;
      scratch_.append(run, p_);
      ++p_;
      if (!read_escape(scratch_)) return false;
      run = p_;
    } else {
      return false;  // a raw control character
    }
  }
}

// A key and its colon, onto `values`.
template <bool kFed>
bool Parser<kFed>::read_key(std::vector<Value>& values) {
  if (at_end() || *p_ != '"' || !read_string(values.emplace_back())) return false;
  skip_ws();
  if (!consume(':')) return false;
  skip_ws();
  return true;
}

// The number grammar of standard JSON, plus Infinity and -Infinity (NaN is read
// as a word elsewhere). The number goes onto `values`.
template <bool kFed>
bool Parser<kFed>::read_number(std::vector<Value>& values) {
  const char* const start = p_;
  const bool negative = consume('-');
  if (negative && !at_end() && *p_ == 'I') {
    if (!consume_word("Infinity")) return false;
    values.emplace_back(-std::numeric_limits<double>::infinity());
    return true;
  }
  const char* const int_begin = p_;
  if (at_end() || !is_digit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (!at_end() && is_digit(*p_)) ++p_;
  }
  const char* const int_end = p_;
  bool whole = true;
  if (!at_end() && *p_ == '.') {
    ++p_;
    if (at_end() || !is_digit(*p_)) return false;
    while (!at_end() && is_digit(*p_)) ++p_;
    whole = false;
  }
  const char* exp_digits = nullptr;
  if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (!at_end() && (*p_ == '+' || *p_ == '-')) ++p_;
    if (at_end() || !is_digit(*p_)) return false;
    exp_digits = p_;
    while (!at_end() && is_digit(*p_)) ++p_;
    whole = false;
  }

  if (whole) {
    const auto count = static_cast<std::size_t>(int_end - int_begin);
    if (count > kMaxWholeDigits) return false;
    if (skipping()) {
      values.emplace_back();
      return true;
    }
    if (count <= 18) {  // fits without overflow
      std::int64_t v = 0;
      for (const char* q = int_begin; q != int_end; ++q) v = v * 10 + (*q - '0');
      values.emplace_back(negative ? -v : v);  // -0 is the whole number 0
      return true;
    }
    std::int64_t v = 0;
    if (std::from_chars(start, int_end, v).ec == std::errc()) {
      values.emplace_back(v);
    } else {
      values.push_back(build_.string(std::string_view(start, static_cast<std::size_t>(int_end - start)),
                                     Value::Kind::big_integer));
    }
    return true;
  }

  if (skipping()) {  // every text of the grammar above reads as a double
    values.emplace_back();
    return true;
  }
  double d = 0;
  const auto res = std::from_chars(start, p_, d, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves `d` alone when the nearest double is an infinity or the
    // text is too small for the smallest subnormal. Tell the two apart by the
    // decimal exponent of the first significant digit (the digits are not all
    // zero, or the result would have been in range).
    long long lead = 0;  // power of ten of the first significant digit, roughly
    const char* q = int_begin;
    while (q != p_ && (*q == '0' || *q == '.')) ++q;
    if (int_end - int_begin > 1 || *int_begin != '0') {
      lead = int_end - int_begin - 1;
    } else {
      lead = -(q - int_end);  // zeros after the point, plus the point itself
    }
    long long exp = 0;
    if (exp_digits != nullptr) {
      for (const char* e = exp_digits; e != p_ && exp < 1'000'000'000; ++e) exp = exp * 10 + (*e - '0');
      if (exp_digits[-1] == '-') exp = -exp;
    }
    const bool overflow = lead + exp > 0;
    d = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  } else if (res.ec != std::errc() || res.ptr != p_) {
    return false;
  }
  values.emplace_back(d);
  return true;
}

template <bool kFed>
bool Parser<kFed>::run() {
  // The elements of every open container wait on one shared stack (for objects,
  // key and value in turn), and are copied into a block of the right size in
  // the document when it closes. Nesting lives on the heap, never on the call
  // stack.
  struct Frame {
    bool is_array;
    bool picks;  // its members are put to the picker
    std::size_t first;
  };
  std::vector<Frame> open;
  std::vector<Value> values;
  values.reserve(256);

  // After a key of an object whose members are picked: what to build of its value.
  const auto pick_value = [&] {
    const Frame& top = open.back();
    if (!top.picks) return;
    const std::string_view key = values.back().as_string();
    if (open.size() == 1) {
      switch ((*pick_)(nullptr, key)) {
        case Pick::whole:
          return;
        case Pick::skip:
          skip_until_ = open.size() + 1;
          return;
        case Pick::members:
          pick_members_ = true;
          return;
      }
    }
    const std::string_view outer = values[top.first - 1].as_string();
    if ((*pick_)(&outer, key) == Pick::skip) skip_until_ = open.size() + 1;
  };

  skip_ws();
  for (;;) {
    // Read one value onto the stack, or open a container and go on with its
    // first element.
    release_behind();
    if (at_end()) return false;
    const bool pick_members = std::exchange(pick_members_, false);
    switch (*p_) {
      case '[':
      case '{': {
        const bool is_array = *p_ == '[';
        if (open.size() >= kMaxDepth) return false;
        ++p_;
        skip_ws();
        if (consume(is_array ? ']' : '}')) {
          values.push_back(is_array ? Value::empty_array() : Value::empty_object());
          break;
        }
        const bool picks = !is_array && pick_ != nullptr && !skipping() && (open.empty() || pick_members);
        open.push_back({is_array, picks, values.size()});
        if (!is_array) {
          if (!read_key(values)) return false;
          pick_value();
        }
        continue;
      }
      case '"':
        if (!read_string(values.emplace_back())) return false;
        break;
      case 't':
        if (!consume_word("true")) return false;
        values.emplace_back(true);
        break;
      case 'f':
        if (!consume_word("false")) return false;
        values.emplace_back(false);
        break;
      case 'n':
        if (!consume_word("null")) return false;
        values.emplace_back();
        break;
      case 'N':
        if (!consume_word("NaN")) return false;
        values.emplace_back(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (!consume_word("Infinity")) return false;
        values.emplace_back(std::numeric_limits<double>::infinity());
        break;
      default:
        if (!read_number(values)) return false;
        break;
    }

    // A value is complete: go on to the next element, closing every container
    // that ends here.
    for (;;) {
      if (open.size() + 1 == skip_until_) {  // the member not built has ended: it is left out
        values.resize(values.size() - 2);
        skip_until_ = 0;
      }
      if (open.empty()) {
        skip_ws();
        if (!at_end()) return false;
        doc_.root() = values.back();
        return true;
      }
      const Frame top = open.back();
      skip_ws();
      if (consume(',')) {
        skip_ws();
        if (!top.is_array) {
          if (!read_key(values)) return false;
          pick_value();
        }
        break;
      }
      if (!consume(top.is_array ? ']' : '}')) return false;
      const std::size_t n = values.size() - top.first;
      if ((top.is_array ? n : n / 2) > std::numeric_limits<std::uint32_t>::max()) return false;
      Value done;
      if (!skipping()) {
        done = top.is_array ? build_.array(values.data() + top.first, n)
                            : build_.object_from_pairs(values.data() + top.first, n / 2);
      }
      values.resize(top.first);
      values.push_back(done);
      open.pop_back();
    }
  }
}

}  // namespace

std::optional<Document> parse(std::string_view bytes, Bom bom, const std::shared_ptr<Pool>& pool) {
  if (bom == Bom::skip && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  Document doc(pool);
  if (!Parser<false>(bytes, doc, Builder::arena_of(doc)).run()) return std::nullopt;
  return doc;
}

namespace {

template <bool kFed>
std::optional<Document> read_own_text(std::string& taken, const Feed* more, Bom bom, std::string* room_back,
                                      const Picker* pick, const std::shared_ptr<Pool>& pool) {
  // Whether there is a byte order mark shows in the first three bytes.
  while (more != nullptr && taken.size() < 3) {
    const std::size_t had = taken.size();
    if (!(*more)(taken) || taken.size() == had) more = nullptr;  // the whole text is there
  }
  std::string_view bytes = taken;
  if (bom == Bom::skip && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  Document doc(pool);
  Parser<kFed> parser(bytes, doc, Builder::arena_of(doc));
  parser.own_text(taken.data() + (taken.size() - bytes.size()), taken.capacity() > kKeepRoomUpTo);
  if (more != nullptr) parser.feed_from(taken, *more);
  parser.pick_with(pick);
  const bool read = parser.run();
  if (read && parser.kept_text()) {
    Builder::arena_of(doc).keep(std::move(taken));
  } else if (room_back != nullptr && taken.capacity() <= kKeepRoomUpTo) {
    taken.clear();
    *room_back = std::move(taken);
  }
  if (!read) return std::nullopt;
  return doc;
}

}  // namespace

std::optional<Document> parse_taking(std::string&& text, Bom bom, std::string* room_back, const Picker* pick,
                                     const std::shared_ptr<Pool>& pool) {
  std::string taken = std::move(text);
  text.clear();
  return read_own_text<false>(taken, nullptr, bom, room_back, pick, pool);
}

std::optional<Document> parse_fed(std::string&& room, const Feed& more, Bom bom, std::string* room_back,
                                  const Picker* pick, const std::shared_ptr<Pool>& pool) {
  std::string taken = std::move(room);
  room.clear();
  taken.clear();
  return read_own_text<true>(taken, &more, bom, room_back, pick, pool);
}

}  // namespace vtl::json
