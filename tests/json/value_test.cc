#include "json/value.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/buffered.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::json {
namespace {

TEST(ValueTest, EqualityIsKindStrict) {
  EXPECT_NE(Value(uint64_t{1}), Value(1.0));
  EXPECT_NE(Value(uint64_t{0}), Value(false));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(Value("1"), Value(uint64_t{1}));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(5), Value(uint64_t{5}));  // non-negative signed integers are stored as u64
  EXPECT_TRUE(Value(-5).is_i64());
  EXPECT_EQ(*parse("{\"a\":[1,{\"b\":null}]}"), *parse("{ \"a\" : [ 1 , { \"b\" : null } ] }"));
  EXPECT_NE(*parse("[1,2]"), *parse("[2,1]"));
  EXPECT_NE(*parse("{\"a\":1}"), *parse("{\"a\":1,\"b\":1}"));
}

// One value of every kind (and of both storage sizes of a string).
std::vector<Value> one_of_each_kind() {
  return {Value(),
          Value(true),
          Value(false),
          Value(uint64_t{1}),
          Value(-7),
          Value(2.5),
          Value("short"),
          Value(std::string(100, 'x')),
          *parse("[1,\"a\",[2,{\"b\":null}]]"),
          *parse("{\"a\":{\"b\":[1]},\"c\":\"long enough to live outside the value itself\"}")};
}

TEST(ValueTest, CopiesMovesAndAssignmentsBetweenEveryKind) {
  const std::vector<Value> kinds = one_of_each_kind();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Value& a = kinds[i];
    Value copy(a);
    EXPECT_EQ(copy, a);
    Value moved(std::move(copy));
    EXPECT_EQ(moved, a);
    copy = a;  // a moved-from value takes new contents
    EXPECT_EQ(copy, a);
    for (size_t j = 0; j < kinds.size(); ++j) {
      const Value& b = kinds[j];
      if (i != j) {
        EXPECT_NE(a, b) << i << " " << j;
      }
      Value x(a);
      x = b;
      EXPECT_EQ(x, b);
      Value y(a);
      Value z(b);
      y = std::move(z);
      EXPECT_EQ(y, b);
      z = a;
      EXPECT_EQ(z, a);
    }
    Value self(a);
    const Value& same = self;
    self = same;
    EXPECT_EQ(self, a);
    Value& alias = self;
    self = std::move(alias);
    EXPECT_EQ(self, a);
  }
}

// A value given one of its own parts, moved or copied out of an array or an object (nested or not),
// becomes that part: the part is taken before the value's old contents go.
TEST(ValueTest, AssigningAPartOfTheValueToItself) {
  struct Holder {
    const char* name;
    std::string text;                  // where `part` goes: the "@" element or member
    Value& (*part_of)(Value& whole);   // the part inside the whole
    BufferedValue& (*buffered_part_of)(BufferedValue& whole);  // the same in the buffered value
  };
  const Holder holders[] = {
      {"array", R"([@,"a string long enough to live outside the value"])",
       [](Value& w) -> Value& { return w.as_array()[0]; },
       [](BufferedValue& w) -> BufferedValue& { return w.items()[0]; }},
      {"array of one", "[@]", [](Value& w) -> Value& { return w.as_array()[0]; },
       [](BufferedValue& w) -> BufferedValue& { return w.items()[0]; }},
      {"object of one", R"({"k":@})", [](Value& w) -> Value& { return w.as_object().at("k"); },
       [](BufferedValue& w) -> BufferedValue& { return w.members()[0].second; }},
      {"object", R"({"a":[1,2],"k":@,"z":"a string long enough to live outside the value"})",
       [](Value& w) -> Value& { return w.as_object().at("k"); },
       [](BufferedValue& w) -> BufferedValue& { return w.members()[1].second; }},
      {"nested", R"({"k":[{"x":"a string long enough to live outside the value"},[@]]})",
       [](Value& w) -> Value& { return w.as_object().at("k").as_array()[1].as_array()[0]; },
       [](BufferedValue& w) -> BufferedValue& { return w.members()[0].second.items()[1].items()[0]; }},
  };
  for (const Value& part : one_of_each_kind()) {
    for (const Holder& h : holders) {
      SCOPED_TRACE(std::string(h.name) + " holding " + write_compact(part));
      std::string text = h.text;
      text.replace(text.find('@'), 1, write_compact(part));
      Result<Value> whole = parse(text);
      ASSERT_TRUE(whole) << whole.error();

      Value moved = *whole;
      moved = std::move(h.part_of(moved));
      EXPECT_EQ(moved, part);
      Value copied = *whole;
      copied = h.part_of(copied);
      EXPECT_EQ(copied, part);

      const BufferedValue buffered = BufferedValue::from_value(*whole);
      BufferedValue buffered_moved = buffered;
      buffered_moved = std::move(h.buffered_part_of(buffered_moved));
      EXPECT_EQ(buffered_moved.to_value(), part);
      BufferedValue buffered_copied = buffered;
      buffered_copied = h.buffered_part_of(buffered_copied);
      EXPECT_EQ(buffered_copied.to_value(), part);
    }
  }
}

