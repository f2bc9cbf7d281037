#pragma once
// The JSON values of the save store: everything the save text form can carry,
// held compactly in a document.
//
// - A Document owns the storage of one tree of values: an arena that grows in
//   chunks and goes as a whole. A Value is a 16-byte node of such a tree. A
//   number, a literal, an empty container or a string of up to 14 bytes stands
//   alone; a longer string, an array or an object refers to its document's
//   storage. Copying a Value copies the reference, not what it refers to
//   (Document::copy makes a deep copy); a Value is good for as long as the
//   document holding its storage lives.
// - Objects keep their keys in the order of first insertion; setting a key that
//   is present keeps its place. Lookup stays O(1) on average in large objects.
// - Whole numbers are exact: a 64-bit fast path, otherwise the decimal digits.
// - Doubles include NaN and the infinities.
// - Strings are generalized UTF-8: a lone surrogate (which the reader lets in
//   through a \u escape) is held as its three-byte encoding ED A0..BF xx.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vtl::json {

struct Member;
class Document;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, big_integer, real, string, array, object };

  // The longest string a Value holds in itself.
  static constexpr std::size_t kInlineChars = 14;

  constexpr Value() = default;
  constexpr Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::boolean) { raw_[0] = b ? 1 : 0; }
  // A string needs storage of its own: Document::string.
  Value(const char*) = delete;
  Value(int i) : Value(std::int64_t{i}) {}
  Value(std::int64_t i) : kind_(Kind::integer) { put(i); }
  Value(double d) : kind_(Kind::real) { put(d); }
  // Containers with nothing in them need no storage.
  static Value empty_array();
  static Value empty_object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_int() const { return kind_ == Kind::integer; }
  bool is_big_int() const { return kind_ == Kind::big_integer; }
  bool is_whole() const { return is_int() || is_big_int(); }
  bool is_real() const { return kind_ == Kind::real; }
  bool is_number() const { return is_whole() || is_real(); }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return raw_[0] != 0; }
  std::int64_t as_int() const { return get<std::int64_t>(); }
  double as_real() const { return get<double>(); }
  // A string's bytes; the digits of a big whole number: an optional "-" and
  // digits without leading zeros, never a number that fits in int64_t.
  std::string_view as_string() const {
    return bits_ & kOutside ? std::string_view(get<const char*>(), count()) : std::string_view(raw_, bits_);
  }
  std::string_view as_big_int() const { return as_string(); }
  std::span<const Value> as_array() const { return {get<const Value*>(), count()}; }
  std::span<Value> as_array() { return {get<Value*>(), count()}; }
  std::span<const Member> members() const;
  std::span<Member> members();
  // Elements of an array, members of an object.
  std::size_t size() const { return count(); }
  bool empty() const { return count() == 0; }

  // The value of an object's member `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Deep equality. Doubles compare by bit pattern (so -0.0 differs from 0.0),
  // except that any two NaNs are equal: the text form cannot tell them apart.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Document;
  friend class Builder;

  // bits_ of a string or big whole number: its bytes are elsewhere (else bits_
  // is the length of the bytes held here).
  static constexpr std::uint8_t kOutside = 0x80;
  // bits_ of an array or object: its block is preceded by a Prefix (it has
  // room to grow, or an index of its keys).
  static constexpr std::uint8_t kPrefixed = 0x01;

  // The first eight bytes hold the number, or the address of what is kept
  // elsewhere; the next four its count; or all fourteen a short string.
  template <class T>
  T get() const {
    T t;
    std::memcpy(&t, raw_, sizeof(T));
    return t;
  }
  template <class T>
  void put(T t) {
    std::memcpy(raw_, &t, sizeof(T));
  }
  std::uint32_t count() const {
    std::uint32_t n;
    std::memcpy(&n, raw_ + 8, 4);
    return n;
  }
  void set_count(std::uint32_t n) { std::memcpy(raw_ + 8, &n, 4); }

  alignas(8) char raw_[kInlineChars] = {};
  Kind kind_ = Kind::null;
  std::uint8_t bits_ = 0;
};
static_assert(sizeof(Value) == 16);

