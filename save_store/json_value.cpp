#include "save_store/json_value.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

namespace vtl::json {
namespace {

// Below this many members a linear scan beats hashing; above it the index keeps
// reading an object of many keys linear instead of quadratic.
constexpr std::size_t kIndexFrom = 16;
constexpr std::size_t kNpos = static_cast<std::size_t>(-1);

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) set(m.key, m.value);
}
Object::Object(const Object& other) = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) = default;
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::size_t Object::lookup(std::string_view key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].key == key) return i;
    }
    return kNpos;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) return kNpos;
    if (members_[entry - 1].key == key) return entry - 1;
  }
}

void Object::index_insert(std::size_t member) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash_key(members_[member].key) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint32_t>(member + 1);
}

void Object::rebuild_index() {
  index_.assign(std::bit_ceil(members_.size() * 2), 0);
  for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
}

const Value* Object::find(std::string_view key) const {
  const std::size_t i = lookup(key);
  return i == kNpos ? nullptr : &members_[i].value;
}

Value* Object::find(std::string_view key) {
  const std::size_t i = lookup(key);
  return i == kNpos ? nullptr : &members_[i].value;
}

Value& Object::set(std::string_view key, Value value) {
  if (const std::size_t i = lookup(key); i != kNpos) {
    members_[i].value = std::move(value);
    return members_[i].value;
  }
  members_.push_back(Member{std::string(key), std::move(value)});
  const std::size_t added = members_.size() - 1;
  if (members_.size() > kIndexFrom) {
    // Keep the table at most half full.
    if (index_.size() < members_.size() * 2) {
      rebuild_index();
    } else {
      index_insert(added);
    }
  }
  return members_[added].value;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_real()) {
    const double x = a.as_real();
    const double y = b.as_real();
    if (std::isnan(x) && std::isnan(y)) return true;
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  return a.v_ == b.v_;
}

const Value* member(const Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

}  // namespace vtl::json