// An array or object given an array or object of its own (an element's or a member's, or one
// nested deeper), copied or moved, becomes a copy of it: the part is taken before the container's
// old contents go. The containers have more elements than the parts, so that they have the room
// to take them in place.
TEST(ValueTest, AssigningAPartOfAnArrayOrObjectToIt) {
  struct Holder {
    const char* name;
    Kind kind;                              // of the container and the part
    std::string text;                       // where the part goes: the "@"
    Value& (*container_of)(Value& whole);   // the array or object assigned to
    Value& (*part_of)(Value& whole);        // the one assigned from, inside the container
  };
  const std::string s = R"("a string long enough to live outside the value")";
  const Holder holders[] = {
      {"array element", Kind::Array, "[@," + s + "," + s + "," + s + "]", [](Value& w) -> Value& { return w; },
       [](Value& w) -> Value& { return w.as_array()[0]; }},
      {"array nested deeper", Kind::Array, R"([{"k":[@]},)" + s + "," + s + "," + s + "]",
       [](Value& w) -> Value& { return w; },
       [](Value& w) -> Value& { return w.as_array()[0].as_object().at("k").as_array()[0]; }},
      {"array in an object", Kind::Array, R"({"x":[)" + s + ",@," + s + "," + s + "]," + R"("y":)" + s + "}",
       [](Value& w) -> Value& { return w.as_object().at("x"); },
       [](Value& w) -> Value& { return w.as_object().at("x").as_array()[1]; }},
      {"object member", Kind::Object, R"({"a":@,"b":)" + s + R"(,"c":)" + s + R"(,"d":)" + s + "}",
       [](Value& w) -> Value& { return w; }, [](Value& w) -> Value& { return w.as_object().at("a"); }},
      {"object nested deeper", Kind::Object, R"({"a":[{"k":@}],"b":)" + s + R"(,"c":)" + s + R"(,"d":)" + s + "}",
       [](Value& w) -> Value& { return w; },
       [](Value& w) -> Value& { return w.as_object().at("a").as_array()[0].as_object().at("k"); }},
      {"object in an array", Kind::Object, R"([)" + s + R"(,{"a":)" + s + R"(,"b":@,"c":)" + s + R"(,"d":)" + s + "}]",
       [](Value& w) -> Value& { return w.as_array()[1]; },
       [](Value& w) -> Value& { return w.as_array()[1].as_object().at("b"); }},
  };
  const std::vector<std::string> arrays = {"[]", "[1]", "[" + s + ",[2," + s + R"(],{"k":)" + s + "}]"};
  const std::vector<std::string> objects = {"{}", R"({"k":1})",
                                            R"({"a":)" + s + R"(,"b":[2,)" + s + R"(],"c":{"k":)" + s + "}}"};
  for (const Holder& h : holders) {
    for (const std::string& part_text : h.kind == Kind::Array ? arrays : objects) {
      SCOPED_TRACE(std::string(h.name) + " holding " + part_text);
      std::string text = h.text;
      text.replace(text.find('@'), 1, part_text);
      Result<Value> whole = parse(text);
      ASSERT_TRUE(whole) << whole.error();
      const Value part = *parse(part_text);

      Value copied = *whole;
      if (h.kind == Kind::Array) {
        h.container_of(copied).as_array() = h.part_of(copied).as_array();
      } else {
        h.container_of(copied).as_object() = h.part_of(copied).as_object();
      }
      EXPECT_EQ(h.container_of(copied), part);

      Value moved = *whole;
      if (h.kind == Kind::Array) {
        h.container_of(moved).as_array() = std::move(h.part_of(moved).as_array());
      } else {
        h.container_of(moved).as_object() = std::move(h.part_of(moved).as_object());
      }
      EXPECT_EQ(h.container_of(moved), part);
    }
  }
}

