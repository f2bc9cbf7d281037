/*
 * Stores JSON values in blocks cut from an arena and offers lookup, comparison, deep copy and
 * building on top of them. A Document owns the arena, made on first need, and wraps it in a
 * short-lived Builder for each change; the Builder lays out elements and, for larger objects, a
 * hash index. A Value is a small handle that may point into such a block, so assigning one shares
 * the block, and it holds only as long as the arena that owns it. Blocks are not freed one by one:
 * a container that outgrows its block moves to a new one, and the old one stays until the arena
 * goes.
 */
#include "json/json_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <tuple>
#include <utility>

#include "json/json_arena.h"

namespace vtl::json {
namespace {

// The first chunk of an arena, and the largest that growth gives; a request
// beyond half of the next chunk gets a chunk of its own.
constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kMaxChunk = std::size_t{4} << 20;

constexpr std::uint32_t kNoMember = Builder::kNoMember;

std::size_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// Whether any two of the (few) keys may be equal: a cheap signature of each key
// marks one bit of 64, and only when two marks meet are the keys compared.
bool has_repeat(const Member* members, std::size_t n) {
  // Equal keys give equal signatures, so marks that never meet prove all keys distinct; marks that
  // meet prove nothing yet. For "ab" the signature is 2 * 7 + 97 * 3 + 98 = 403, which marks bit
  // 403 & 63 = 19.
  std::uint64_t seen = 0;
  bool collided = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view k = members[i].key.as_string();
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
      if (members[i].key.as_string() == members[j].key.as_string()) return true;
    }
  }
  return false;
}

}  // namespace

// --- Arena -------------------------------------------------------------------

Arena::~Arena() {
  if (!pool_) return;
  // The largest chunks are not kept: few documents need them again.
  for (Chunk& chunk : chunks_) {
    if (chunk.size <= kMaxChunk) pool_->give_chunk(std::move(chunk.bytes), chunk.size);
  }
}

// The chunk may be larger than asked for when it comes from the pool, so callers go by the
// returned size, not by `bytes`. Its contents are uninitialized either way.
Arena::Chunk Arena::new_chunk(std::size_t bytes) {
  if (pool_) {
    if (auto [kept, size] = pool_->take_chunk(bytes); kept) return {std::move(kept), size};
  }
  return {std::make_unique_for_overwrite<char[]>(bytes), bytes};
}

void* Arena::allocate_slow(std::size_t bytes) {
  if (next_chunk_ == 0) next_chunk_ = kFirstChunk;
  // With next_chunk_ at 4096, a request for 3000 gets its own chunk and leaves next_ and end_
  // alone, while one for 100 opens a new current chunk. Whatever passes this test is at most half
  // of the new chunk, so it is sure to fit. The rest of the former current chunk is given up.
  if (bytes > next_chunk_ / 2) {
    // A chunk of its own; the current chunk stays open for small requests.
    chunks_.push_back(new_chunk(bytes));
    held_ += chunks_.back().size;
    return chunks_.back().bytes.get();
  }
  chunks_.push_back(new_chunk(next_chunk_));
  const Chunk& chunk = chunks_.back();
  held_ += chunk.size;
  next_ = chunk.bytes.get();
  end_ = next_ + chunk.size;
  // A pooled chunk can be far larger than requested, and growth goes on from its real size: 4096
  // asked and 1 MiB received makes the next one 2 MiB.
  next_chunk_ = std::min(std::max(next_chunk_, chunk.size) * 2, kMaxChunk);
  void* p = next_;
  next_ += bytes;
  return p;
}

