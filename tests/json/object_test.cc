// json::Object: a flat, key-ordered member list with the look-ups and updates of a map.
#include "json/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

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

// Members in scrambled order with keys given more than once, at sizes on both sides of 32 (where
// the sort's scratch space leaves the stack): from_members and the reader, on the same members as
// text, agree with a std::map that kept the last value of each key. The values are of every kind,
// strings and containers on the heap, so a member moved wrongly shows as a lost or stale value.
TEST(ObjectTest, ScrambledMembersWithRepeatsSortAsAMapAtEverySize) {
  const std::vector<std::string> odd_keys = {"", std::string(1, '\0'), std::string("\0a", 2), "Z", "a",
                                             "\x7F", "\xC3\xA9"};
  for (size_t n : {2, 3, 31, 32, 33, 34, 64, 500}) {
    SCOPED_TRACE("members: " + std::to_string(n));
    std::vector<Object::value_type> members;
    std::map<std::string, Value> expected;
    std::string text;
    Writer w(text);
    w.begin_object();
    const size_t distinct = n * 2 / 3 + 1;
    for (size_t i = 0; i < n; ++i) {
      const size_t k = (i * 37 + 11) % distinct;
      std::string key = k < odd_keys.size() ? odd_keys[k] : "key-" + std::to_string(k);
      Value value;
      switch (i % 4) {
        case 0:
          value = Value(uint64_t{i});
          break;
        case 1:
          value = Value("a string long enough to live outside the value, number " + std::to_string(i));
          break;
        case 2:
          value = Value(Array{Value(i), Value("x")});
          break;
        default:
          value = Value(Object{{"i", Value(i)}, {"s", Value(std::string(40, 's'))}});
      }
      w.key(key);
      w.value(value);
      expected.insert_or_assign(key, value);
      members.emplace_back(std::move(key), std::move(value));
    }
    w.end_object();

    const std::vector<Object::value_type> want(expected.begin(), expected.end());
    const Object sorted = Object::from_members(std::move(members));
    EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), want.begin(), want.end()));
    Result<Value> read = parse(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->as_object(), sorted);
  }
}

}  // namespace
}  // namespace tovi::json
