#pragma once
// Inside the JSON values: the arena that holds a document's storage, and the
// node builder that the reader and the document share. Not for other callers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_pool.h"
#include "json/json_value.h"

namespace vtl::json {

// Storage that only grows and goes as a whole: bump allocation from chunks,
// each chunk a little larger than the last (up to a cap), a large request in
// a chunk of its own. Nothing is freed or moved before the arena goes; then,
// with a pool, a few of its chunks stay there for the next document read over
// it, so that reading saves one after another does not touch fresh memory
// each time.
class Arena {
 public:
  explicit Arena(std::shared_ptr<Pool> pool = nullptr) : pool_(std::move(pool)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // `bytes` bytes aligned for any node (8 bytes).
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - next_) < bytes) return allocate_slow(bytes);
    void* p = next_;
    next_ += bytes;
    return p;
  }
  template <class T>
  T* allocate_array(std::size_t n) {
    return static_cast<T*>(allocate(n * sizeof(T)));
  }

  // Keeps `text` alive with the arena, so that values may refer into it.
  void keep(std::string&& text) {
    held_ += text.size();
    kept_.push_back(std::move(text));  // a long string's bytes stay where they are
  }

  // Takes over the storage of `other`, and its pool when this arena has none.
  void adopt(Arena&& other);
  std::size_t size() const { return held_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  void* allocate_slow(std::size_t bytes);

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };
  // A chunk of at least `bytes` bytes: one that the pool kept, or a new one.
  Chunk new_chunk(std::size_t bytes);

  std::shared_ptr<Pool> pool_;  // held by every arena made over it, so it outlives them
  std::vector<Chunk> chunks_;
  std::vector<std::string> kept_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_chunk_ = 0;  // size of the next chunk
  std::size_t held_ = 0;
};

// What precedes the block of an array or object that has room to grow or an
// index of its keys (Value::kPrefixed).
struct Prefix {
  std::uint32_t capacity;  // elements or members the block has room for
  std::uint32_t slots;     // of the index: 0 (none) or a power of two
  std::uint32_t* index;    // member number + 1 per used slot, 0 for an empty one
};
static_assert(sizeof(Prefix) == 16);

// Objects up to this many members are searched from end to end; larger ones
// keep an index, so that looking up (and reading) many keys stays linear.
inline constexpr std::size_t kIndexFrom = 16;

// Makes nodes. A string or container made here refers to storage that the
// caller has put in an arena.
class Builder {
 public:
  explicit Builder(Arena& arena) : arena_(arena) {}

  // The storage of `doc`, made on first use.
  static Arena& arena_of(Document& doc) { return doc.arena(); }

  // A string (or big whole number) of `bytes`: held in the value when short,
  // else copied into the arena.
  Value string(std::string_view bytes, Value::Kind kind = Value::Kind::string) {
    if (bytes.size() <= Value::kInlineChars) return short_string(bytes, kind);
    Value v;
    v.kind_ = kind;
    char* p = arena_.allocate_array<char>(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    v.put<const char*>(p);
    v.set_count(static_cast<std::uint32_t>(bytes.size()));
    v.bits_ = Value::kOutside;
    return v;
  }

  // A string of at most Value::kInlineChars bytes, held in the value.
  static Value short_string(std::string_view bytes, Value::Kind kind = Value::Kind::string) {
    Value v;
    v.kind_ = kind;
    if (!bytes.empty()) std::memcpy(v.raw_, bytes.data(), bytes.size());
    v.bits_ = static_cast<std::uint8_t>(bytes.size());
    return v;
  }

  // A string whose bytes stay where they are, in storage the arena keeps.
  static Value string_in_place(std::string_view bytes) {
    Value v;
    v.kind_ = Value::Kind::string;
    v.put<const char*>(bytes.data());
    v.set_count(static_cast<std::uint32_t>(bytes.size()));
    v.bits_ = Value::kOutside;
    return v;
  }

  // An array of a copy of the n values at `elements`.
  Value array(const Value* elements, std::size_t n) {
    if (n == 0) return Value::empty_array();
    Value* block = arena_.allocate_array<Value>(n);
    std::memcpy(static_cast<void*>(block), elements, n * sizeof(Value));
    Value v;
    v.kind_ = Value::Kind::array;
    v.put<Value*>(block);
    v.set_count(static_cast<std::uint32_t>(n));
    return v;
  }

  // An object of a copy of the n members at `members`, whose keys differ.
  Value object(const Member* members, std::size_t n);

  // An object of the n members given as 2n values, key and value in turn,
  // where a key may repeat: of a key given more than once, the last value
  // stands at the first place.
  Value object_from_pairs(const Value* pairs, std::size_t n);

  // An empty container (of `kind`) with room for `room` elements or members.
  Value with_room(Value::Kind kind, std::size_t room);

  // Appends to a container made here (or by the reader), growing it when full.
  Value& push(Value& array, Value element);
  Value& append(Value& object, Value key, Value value);

 private:
  static Prefix* prefix(const Value& container) {
    return reinterpret_cast<Prefix*>(container.get<char*>() - sizeof(Prefix));
  }
  static std::size_t capacity(const Value& container) {
    return container.bits_ & Value::kPrefixed ? prefix(container)->capacity : container.count();
  }
  // A block of room for `capacity` entries of `entry` bytes, with a prefix.
  char* prefixed_block(std::size_t capacity, std::size_t entry);
  // An object's block of room for n members, with a prefix when it is large
  // enough for an index; `object` refers to it, with no members yet.
  Member* object_block(Value& object, std::size_t n);
  // Gives an object with a prefix an empty index, sized for its capacity.
  void empty_index(Value& object);
  // (Re)builds the index of an object with a prefix, sized for its capacity.
  void build_index(Value& object);
  // Makes room for one more entry of `entry` bytes in a container that is
  // full, moving its entries to a larger block with a prefix.
  void grow_if_full(Value& container, std::size_t entry);

  Arena& arena_;

  friend class Value;

 public:
  // The member number of `key` in an object with an index, or kNoMember.
  static constexpr std::uint32_t kNoMember = 0xFFFFFFFFu;
  static std::size_t index_lookup(const Value& object, std::string_view key);
};

}  // namespace vtl::json
