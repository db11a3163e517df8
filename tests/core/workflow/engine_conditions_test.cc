/*
 * Checks the condition language the workflow engine uses to choose a path. evaluate_condition
 * splits the text at its first == or != into a context path and a literal. It looks the path up in
 * a map of named JSON values through resolve_context_path and turns the other side into a value
 * with parse_literal. With no operator, the text is a truth test by is_truthy, negated by a
 * leading '!'. decision_output reports the result as a matched flag. trim_white_space and is_blank
 * treat non-ASCII white space as space and leave bytes that are not valid UTF-8 as they are.
 */
#include "core/workflow/conditions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"

namespace tovi::core {
namespace {

using engine_testing::parse;

// The empty key, and a key whose object has an empty key, let path tests reach blank keys.
// 'context' is also a real key, which matters for the prefix rule.
json::Object sample_values() {
  return parse(R"({
    "input": {"priority": "high", "count": 3, "ratio": 0.5, "tags": ["x"]},
    "review": {"approved": true, "note": ""},
    "context": {"x": 7},
    "": {"empty": 1},
    "a": {"": "blank-key"}
  })")
      .as_object();
}

struct ConditionCase {
  std::string condition;
  bool expected;
};

// A leading 'context.' is dropped once. So 'context.context.x' reaches 7, 'context.x' looks for a
// missing x, and 'context' alone, with no dot, is the object and not null. A missing path reads as
// null, and 1e400, nan and -Infinity all parse to null, so 'x == 1e400' holds.
TEST(EvaluateCondition, FollowsTheExpressionRules) {
  // An integer never equals a float, so 3 differs from 3.0, and a bool never equals the string
  // 'true'. An empty right side is the empty string, so 'review.note ==' holds. '!' alone negates
  // a missing empty path and gives true. '&&' is not an operator, so that text is looked up as one
  // missing path.
  const std::vector<ConditionCase> cases = {
      {"input.priority == 'high'", true},
      {"input.priority == \"high\"", true},
      {"context.input.priority == high", true},
      {"  input.priority==high  ", true},
      {"input.priority == High", false},
      {"input.count == 3", true},
      {"input.count == +3", true},
      {"input.count == 3.0", false},
      {"input.count == 3e0", false},
      {"input.count == '3'", false},
      {"input.count != 3", false},
      {"input.count != 4", true},
      {"input.ratio == 0.5", true},
      {"input.ratio == 5e-1", true},
      {"input.ratio == .5", true},
      {"review.approved", true},
      {"!review.approved", false},
      {"! review.approved", false},
      {"review.note", false},
      {"input.tags", true},
      {"input.tags.0", false},
      {"review.missing == null", true},
      {"review.missing != null", false},
      {"review.missing", false},
      {"!review.missing", true},
      {"review.approved == TRUE", true},
      {"review.approved == 'true'", false},
      {"input.priority ==", false},
      {"review.note ==", true},
      {"== 5", false},
      {"", false},
      {" \t\n", false},
      {"!", true},
      {"context.context.x == 7", true},
      {"context.x == 7", false},
      {"context == null", false},
      {"x == 1e400", true},
      {"x == nan", true},
      {"x == -Infinity", true},
      {"!a == b", false},
      {"a == 'x==y'", false},
      {"input.priority && review.approved", false},
      {"\u3000input.priority == high\u00a0", true},
  };
  const json::Object values = sample_values();
  for (const ConditionCase& c : cases) {
    EXPECT_EQ(evaluate_condition(c.condition, values), c.expected) << c.condition;
  }
}

TEST(EvaluateCondition, SplitsAtTheFirstOperatorOnly) {
  json::Object values = parse(R"({"a": "x==y", "b": "'1'"})").as_object();
  // "a == x==y" compares a with the literal "x==y".
  EXPECT_TRUE(evaluate_condition("a == x==y", values));
  // "==" is found before "!=", so this compares b with "'1' != 2".
  EXPECT_FALSE(evaluate_condition("b == '1' != 2", values));
  // The right side, "'1'' != 2'", starts and ends with a quote, so only the outer pair is removed.
  // That gives 1'' != 2, which equals b.
  EXPECT_TRUE(evaluate_condition("b == '1'' != 2'", parse(R"({"b":"1'' != 2"})").as_object()));
}

struct LiteralCase {
  std::string text;
  json::Value expected;
};

TEST(ParseLiteral, TakesTheFirstRuleThatApplies) {
  // Order of rules: the text is trimmed first. Matching outer quotes are removed without handling
  // escapes. null, true and false match in any case. Whole numbers up to the largest i64 become
  // u64 and negative ones become i64, while larger ones become f64. Decimals and exponents become
  // f64, an overflow to infinity or the words inf and nan give null, and an underflow gives 0.
  // Anything else stays a string.
  const std::vector<LiteralCase> cases = {
      {"'high'", json::Value("high")},
      {"\"say \"hi\"\"", json::Value("say \"hi\"")},
      {"'a\\n'", json::Value("a\\n")},
      {"''", json::Value("")},
      {"'", json::Value("'")},
      {"'x\"", json::Value("'x\"")},
      {"null", json::Value()},
      {"NuLL", json::Value()},
      {"TRUE", json::Value(true)},
      {"False", json::Value(false)},
      {"3", json::Value::from_u64(3)},
      {"+3", json::Value::from_u64(3)},
      {"-0", json::Value::from_u64(0)},
      {"-12", json::Value::from_i64(-12)},
      {"9223372036854775807", json::Value::from_u64(9223372036854775807ull)},
      {"-9223372036854775808", json::Value::from_i64(INT64_MIN)},
      {"9223372036854775808", json::Value::from_f64(9223372036854775808.0)},
      {"18446744073709551615", json::Value::from_f64(18446744073709551615.0)},
      {"3.0", json::Value::from_f64(3.0)},
      {"5.", json::Value::from_f64(5.0)},
      {".5", json::Value::from_f64(0.5)},
      {"-2.5e3", json::Value::from_f64(-2500.0)},
      {"1E+2", json::Value::from_f64(100.0)},
      {"1e-400", json::Value::from_f64(0.0)},
      {"1e400", json::Value()},
      {"-1e400", json::Value()},
      {"inf", json::Value()},
      {"+Infinity", json::Value()},
      {"NaN", json::Value()},
      {"-nan", json::Value()},
      {"", json::Value("")},
      {"word", json::Value("word")},
      {"1e", json::Value("1e")},
      {".", json::Value(".")},
      {"+", json::Value("+")},
      {"0x10", json::Value("0x10")},
      {"1_000", json::Value("1_000")},
      {"infinit", json::Value("infinit")},
      {"  7  ", json::Value::from_u64(7)},
  };
  for (const LiteralCase& c : cases) {
    json::Value got = parse_literal(c.text);
    EXPECT_EQ(got, c.expected) << "'" << c.text << "' gave " << json::write_compact(got);
  }
}

struct TruthCase {
  json::Value value;
  bool expected;
};

TEST(IsTruthy, FollowsTheTable) {
  // null, false, zeros of any number type, and empty arrays and objects are false. A string is
  // false if it is blank after trimming or is '0', 'no' or 'false' in any case. Other strings,
  // including 'off', 'null' and '0.0', are true, as are non-empty containers even when they hold
  // only null.
  const std::vector<TruthCase> cases = {
      {json::Value(), false},
      {json::Value(true), true},
      {json::Value(false), false},
      {json::Value::from_u64(0), false},
      {json::Value::from_u64(2), true},
      {json::Value::from_i64(-1), true},
      {json::Value::from_f64(0.0), false},
      {json::Value::from_f64(-0.0), false},
      {json::Value::from_f64(0.1), true},
      {json::Value(""), false},
      {json::Value(" \t"), false},
      {json::Value("0"), false},
      {json::Value(" No "), false},
      {json::Value("FALSE"), false},
      {json::Value("\u00a0false\u2003"), false},
      {json::Value("off"), true},
      {json::Value("n"), true},
      {json::Value("null"), true},
      {json::Value("0.0"), true},
      {json::Value("yes"), true},
      {json::Value::array(), false},
      {parse("[0]"), true},
      {json::Value::object(), false},
      {parse(R"({"a":null})"), true},
  };
  for (const TruthCase& c : cases) EXPECT_EQ(is_truthy(c.value), c.expected) << json::write_compact(c.value);
}

TEST(ResolveContextPath, WalksObjectsOnly) {
  const json::Object values = sample_values();
  EXPECT_EQ(resolve_context_path(values, "input.priority"), json::Value("high"));
  EXPECT_EQ(resolve_context_path(values, "input"), values.at("input"));
  EXPECT_EQ(resolve_context_path(values, "input.tags.0"), std::nullopt);
  EXPECT_EQ(resolve_context_path(values, "input.priority.x"), std::nullopt);
  EXPECT_EQ(resolve_context_path(values, "missing"), std::nullopt);
  EXPECT_EQ(resolve_context_path(values, "Input.priority"), std::nullopt);
  // The empty path is absent even though the map has an empty key; ".empty" reaches it.
  EXPECT_EQ(resolve_context_path(values, ""), std::nullopt);
  EXPECT_EQ(resolve_context_path(values, ".empty"), json::Value::from_u64(1));
  // '.empty' reaches the empty key and then 'empty', and 'a.' reaches a's empty key.
  EXPECT_EQ(resolve_context_path(values, "a."), json::Value("blank-key"));
  // 'a..b' reaches the string 'blank-key' and then cannot walk into it, so the result is absent.
  EXPECT_EQ(resolve_context_path(values, "a..b"), std::nullopt);
  // A key holding null is a present null.
  json::Object with_null = parse(R"({"k": {"n": null}})").as_object();
  EXPECT_EQ(resolve_context_path(with_null, "k.n"), json::Value());
}

TEST(ResolveContextPath, ReturnsACopy) {
  json::Object values = sample_values();
  std::optional<json::Value> found = resolve_context_path(values, "input");
  ASSERT_TRUE(found);
  // Editing the returned value leaves the map unchanged, so callers may change what they get back.
  found->set("priority", json::Value("low"));
  EXPECT_EQ(*values.at("input").find("priority"), json::Value("high"));
}

TEST(DecisionOutput, HoldsMatched) {
  const json::Object values = sample_values();
  // A non-empty string is truthy and the empty note is not, which gives matched true and false.
  EXPECT_EQ(json::write_compact(decision_output(values, "review.approved")), R"({"matched":true})");
  EXPECT_EQ(json::write_compact(decision_output(values, "review.note")), R"({"matched":false})");
}

TEST(TrimText, KeepsInvalidUtf8AndTrimsWhiteSpace) {
  // Only white space is trimmed. Bytes that are not valid UTF-8 are kept rather than dropped.
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_white_space("\xe3\x80"), "\xe3\x80");
  EXPECT_TRUE(is_blank("\u2028 \u3000"));
  EXPECT_FALSE(is_blank("x"));
}

}  // namespace
}  // namespace tovi::core
