#pragma once
// The JSON value of the save store: everything the save text form can carry.
//
// - Objects keep their keys in the order of first insertion; setting a key that
//   is present keeps its place. Lookup stays O(1) on average in large objects.
// - Whole numbers are exact: a 64-bit fast path, otherwise the decimal digits.
// - Doubles include NaN and the infinities.
// - Strings are generalized UTF-8: a lone surrogate (which the reader lets in
//   through a \u escape) is held as its three-byte encoding ED A0..BF xx.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vtl::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// A whole number beyond 64 bits, held exactly as its decimal text: an optional
// "-" and digits without leading zeros. Never a number that fits in int64_t.
struct BigInt {
  std::string digits;
  friend bool operator==(const BigInt&, const BigInt&) = default;
};

class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Sets `key`: in place when present, appended at the end otherwise.
  Value& set(std::string_view key, Value value);
  // The same, taking over the key's storage.
  Value& insert_or_assign(std::string&& key, Value&& value);

  void reserve(std::size_t members);

  // An object of the members keys[i]: values[i] for i < n, in that order,
  // taken over from both arrays; of a key given more than once, the last value
  // stands at the first place. For the reader: each member is moved once, and
  // small objects without a repeated key cost no lookups.
  static Object from_members(std::string* keys, Value* values, std::size_t n);

  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Value;  // deep copies build members directly

  std::size_t lookup(std::string_view key) const;  // index into members_, or npos
  Value& append(std::string&& key, Value&& value);
  void rebuild_index();
  void index_insert(std::size_t member);

  std::vector<Member> members_;
  // Open-addressing hash table of member indices + 1 (0 is an empty slot),
  // kept only once the object is large enough for linear search to hurt. On
  // the heap, so that the many small objects stay small.
  std::unique_ptr<std::vector<std::uint32_t>> index_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, big_integer, real, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(BigInt b) : v_(std::move(b)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Copying and destroying recurse only a few dozen levels and go on through a
  // heap work list beyond that; comparing (and writing) always use one. A value
  // nested arbitrarily deep never overflows the stack.
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_big_int() const { return kind() == Kind::big_integer; }
  bool is_whole() const { return is_int() || is_big_int(); }
  bool is_real() const { return kind() == Kind::real; }
  bool is_number() const { return is_whole() || is_real(); }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  const BigInt& as_big_int() const { return std::get<BigInt>(v_); }
  double as_real() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Deep equality. Doubles compare by bit pattern (so -0.0 differs from 0.0),
  // except that any two NaNs are equal: the text form cannot tell them apart.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // A non-empty array or object: the only values whose children need care.
  bool has_children() const;
  void copy_nested(const Value& from);
  void release_children() noexcept;
  void release_nested() noexcept;

  std::variant<std::monostate, bool, std::int64_t, BigInt, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete (clang insists).
inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline void Object::reserve(std::size_t members) {
  members_.reserve(members);
}
inline bool Value::has_children() const {
  if (const auto* a = std::get_if<Array>(&v_)) return !a->empty();
  if (const auto* o = std::get_if<Object>(&v_)) return !o->empty();
  return false;
}
inline Value::~Value() {
  if (has_children()) release_children();
}
inline std::vector<Member>::const_iterator Object::begin() const {
  return members_.begin();
}
inline std::vector<Member>::const_iterator Object::end() const {
  return members_.end();
}

// The member `key` of `v` when `v` is an object holding it; nullptr otherwise.
const Value* member(const Value& v, std::string_view key);

}  // namespace vtl::json
