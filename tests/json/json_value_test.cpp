// The value type: key order, equality, large objects, deep nesting and the
// pool its storage comes from.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "json/json_pool.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace vtl::json {
namespace {

TEST(JsonValue, ObjectKeepsFirstInsertionOrder) {
  Document d = Object{{"b", 1}, {"a", 2}};
  Value& o = d.root();
  d.set(o, "c", 3);
  d.set(o, "b", d.string("again, and longer than a short string"));  // keeps its place
  EXPECT_EQ(to_text(d), R"({"b": "again, and longer than a short string", "a": 2, "c": 3})");
  EXPECT_EQ(o.find("b")->as_string(), "again, and longer than a short string");
  EXPECT_EQ(o.find("missing"), nullptr);
  EXPECT_EQ(*member(o, "a"), Value(2));
  EXPECT_EQ(member(Value::empty_array(), "a"), nullptr) << "not an object";
  EXPECT_EQ(Document(Object{{"k", 1}, {"k", 2}, {"j", 3}}), Document(Object{{"k", 2}, {"j", 3}}))
      << "a repeated key keeps its first place and its last value";
}

// Beyond a handful of keys the object keeps a hash index; it must agree with
// the member list through growth, replacement, copies and moves.
TEST(JsonValue, LargeObjectsFindEveryKey) {
  constexpr int kKeys = 100'000;
  Document d(Value::empty_object());
  for (int i = 0; i < kKeys; ++i) d.set(d.root(), "k" + std::to_string(i), i);
  for (int i = 0; i < kKeys; i += 7) d.set(d.root(), "k" + std::to_string(i), -i);  // replaced in place
  ASSERT_EQ(d.root().size(), static_cast<std::size_t>(kKeys));

  Document copy = d;
  copy.set(copy.root(), "extra", 1);
  const Document moved = std::move(copy);
  const Value& o = d.root();
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    const Value expected = i % 7 == 0 ? -i : i;
    ASSERT_NE(o.find(key), nullptr) << key;
    ASSERT_EQ(*o.find(key), expected) << key;
    ASSERT_EQ(*moved.root().find(key), expected) << key;
    ASSERT_EQ(o.members()[static_cast<std::size_t>(i)].key.as_string(), key) << "order kept";
  }
  EXPECT_EQ(o.find("extra"), nullptr);
  EXPECT_NE(moved.root().find("extra"), nullptr);
  EXPECT_EQ(o.find("k100000"), nullptr);

  // The same through the reader, with a repeated key at the end.
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k5": "last"})";
  auto read = parse(text);
  ASSERT_TRUE(read);
  Value& r = read->root();
  EXPECT_EQ(r.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(r.members()[5].value.as_string(), "last");
  EXPECT_EQ(*member(r, "k99999"), Value(99999));
  // A read object grows and finds its old and new keys alike.
  for (int i = 0; i < 1000; ++i) read->set(r, "new" + std::to_string(i), i);
  EXPECT_EQ(*member(r, "k99999"), Value(99999));
  EXPECT_EQ(*member(r, "new999"), Value(999));
  EXPECT_EQ(r.size(), static_cast<std::size_t>(kKeys + 1000));
}

// Strings up to 14 bytes live in the value itself, longer ones in the document;
// both read, compare, copy and write alike, empty and NUL bytes included.
TEST(JsonValue, ShortAndLongStrings) {
  Document d(Value::empty_array());
  const std::string cases[] = {"", std::string("\0", 1), "fourteen bytes", "fifteen bytes..",
                               std::string(100, 'x')};
  for (const std::string& s : cases) d.push(d.root(), d.string(s));
  const Document copy = d;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(d.root().as_array()[i].as_string(), cases[i]);
    EXPECT_EQ(copy.root().as_array()[i].as_string(), cases[i]);
  }
  EXPECT_EQ(parse(to_text(d)), d);
}