struct Member {
  Value key;  // a string
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete.
inline std::span<const Member> Value::members() const {
  return {get<const Member*>(), count()};
}
inline std::span<Member> Value::members() {
  return {get<Member*>(), count()};
}

// The member `key` of `v` when `v` is an object holding it; nullptr otherwise.
const Value* member(const Value& v, std::string_view key);

// A value written out in code, for building a document:
//   Document d = Object{{"max", 12}, {"gameData", Object{{"list", Array{1, 2.5, "a"}}}}};
// Keys repeat as in `Document::set`: the last value stands at the first place.
struct Literal;
struct LiteralMember;
using Array = std::vector<Literal>;
using Object = std::vector<LiteralMember>;
struct BigInt {
  std::string digits;  // an optional "-" and digits, beyond the 64-bit range
};
struct Literal {
  // Defined below, where both kinds of container are complete.
  Literal();
  Literal(std::nullptr_t);
  Literal(bool b);
  Literal(int i);
  Literal(std::int64_t i);
  Literal(double d);
  Literal(BigInt b);
  Literal(std::string s);
  Literal(std::string_view s);
  Literal(const char* s);
  Literal(Array a);
  Literal(Object o);
  std::variant<std::nullptr_t, bool, std::int64_t, double, BigInt, std::string, Array, Object> v;
};
struct LiteralMember {
  std::string key;
  Literal value;
};
inline Literal::Literal() = default;
inline Literal::Literal(std::nullptr_t) {}
inline Literal::Literal(bool b) : v(b) {}
inline Literal::Literal(int i) : v(std::int64_t{i}) {}
inline Literal::Literal(std::int64_t i) : v(i) {}
inline Literal::Literal(double d) : v(d) {}
inline Literal::Literal(BigInt b) : v(std::move(b)) {}
inline Literal::Literal(std::string s) : v(std::move(s)) {}
inline Literal::Literal(std::string_view s) : v(std::string(s)) {}
inline Literal::Literal(const char* s) : v(std::string(s)) {}
inline Literal::Literal(Array a) : v(std::move(a)) {}
inline Literal::Literal(Object o) : v(std::move(o)) {}

class Arena;
class Pool;

class Document {
 public:
  Document();
  // An empty document whose storage comes from `pool` and goes back to it.
  explicit Document(std::shared_ptr<Pool> pool);
  // The value of `literal`.
  Document(const Literal& literal);
  Document(const Array& literal) : Document(Literal(literal)) {}
  Document(const Object& literal) : Document(Literal(literal)) {}
  // A document of one value that needs no storage (a number, a literal, an
  // empty container).
  explicit Document(Value scalar);
  Document(const Document& other);  // a deep copy, its storage from the pool of `other`
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  ~Document();

  Value& root() { return root_; }
  const Value& root() const { return root_; }
  // Wherever a value is read, a document stands for its root; never a
  // document about to go, whose storage would go with it.
  operator const Value&() const& { return root_; }
  operator const Value&() const&& = delete;

  // Values whose storage is in this document.
  Value string(std::string_view bytes);
  Value big_int(std::string_view digits);
  // An empty container with room for `room` elements or members.
  Value array(std::size_t room = 0);
  Value object(std::size_t room = 0);
  // A deep copy of `v`, which may belong to any document.
  Value copy(const Value& v);

  // Sets `key` of `object`, a node of this document: in place when present,
  // appended at the end otherwise. The result and any pointer into the object's
  // members are good until it next grows.
  Value& set(Value& object, std::string_view key, Value value);
  // Appends to `array`, a node of this document.
  Value& push(Value& array, Value value);

  // Keeps the storage of `other` alive with this document's, so that its
  // values may join this tree without being copied. A document without a pool
  // takes that of `other`.
  void adopt(Document&& other);
  // This document's storage, with `v` (a value of it) as the root.
  Document with_root(Value v) &&;

  // Bytes of storage held.
  std::size_t storage_size() const;

  friend bool operator==(const Document& a, const Document& b) { return a.root_ == b.root_; }

 private:
  friend class Builder;
  Arena& arena();

  std::unique_ptr<Arena> arena_;  // made on first use
  Value root_;
};

}  // namespace vtl::json