// Only the ownership of the chunks moves, not their bytes, so values that point into them stay
// valid. This arena goes on filling its own current chunk; the free tail of the other's is not
// used again.
void Arena::adopt(Arena&& other) {
  if (!pool_) pool_ = other.pool_;
  chunks_.reserve(chunks_.size() + other.chunks_.size());
  for (Chunk& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
  for (auto& text : other.kept_) kept_.push_back(std::move(text));
  other.kept_.clear();
  held_ += other.held_;
  other.chunks_.clear();
  // Without this the other arena could still hand out room in a chunk that now belongs here.
  other.next_ = other.end_ = nullptr;
  other.held_ = 0;
}

// --- Builder -----------------------------------------------------------------

char* Builder::prefixed_block(std::size_t capacity, std::size_t entry) {
  // The Prefix sits directly in front of the entries and the returned pointer is to the first
  // entry. Values that point to such a block must carry kPrefixed, which is how the Prefix is
  // known to be there. Zero slots and a null index mean that no index has been built.
  char* block = static_cast<char*>(arena_.allocate(sizeof(Prefix) + capacity * entry));
  auto* p = reinterpret_cast<Prefix*>(block);
  p->capacity = static_cast<std::uint32_t>(capacity);
  p->slots = 0;
  p->index = nullptr;
  return block + sizeof(Prefix);
}

// Probes slot after slot from the key's hash, wrapping round by the mask, which needs a power of
// two. An entry is the member's position plus one, so that 0 can mean free. A missing key ends the
// search only at a free slot, so the index must exist and never be full.
std::size_t Builder::index_lookup(const Value& object, std::string_view key) {
  const Prefix* p = prefix(object);
  const Member* members = object.get<const Member*>();
  const std::size_t mask = p->slots - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = p->index[slot];
    if (entry == 0) return kNoMember;
    if (members[entry - 1].key.as_string() == key) return entry - 1;
  }
}

namespace {

// Does not look for an equal key: a repeat would land in a later slot and lookups would go on
// finding the first. Callers that want unique keys check beforehand.
void index_insert(Prefix* p, const Member* members, std::size_t i) {
  const std::size_t mask = p->slots - 1;
  std::size_t slot = hash_key(members[i].key.as_string()) & mask;
  while (p->index[slot] != 0) slot = (slot + 1) & mask;
  p->index[slot] = static_cast<std::uint32_t>(i + 1);
}

}  // namespace

void Builder::empty_index(Value& object) {
  Prefix* p = prefix(object);
  // Twice the capacity, rounded up to a power of two, keeps the index at most half full: 20
  // members give 40, then 64 slots.
  const std::size_t slots = std::bit_ceil(std::size_t{p->capacity} * 2);
  p->index = arena_.allocate_array<std::uint32_t>(slots);
  std::memset(p->index, 0, slots * sizeof(std::uint32_t));
  p->slots = static_cast<std::uint32_t>(slots);
}

void Builder::build_index(Value& object) {
  empty_index(object);
  Prefix* p = prefix(object);
  const Member* members = object.get<const Member*>();
  for (std::size_t i = 0; i < object.count(); ++i) index_insert(p, members, i);
}

// Leaves the count to the caller, as repeated keys may still shrink it. Only an object above
// kIndexFrom gets a Prefix, with room for exactly n members.
Member* Builder::object_block(Value& object, std::size_t n) {
  object = Value::empty_object();
  Member* block;
  if (n > kIndexFrom) {
    block = reinterpret_cast<Member*>(prefixed_block(n, sizeof(Member)));
    object.bits_ = Value::kPrefixed;
  } else {
    block = arena_.allocate_array<Member>(n);
  }
  object.put<Member*>(block);
  return block;
}

// Takes the members as they are, in order and without folding repeated keys, and copies only the
// handles, not what they point to.
Value Builder::object(const Member* members, std::size_t n) {
  if (n == 0) return Value::empty_object();
  Value v;
  Member* block = object_block(v, n);
  std::memcpy(static_cast<void*>(block), members, n * sizeof(Member));
  // The count has to be set first, because build_index walks object.count() members.
  v.set_count(static_cast<std::uint32_t>(n));
  if (n > kIndexFrom) build_index(v);
  return v;
}

