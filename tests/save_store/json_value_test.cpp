// The value type: key order, equality, large objects and deep nesting.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "save_store/json_reader.h"
#include "save_store/json_writer.h"

namespace vtl::json {
namespace {

TEST(JsonValue, ObjectKeepsFirstInsertionOrder) {
  Object o{{"b", 1}, {"a", 2}};
  o.set("c", 3);
  o.set("b", "again");  // keeps its place
  EXPECT_EQ(to_text(o), R"({"b": "again", "a": 2, "c": 3})");
  EXPECT_EQ(*o.find("b"), Value("again"));
  EXPECT_EQ(o.find("missing"), nullptr);
  const Value as_value = o;
  EXPECT_EQ(*member(as_value, "a"), Value(2));
  EXPECT_EQ(member(Value(Array{}), "a"), nullptr) << "not an object";
}

// Beyond a handful of keys the object keeps a hash index; it must agree with
// the member list through growth, replacement, copies and moves.
TEST(JsonValue, LargeObjectsFindEveryKey) {
  constexpr int kKeys = 100'000;
  Object o;
  for (int i = 0; i < kKeys; ++i) o.set("k" + std::to_string(i), i);
  for (int i = 0; i < kKeys; i += 7) o.set("k" + std::to_string(i), -i);  // replaced in place
  ASSERT_EQ(o.size(), static_cast<std::size_t>(kKeys));

  Object copy = o;
  copy.set("extra", 1);
  const Object moved = std::move(copy);
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    const Value expected = i % 7 == 0 ? -i : i;
    ASSERT_NE(o.find(key), nullptr) << key;
    ASSERT_EQ(*o.find(key), expected) << key;
    ASSERT_EQ(*moved.find(key), expected) << key;
    ASSERT_EQ(o.members()[static_cast<std::size_t>(i)].key, key) << "order kept";
  }
  EXPECT_EQ(o.find("extra"), nullptr);
  EXPECT_NE(moved.find("extra"), nullptr);
  EXPECT_EQ(o.find("k100000"), nullptr);

  // The same through the reader, with a repeated key at the end.
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k5": "last"})";
  const auto read = parse(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->as_object().size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(read->as_object().members()[5].value, Value("last"));
  EXPECT_EQ(*member(*read, "k99999"), Value(99999));
}

TEST(JsonValue, Equality) {
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"NaN equals NaN", nan, -nan, true},
      {"zero and minus zero differ", 0.0, -0.0, false},
      {"whole number and double differ", 1, 1.0, false},
      {"big whole numbers", BigInt{"99999999999999999999"}, BigInt{"99999999999999999999"}, true},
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
  Value deep = Array{};
  for (std::size_t i = 0; i < kDepth; ++i) {
    Value outer = i % 2 == 0 ? Value(Array{}) : Value(Object{});
    if (outer.is_array()) {
      outer.as_array().push_back(std::move(deep));
    } else {
      outer.as_object().set("k", std::move(deep));
    }
    deep = std::move(outer);
  }
  Value copy = deep;
  EXPECT_TRUE(copy == deep);
  Value other = deep;
  other = Value(1);  // the copy assigned over is released
  EXPECT_FALSE(copy == other);

  const std::string text = to_text(deep);
  EXPECT_EQ(text.size(), kDepth / 2 * (2 + 7) + 2);
  EXPECT_FALSE(parse(text)) << "too deep to read";

  // Assigning a value its own child: the old content goes, the child stays.
  copy = std::move(copy.as_object().find("k")->as_array()[0]);
  EXPECT_TRUE(copy.is_object());
}

}  // namespace
}  // namespace vtl::json