TEST(JsonValue, Equality) {
  struct Case {
    const char* name;
    Document a, b;
    bool equal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"NaN equals NaN", Literal(nan), Literal(-nan), true},
      {"zero and minus zero differ", Literal(0.0), Literal(-0.0), false},
      {"whole number and double differ", Literal(1), Literal(1.0), false},
      {"big whole numbers", Literal(BigInt{"99999999999999999999"}), Literal(BigInt{"99999999999999999999"}),
       true},
      {"strings", Literal("a string longer than fourteen bytes"),
       Literal("a string longer than fourteen bytes"), true},
      {"strings differ", Literal("a string longer than fourteen bytes"),
       Literal("a string longer than fourteen byte!"), false},
      {"member order matters", Object{{"a", 1}, {"b", 2}}, Object{{"b", 2}, {"a", 1}}, false},
      {"deep difference", Array{Object{{"a", Array{1, 2}}}}, Array{Object{{"a", Array{1, 3}}}}, false},
      {"deep equal", Array{Object{{"a", Array{1, "x"}}}}, Array{Object{{"a", Array{1, "x"}}}}, true},
      {"array lengths", Array{1}, Array{1, 1}, false},
      {"keys", Object{{"a", 1}}, Object{{"b", 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// A value far deeper than the reader allows, built by hand: copying,
// comparing, writing and destroying it must not exhaust the stack.
TEST(JsonValue, DeepValuesNeedNoStack) {
  constexpr std::size_t kDepth = 100'000;
  Document d(Value::empty_array());
  Value* inner = &d.root();
  for (std::size_t i = 0; i < kDepth; ++i) {
    const Value next = i % 2 == 0 ? Value::empty_object() : Value::empty_array();
    inner = inner->is_array() ? &d.push(*inner, next) : &d.set(*inner, "k", next);
  }
  const Document copy = d;
  EXPECT_TRUE(copy == d);
  Document other = d;
  d.push(*inner, 1);
  EXPECT_FALSE(copy == d);
  other = Document(Value(1));  // the copy assigned over is released
  EXPECT_FALSE(copy == other);

  const std::string text = to_text(copy);
  EXPECT_EQ(text.size(), kDepth / 2 * (2 + 7) + 2);
  EXPECT_FALSE(parse(text)) << "too deep to read";
}

// A value taken out of one document keeps that document's storage alive.
TEST(JsonValue, StorageMovesWithTheValues) {
  auto args = parse(R"([{"record": "a string long enough to live in the document"}, 2])");
  ASSERT_TRUE(args);
  const Value first = args->root().as_array()[0];
  Document taken = std::move(*args).with_root(first);
  args.reset();
  EXPECT_EQ(to_text(taken), R"({"record": "a string long enough to live in the document"})");

  Document into(Value::empty_object());
  {
    auto other = parse(R"({"kept": "another string long enough to live in the document"})");
    const Value kept = other->root();
    into.adopt(std::move(*other));
    into.set(into.root(), "from other", kept);
  }
  EXPECT_EQ(to_text(into),
            R"({"from other": {"kept": "another string long enough to live in the document"}})");
}

// A document read over a pool gives its storage back there when it goes, also
// through a document that adopted it, and keeps the pool alive until then,
// whoever else let go of it.
TEST(JsonValue, StorageReadOverAPoolGoesBackToIt) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i)
    text += (i ? ", \"" : "\"") + std::string(40, 'x') + std::to_string(i) + "\"";
  text += "]";
  auto pool = std::make_shared<Pool>();
  const auto kept_chunks = [&] {
    int n = 0;
    while (pool->take_chunk(1).first) ++n;
    return n;
  };

  EXPECT_TRUE(parse(text, Bom::skip, pool));
  EXPECT_GT(kept_chunks(), 0) << "the document's storage was not given back";
  {
    Document adopter(Value::empty_array());  // without a pool
    adopter.adopt(std::move(*parse(text, Bom::skip, pool)));
  }
  EXPECT_GT(kept_chunks(), 0) << "the adopter freed the storage instead";

  std::optional<Document> read = parse(text, Bom::skip, pool);
  const std::weak_ptr<Pool> watched = pool;
  pool.reset();
  EXPECT_FALSE(watched.expired()) << "the document's pool went before the document";
  read.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vtl::json