// Folds repeated keys so that the last value wins at the key's first place: a:1, b:2, a:3 becomes
// a:3, b:2 with a count of 2. The entries are compacted inside the block, whose tail then goes
// unused.
Value Builder::object_from_pairs(const Value* pairs, std::size_t n) {
  if (n == 0) return Value::empty_object();
  Value v;
  Member* block = object_block(v, n);
  for (std::size_t i = 0; i < n; ++i) block[i] = Member{pairs[2 * i], pairs[2 * i + 1]};
  std::size_t kept = 0;
  if (n <= kIndexFrom) {
    if (!has_repeat(block, n)) {
      v.set_count(static_cast<std::uint32_t>(n));
      return v;
    }
    // Few keys: fold the repeats by comparing each with those kept before it.
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = 0;
      while (at < kept && block[at].key.as_string() != block[i].key.as_string()) ++at;
      if (at < kept) {
        block[at].value = block[i].value;
      } else {
        // `kept` never passes i, so this overwrites no entry that is still to be read.
        block[kept++] = block[i];
      }
    }
    v.set_count(static_cast<std::uint32_t>(kept));
    return v;
  }
  // The index, sized once for all n keys, finds the repeated ones.
  empty_index(v);
  Prefix* p = prefix(v);
  for (std::size_t i = 0; i < n; ++i) {
    v.set_count(static_cast<std::uint32_t>(kept));
    // The index holds just the members kept so far, at their final positions, so a hit is always
    // the place to overwrite.
    if (const std::size_t at = index_lookup(v, block[i].key.as_string()); at != kNoMember) {
      block[at].value = block[i].value;
      continue;
    }
    block[kept] = block[i];
    index_insert(p, block, kept);
    ++kept;
  }
  v.set_count(static_cast<std::uint32_t>(kept));
  return v;
}

// Reserves room but leaves the count at 0. An object gets no index here, however large the room;
// append makes it once there are more than kIndexFrom members.
Value Builder::with_room(Value::Kind kind, std::size_t room) {
  Value v = kind == Value::Kind::array ? Value::empty_array() : Value::empty_object();
  if (room == 0) return v;
  const std::size_t entry = kind == Value::Kind::array ? sizeof(Value) : sizeof(Member);
  v.put<char*>(prefixed_block(room, entry));
  v.bits_ = Value::kPrefixed;
  return v;
}

// Capacity goes from nothing to 4, then doubles. References to elements handed out earlier keep
// pointing into the old block, so writes through them no longer reach the container. The new
// Prefix has no index, which makes append rebuild it.
void Builder::grow_if_full(Value& container, std::size_t entry) {
  const std::size_t n = container.count();
  if (n < capacity(container) && container.get<char*>() != nullptr) return;
  char* block = prefixed_block(std::max<std::size_t>(4, n * 2), entry);
  if (n > 0) std::memcpy(block, container.get<const char*>(), n * entry);
  container.put<char*>(block);
  container.bits_ = Value::kPrefixed;
}

Value& Builder::push(Value& array, Value element) {
  // The element came in by value, so it survives the move to a new block even if it was read from
  // this very array.
  const std::size_t n = array.count();
  grow_if_full(array, sizeof(Value));
  Value* slot = array.get<Value*>() + n;
  *slot = element;
  array.set_count(static_cast<std::uint32_t>(n + 1));
  return *slot;
}

// Does not check whether the key is there already; Document::set looks it up first.
Value& Builder::append(Value& object, Value key, Value value) {
  const std::size_t n = object.count();
  grow_if_full(object, sizeof(Member));
  Member* members = object.get<Member*>();
  members[n] = Member{key, value};
  // Has to come before build_index below, which would otherwise miss the new member.
  object.set_count(static_cast<std::uint32_t>(n + 1));
  if (n + 1 > kIndexFrom) {
    Prefix* p = prefix(object);
    // True when there is no index yet, or when growth has just replaced the block and left slots
    // at 0. With capacity 32 and its 64 slots in place, the test fails and one insertion is
    // enough.
    if (p->slots < 2 * std::size_t{p->capacity}) {
      build_index(object);  // sized for the capacity: at most half full
    } else {
      index_insert(p, members, n);
    }
  }
  return members[n].value;
}

