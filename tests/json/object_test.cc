// json::Object: a flat, key-ordered member list with the look-ups and updates of a map.
#include "json/object.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace tovi::json {
namespace {

std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  return keys;
}

TEST(ObjectTest, KeysInAscendingUnsignedByteOrder) {
  Object o;
  for (const char* k : {"b", "\xC3\xA9", "a", "Z", "", "ab", "\x7F"}) o.insert_or_assign(k, Value(k));
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"", "Z", "a", "ab", "b", "\x7F", "\xC3\xA9"}));
  EXPECT_EQ(o.size(), 7u);
  for (const auto& [k, v] : o) EXPECT_EQ(v, Value(k));
}

TEST(ObjectTest, LookUpsAndUpdatesAsAMap) {
  Object o{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};  // of equal keys the first stays
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.at("b"), Value(1));
  EXPECT_THROW(o.at("c"), std::out_of_range);
  EXPECT_TRUE(o.contains("a"));
  EXPECT_EQ(o.count("c"), 0u);
  EXPECT_EQ(o.find("c"), o.end());

  EXPECT_FALSE(o.insert({"a", Value(9)}).second);  // kept as it was
  EXPECT_EQ(o.at("a"), Value(2));
  EXPECT_FALSE(o.try_emplace("a", Value(9)).second);
  EXPECT_FALSE(o.emplace("a", Value(9)).second);
  EXPECT_EQ(o.at("a"), Value(2));
  auto [it, inserted] = o.insert_or_assign("a", Value(5));
  EXPECT_FALSE(inserted);
  EXPECT_EQ(it->second, Value(5));
  EXPECT_TRUE(o.try_emplace("c").second);
  EXPECT_TRUE(o.at("c").is_null());
  o["d"] = Value("x");
  EXPECT_TRUE(o["e"].is_null());
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(o.lower_bound("bb")->first, "c");
  EXPECT_EQ(o.lower_bound("z"), o.end());

  EXPECT_EQ(o.erase("c"), 1u);
  EXPECT_EQ(o.erase("c"), 0u);
  EXPECT_EQ(o.erase(o.find("a"))->first, "b");
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"b", "d", "e"}));

  // A hint in the right place is taken; a wrong one is only a hint.
  auto at_end = o.emplace_hint(o.end(), "f", Value(6));
  EXPECT_EQ(at_end->first, "f");
  auto wrong = o.emplace_hint(o.end(), "a", Value(7));
  EXPECT_EQ(wrong, o.begin());
  EXPECT_EQ(o.emplace_hint(o.begin(), "f", Value(8))->second, Value(6));  // present: kept
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b", "d", "e", "f"}));

  Object copy = o;
  EXPECT_EQ(copy, o);
  copy["b"] = Value(0);
  EXPECT_NE(copy, o);
  o.clear();
  EXPECT_TRUE(o.empty());
}

TEST(ObjectTest, FromMembersSortsOnceAndTheLastOfARepeatedKeyWins) {
  using Members = std::vector<Object::value_type>;
  Object o = Object::from_members(Members{{"c", Value(1)}, {"a", Value(2)}, {"c", Value(3)}, {"b", Value(4)},
                                          {"a", Value(5)}, {"c", Value(6)}});
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(o.at("a"), Value(5));
  EXPECT_EQ(o.at("c"), Value(6));
  EXPECT_EQ(Object::from_members(Members{{"a", Value(1)}, {"b", Value(2)}}), (Object{{"b", Value(2)}, {"a", Value(1)}}));
  EXPECT_TRUE(Object::from_members({}).empty());
}

TEST(ObjectTest, ReadObjectsKeepTheLastOfARepeatedKeyAtEveryLevel) {
  Result<Value> v = parse(
      "{\"z\":{\"y\":1,\"x\":2,\"y\":3},\"\\u0061\":[{\"k\":1,\"k\":{\"k\":2}}],\"z\":{\"w\":0},\"\xC3\xA9\":1,\"Z\":2}");
  ASSERT_TRUE(v.ok()) << v.error();
  Value expected = Value::object();
  expected.set("z", *parse("{\"w\":0}"));
  expected.set("a", *parse("[{\"k\":{\"k\":2}}]"));
  expected.set("\xC3\xA9", 1);
  expected.set("Z", 2);
  EXPECT_EQ(*v, expected);
  EXPECT_EQ(keys_of(v->as_object()), (std::vector<std::string>{"Z", "a", "z", "\xC3\xA9"}));
  EXPECT_EQ(*parse("{\"y\":1,\"x\":2,\"y\":3}"), *parse("{\"x\":2,\"y\":3}"));
}

}  // namespace
}  // namespace tovi::json
