#include "save_store/json_value.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

namespace vtl::json {
namespace {

// Below this many members a linear scan beats hashing; above it the index keeps
// reading an object of many keys linear instead of quadratic.
constexpr std::size_t kIndexFrom = 16;
constexpr std::size_t kNpos = static_cast<std::size_t>(-1);

// Copying and destroying recurse (the plain, fast way) this many levels deep;
// anything nested deeper goes through a heap work list instead.
constexpr int kRecursionLimit = 64;
// Levels of recursive copying or destroying on this thread (trivially destructible).
thread_local int t_depth = 0;

struct DepthGuard {
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

std::size_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

}  // namespace

Object::Object(std::initializer_list<Member> members) {
  for (const Member& m : members) set(m.key, m.value);
}
Object::Object(const Object& other)
    : members_(other.members_),
      index_(other.index_ ? std::make_unique<std::vector<std::uint32_t>>(*other.index_) : nullptr) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) *this = Object(other);
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::size_t Object::lookup(std::string_view key) const {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].key == key) return i;
    }
    return kNpos;
  }
  const std::vector<std::uint32_t>& index = *index_;
  const std::size_t mask = index.size() - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index[slot];
    if (entry == 0) return kNpos;
    if (members_[entry - 1].key == key) return entry - 1;
  }
}

void Object::index_insert(std::size_t member) {
  std::vector<std::uint32_t>& index = *index_;
  const std::size_t mask = index.size() - 1;
  std::size_t slot = hash_key(members_[member].key) & mask;
  while (index[slot] != 0) slot = (slot + 1) & mask;
  index[slot] = static_cast<std::uint32_t>(member + 1);
}

void Object::rebuild_index() {
  if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
  index_->assign(std::bit_ceil(members_.size() * 2), 0);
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
  return append(std::string(key), std::move(value));
}

Value& Object::insert_or_assign(std::string&& key, Value&& value) {
  if (const std::size_t i = lookup(key); i != kNpos) {
    members_[i].value = std::move(value);
    return members_[i].value;
  }
  return append(std::move(key), std::move(value));
}

Value& Object::append(std::string&& key, Value&& value) {
  Member& m = members_.emplace_back();  // built in place: a Member temporary costs two more moves
  m.key = std::move(key);
  m.value = std::move(value);
  const std::size_t added = members_.size() - 1;
  if (members_.size() > kIndexFrom) {
    // Keep the table at most half full.
    if (!index_ || index_->size() < members_.size() * 2) {
      try {
        rebuild_index();
      } catch (...) {
        index_.reset();  // a stale index would hide the new key; linear search never does
        throw;
      }
    } else {
      index_insert(added);
    }
  }
  return members_[added].value;
}

namespace {

// Whether any two of the (few) keys may be equal: a cheap signature of each key
// marks one bit of 64, and only when two marks meet are the keys compared.
bool has_repeat(const std::string* keys, std::size_t n) {
  std::uint64_t seen = 0;
  bool collided = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& k = keys[i];
    const std::size_t sig = k.empty() ? 0
                                      : k.size() * 7 + static_cast<unsigned char>(k.front()) * 3 +
                                            static_cast<unsigned char>(k.back());
    const std::uint64_t bit = std::uint64_t{1} << (sig & 63);
    collided = collided || (seen & bit) != 0;
    seen |= bit;
  }
  if (!collided) return false;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[i] == keys[j]) return true;
    }
  }
  return false;
}

}  // namespace

Object Object::from_members(std::string* keys, Value* values, std::size_t n) {
  Object o;
  o.members_.reserve(n);
  if (n <= kIndexFrom) {
    if (has_repeat(keys, n)) {
      for (std::size_t i = 0; i < n; ++i) o.insert_or_assign(std::move(keys[i]), std::move(values[i]));
      return o;
    }
    for (std::size_t i = 0; i < n; ++i) o.members_.emplace_back(std::move(keys[i]), std::move(values[i]));
    return o;
  }
  // The index, sized once for all n keys, finds the repeated ones.
  o.index_ = std::make_unique<std::vector<std::uint32_t>>(std::bit_ceil(n * 2), 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::size_t at = o.lookup(keys[i]); at != kNpos) {
      o.members_[at].value = std::move(values[i]);
      continue;
    }
    o.members_.emplace_back(std::move(keys[i]), std::move(values[i]));
    o.index_insert(o.members_.size() - 1);
  }
  if (o.members_.size() <= kIndexFrom) o.index_.reset();  // small objects search without one
  return o;
}

bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

Value::Value(const Value& other) {
  if (!other.has_children()) {
    v_ = other.v_;  // a leaf or an empty container: nothing nested to copy
    return;
  }
  if (t_depth < kRecursionLimit) {
    DepthGuard guard;
    v_ = other.v_;
    return;
  }
  // Build into a complete local value, so that an allocation failure half way
  // is cleaned up by ~Value (iterative) rather than by the variant (recursive).
  Value tmp;
  tmp.copy_nested(other);
  v_ = std::move(tmp.v_);
}

void Value::copy_nested(const Value& from) {
  struct Job {
    const Value* from;
    Value* to;
  };
  std::vector<Job> jobs{{&from, this}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    // Each container is sized up front, so the addresses handed to later jobs
    // stay valid while its elements are appended.
    if (const auto* src = std::get_if<Array>(&job.from->v_)) {
      Array& dst = job.to->v_.emplace<Array>();
      dst.reserve(src->size());
      for (const Value& child : *src) {
        if (child.has_children()) {
          jobs.push_back({&child, &dst.emplace_back()});
        } else {
          dst.push_back(child);
        }
      }
    } else {
      const Object& src_obj = std::get<Object>(job.from->v_);
      Object& dst = job.to->v_.emplace<Object>();
      dst.members_.reserve(src_obj.members_.size());
      if (src_obj.index_) dst.index_ = std::make_unique<std::vector<std::uint32_t>>(*src_obj.index_);
      for (const Member& m : src_obj.members_) {
        if (m.value.has_children()) {
          dst.members_.push_back(Member{m.key, Value()});
          jobs.push_back({&m.value, &dst.members_.back().value});
        } else {
          dst.members_.push_back(m);
        }
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);
    v_.swap(tmp.v_);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (!has_children()) {
    v_ = std::move(other.v_);
    return *this;
  }
  // Through a temporary: `other` may live inside this value (v = v[0]), and the
  // old content must go by ~Value's rules.
  Value tmp(std::move(other));
  v_.swap(tmp.v_);
  return *this;
}

void Value::release_children() noexcept {
  if (t_depth < kRecursionLimit) {
    DepthGuard guard;
    v_.emplace<std::monostate>();  // the children go here, one level deeper
    return;
  }
  release_nested();
}

void Value::release_nested() noexcept {
  // Moves every nested non-empty container onto a heap work list before its
  // parent dies, so destruction goes no deeper from here. Should the work list
  // fail to grow, that child stays where it is and goes through ~Value (and so
  // through here) again.
  std::vector<Value> work;
  const auto take_children = [&work](Value& node) noexcept {
    const auto take = [&work](Value& child) noexcept {
      if (!child.has_children()) return;
      try {
        work.push_back(std::move(child));
      } catch (...) {
      }
    };
    if (auto* a = std::get_if<Array>(&node.v_)) {
      for (Value& child : *a) take(child);
    } else if (auto* o = std::get_if<Object>(&node.v_)) {
      for (Member& m : o->members_) take(m.value);
    }
  };
  take_children(*this);
  while (!work.empty()) {
    Value node = std::move(work.back());
    work.pop_back();
    take_children(node);
    node.v_.emplace<std::monostate>();  // only leaves and empty containers are left in it
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  const Value* x = &a;
  const Value* y = &b;
  for (;;) {
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::real: {
        const double p = x->as_real();
        const double q = y->as_real();
        if (!(std::isnan(p) && std::isnan(q)) &&
            std::bit_cast<std::uint64_t>(p) != std::bit_cast<std::uint64_t>(q)) {
          return false;
        }
        break;
      }
      case Value::Kind::array: {
        const Array& p = x->as_array();
        const Array& q = y->as_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) work.emplace_back(&p[i], &q[i]);
        break;
      }
      case Value::Kind::object: {
        const auto& p = x->as_object().members();
        const auto& q = y->as_object().members();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) {
          if (p[i].key != q[i].key) return false;
          work.emplace_back(&p[i].value, &q[i].value);
        }
        break;
      }
      default:
        if (x->v_ != y->v_) return false;  // leaves only: no recursion
        break;
    }
    if (work.empty()) return true;
    std::tie(x, y) = work.back();
    work.pop_back();
  }
}

const Value* member(const Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

}  // namespace vtl::json