// --- Value -------------------------------------------------------------------

Value Value::empty_array() {
  Value v;
  v.kind_ = Kind::array;
  return v;
}

Value Value::empty_object() {
  Value v;
  v.kind_ = Kind::object;
  return v;
}

const Value* Value::find(std::string_view key) const {
  const std::size_t n = count();
  const Member* m = get<const Member*>();
  // The flag must be tested first: without it there is no Prefix in front of the members to read.
  // Objects without an index are searched in order.
  if (bits_ & kPrefixed && Builder::prefix(*this)->index != nullptr) {
    const std::size_t at = Builder::index_lookup(*this, key);
    return at == kNoMember ? nullptr : &m[at].value;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (m[i].key.as_string() == key) return &m[i].value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// Keeps pending pairs in a list rather than recursing, so deep nesting does not use up the call
// stack. Kinds must match, so the integer 1 differs from the real 1.0, and objects are equal only
// with their members in the same order.
bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  const Value* x = &a;
  const Value* y = &b;
  for (;;) {
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::null:
        break;
      case Value::Kind::boolean:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Value::Kind::integer:
        if (x->as_int() != y->as_int()) return false;
        break;
      case Value::Kind::real: {
        const double p = x->as_real();
        const double q = y->as_real();
        // Two NaNs count as equal whatever their bits, while 0.0 and -0.0 differ because their
        // sign bits do.
        if (!(std::isnan(p) && std::isnan(q)) &&
            std::bit_cast<std::uint64_t>(p) != std::bit_cast<std::uint64_t>(q)) {
          return false;
        }
        break;
      }
      case Value::Kind::big_integer:
      case Value::Kind::string:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Value::Kind::array: {
        const auto p = x->as_array();
        const auto q = y->as_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) work.emplace_back(&p[i], &q[i]);
        break;
      }
      case Value::Kind::object: {
        const auto p = x->members();
        const auto q = y->members();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) {
          if (p[i].key.as_string() != q[i].key.as_string()) return false;
          work.emplace_back(&p[i].value, &q[i].value);
        }
        break;
      }
    }
    if (work.empty()) return true;
    std::tie(x, y) = work.back();
    work.pop_back();
  }
}

// Value::find does not check the kind itself, so this is the lookup for a value that may not be an
// object.
const Value* member(const Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// --- Document ----------------------------------------------------------------

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&& other) noexcept : arena_(std::move(other.arena_)), root_(other.root_) {
  // The old root may point into the arena that has just moved, so the source must not keep it.
  other.root_ = Value();
}
Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    arena_ = std::move(other.arena_);
    root_ = other.root_;
    other.root_ = Value();
  }
  return *this;
}
Document::Document(std::shared_ptr<Pool> pool) {
  // A null pool leaves the arena unmade; arena() then creates one without a pool on first need.
  if (pool) arena_ = std::make_unique<Arena>(std::move(pool));
}
Document::Document(Value scalar) : root_(scalar) {}
// Copying the root handle alone would leave it pointing into the other document's arena, hence the
// deep copy. The new arena draws on the same pool as the source's.
Document::Document(const Document& other) : Document(other.arena_ ? other.arena_->pool() : nullptr) {
  root_ = copy(other.root_);
}
Document& Document::operator=(const Document& other) {
  // The copy is complete before anything here changes, so running out of memory leaves this
  // document as it was.
  if (this != &other) *this = Document(other);
  return *this;
}

Arena& Document::arena() {
  if (!arena_) arena_ = std::make_unique<Arena>();
  return *arena_;
}

std::size_t Document::storage_size() const {
  return arena_ ? arena_->size() : 0;
}

Value Document::string(std::string_view bytes) {
  // A short one needs no storage: the arena is not made for it.
  if (bytes.size() <= Value::kInlineChars) return Builder::short_string(bytes);
  return Builder(arena()).string(bytes);
}

