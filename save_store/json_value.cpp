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

std::size_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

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

bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

bool Value::has_children() const {
  if (const auto* a = std::get_if<Array>(&v_)) return !a->empty();
  if (const auto* o = std::get_if<Object>(&v_)) return !o->empty();
  return false;
}

Value::Value(const Value& other) {
  if (!other.has_children()) {
    v_ = other.v_;  // a leaf or an empty container: nothing nested to copy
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
      dst.index_ = src_obj.index_;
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
  // Through a temporary: `other` may live inside this value (v = v[0]), and the
  // old content is released by ~Value, iteratively.
  if (this != &other) {
    Value tmp(std::move(other));
    v_.swap(tmp.v_);
  }
  return *this;
}

Value::~Value() {
  if (has_children()) release_nested();
}

void Value::release_nested() noexcept {
  // Moves every nested non-empty container onto a heap work list before its
  // parent dies, so destruction never goes deeper than one level. Should the
  // work list fail to grow, that child is simply left where it is and is
  // destroyed the ordinary way.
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