TEST(ValueTest, AccessorOfAnotherKindThrows) {
  EXPECT_THROW((void)Value(true).as_u64(), std::bad_variant_access);
  EXPECT_THROW((void)Value(uint64_t{1}).as_bool(), std::bad_variant_access);
  EXPECT_THROW((void)Value(-1).as_u64(), std::bad_variant_access);
  EXPECT_THROW((void)Value("x").as_array(), std::bad_variant_access);
  EXPECT_THROW((void)Value().as_object(), std::bad_variant_access);
  EXPECT_EQ(Value(-1).as_i64(), -1);
  EXPECT_FALSE(Value(false).as_bool());
}

TEST(ValueTest, BuildingAndLookingUp) {
  Value v;
  v.set("z", 1);
  v.set("a", "x");
  v.set("z", 2.5);  // replaces
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.find("z")->get_f64(), 2.5);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(*v.find("a")->get_string(), "x");
  EXPECT_EQ(v.as_object().begin()->first, "a");
  Value list;
  list.push_back(Value(uint64_t{7}));
  EXPECT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].get_i64(), 7);
  EXPECT_FALSE(Value(-1).get_u64().has_value());
  EXPECT_FALSE(Value(1.5).get_i64().has_value());
  EXPECT_EQ(Value("s").find("a"), nullptr);
  Value copy = v;
  copy.set("a", "y");
  EXPECT_EQ(*v.find("a"), Value("x"));  // copies are deep
}

TEST(ValueTest, FoundValueDescriptions) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(uint64_t{5})), "integer `5`");
  EXPECT_EQ(describe(Value(-1)), "integer `-1`");
  EXPECT_EQ(describe(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe(Value(1.0)), "floating point `1.0`");
  EXPECT_EQ(describe(Value("a\"b\n")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
  EXPECT_EQ(describe(BufferedValue::object({})), "map");
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(struct_length_expected("RetryPolicy", 1), "struct RetryPolicy with 1 element");
  EXPECT_EQ(struct_length_expected("ExecParams", 2), "struct ExecParams with 2 elements");
}

TEST(ValueTest, BufferedValueConversions) {
  Value tree = *parse("{\"b\":[1,-2,2.5],\"a\":{\"c\":\"d\"}}");
  BufferedValue b = BufferedValue::from_value(tree);
  EXPECT_EQ(b.members()[0].first, "a");
  EXPECT_EQ(b.to_value(), tree);
  BufferedValue repeated = BufferedValue::object({{"k", BufferedValue::scalar(Value(1))}, {"k", BufferedValue::scalar(Value(2))}});
  EXPECT_EQ(repeated.to_value(), *parse("{\"k\":2}"));
}

// The tree of a buffered object is what inserting its members one by one, the later of a key
// replacing the earlier, gives: keys out of order, repeated (side by side or apart), empty, and
// from bytes above 0x7F, which sort after ASCII.
TEST(ValueTest, BufferedObjectToValueKeepsTheLaterOfAKey) {
  const std::vector<std::vector<std::pair<std::string, int>>> cases = {
      {},
      {{"a", 1}},
      {{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}, {"a", 6}},
      {{"\xc3\xa9", 1}, {"z", 2}, {"", 3}, {"\xc3\xa9", 4}, {"", 5}},
      {{"a", 1}, {"b", 2}, {"c", 3}},
  };
  for (const auto& members : cases) {
    BufferedValue::Members buffered;
    Object expected;
    for (const auto& [k, n] : members) {
      buffered.emplace_back(k, BufferedValue::scalar(Value(n)));
      expected.insert_or_assign(k, Value(n));
    }
    EXPECT_EQ(BufferedValue::object(std::move(buffered)).to_value(), Value(std::move(expected)));
  }
}

}  // namespace
}  // namespace tovi::json