Value Document::big_int(std::string_view digits) {
  return Builder(arena()).string(digits, Value::Kind::big_integer);
}

Value Document::array(std::size_t room) {
  return room == 0 ? Value::empty_array() : Builder(arena()).with_room(Value::Kind::array, room);
}

Value Document::object(std::size_t room) {
  return room == 0 ? Value::empty_object() : Builder(arena()).with_room(Value::Kind::object, room);
}

// A key already present keeps its place and its stored text; only a new key is copied in. The
// value is stored as a handle, so its storage must belong to this document or outlive it. The
// returned reference holds until the object next grows.
Value& Document::set(Value& object, std::string_view key, Value value) {
  if (Value* present = object.find(key)) {
    *present = value;
    return *present;
  }
  return Builder(arena()).append(object, string(key), value);
}

Value& Document::push(Value& array, Value value) {
  return Builder(arena()).push(array, value);
}

Value Document::copy(const Value& v) {
  // Iterative: a value built by hand may nest deeper than any stack allows.
  struct Job {
    const Value* from;
    Value* to;
  };
  Value result;
  std::vector<Job> jobs{{&v, &result}};
  while (!jobs.empty()) {
    // Taken by value because the pushes below may reallocate the job list.
    const Job job = jobs.back();
    jobs.pop_back();
    const Value& from = *job.from;
    switch (from.kind()) {
      case Value::Kind::string:
        *job.to = string(from.as_string());
        break;
      case Value::Kind::big_integer:
        *job.to = big_int(from.as_big_int());
        break;
      case Value::Kind::array: {
        const auto elements = from.as_array();
        *job.to = Builder(arena()).array(elements.data(), elements.size());
        // Children are copied in place, into the new block.
        for (Value& child : job.to->as_array()) jobs.push_back({&child, &child});
        break;
      }
      case Value::Kind::object: {
        // The new block first holds handles that still point into the source; each is then its own
        // source and target and gets replaced by its deep copy. The index built from the shared
        // keys stays right, since it stores positions and the replaced keys have the same bytes.
        const auto members = from.members();
        *job.to = Builder(arena()).object(members.data(), members.size());
        for (Member& m : job.to->members()) {
          jobs.push_back({&m.key, &m.key});
          jobs.push_back({&m.value, &m.value});
        }
        break;
      }
      default:
        *job.to = from;
        break;
    }
  }
  return result;
}

// Lets values of the other document be placed in this one without copying. Its root is reset, so a
// caller that needs it must take the handle beforehand.
void Document::adopt(Document&& other) {
  if (other.arena_) arena().adopt(std::move(*other.arena_));
  other.root_ = Value();
}

// Makes a value found inside this document the root of a new one without copying. All the storage
// goes along, even what `v` does not reach, and `v` must not point into any other arena.
Document Document::with_root(Value v) && {
  Document d;
  d.arena_ = std::move(arena_);
  d.root_ = v;
  root_ = Value();
  return d;
}

namespace {

// Recurses once per level of the literal. Containers get their full room up front, so filling them
// does not move them, and members go through set, so a repeated key keeps its first place and
// takes the last value.
Value build(Document& doc, const Literal& literal) {
  return std::visit(
      [&doc](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return doc.string(x);
        } else if constexpr (std::is_same_v<T, BigInt>) {
          return doc.big_int(x.digits);
        } else if constexpr (std::is_same_v<T, Array>) {
          Value a = doc.array(x.size());
          for (const Literal& e : x) doc.push(a, build(doc, e));
          return a;
        } else if constexpr (std::is_same_v<T, Object>) {
          Value o = doc.object(x.size());
          for (const LiteralMember& m : x) doc.set(o, m.key, build(doc, m.value));
          return o;
        } else {
          return Value(x);
        }
      },
      literal.v);
}

}  // namespace

Document::Document(const Literal& literal) {
  root_ = build(*this, literal);
}

}  // namespace vtl::json
