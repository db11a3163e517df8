#include "json/writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"

namespace tovi::json {
namespace {

namespace json = tovi::json;

TEST(WriterTest, StringEscapes) {
  const std::string raw = std::string("q\" b\\ \b\f\n\r\t") + std::string(1, '\0') + "\x01\x1f / \x7f \xC3\xA9 \xE2\x80\xA8";
  EXPECT_EQ(json::quoted(raw),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t\\u0000\\u0001\\u001f / \x7f \xC3\xA9 \xE2\x80\xA8\"");
  EXPECT_EQ(json::quoted(""), "\"\"");
}

TEST(WriterTest, FloatsStayFloatsInShortestForm) {
  struct FloatCase {
    double value;
    const char* text;
  };
  const std::vector<FloatCase> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.23e20, "1.23e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text);
    Result<Value> back = parse(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_TRUE(back->is_f64()) << c.text;
    EXPECT_EQ(back->as_f64(), c.value) << c.text;
  }
}

TEST(WriterTest, CompactValueTree) {
  Value v = Value::object();
  v.set("b", "x");
  v.set("a", Value(Array{Value(uint64_t{1}), Value(2.5), Value::from_i64(-3), Value(), Value(true)}));
  v.set("c", Value::object());
  v.set("d", Value::array());
  EXPECT_EQ(write_compact(v), "{\"a\":[1,2.5,-3,null,true],\"b\":\"x\",\"c\":{},\"d\":[]}");
}

TEST(WriterTest, PrettyLayoutAndLevels) {
  Result<Value> v = parse("{\"e\":{\"f\":null},\"a\":[1,2.5,[]],\"b\":\"x\",\"c\":{},\"d\":[]}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    []\n"
            "  ],\n"
            "  \"b\": \"x\",\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(*parse("{\"a\":[1]}"), 1), "{\n    \"a\": [\n      1\n    ]\n  }");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value("s")), "\"s\"");
}

TEST(WriterTest, StreamingWriterMatchesTreeWriter) {
  Result<Value> tree = parse("{\"at\":340282366920938463463374607431768211455,\"items\":[{\"k\":\"v\"},[]],\"n\":-1,\"x\":{}}");
  ASSERT_TRUE(tree.ok());
  for (Style style : {Style::Compact, Style::Pretty}) {
    std::string out;
    Writer w(out, style);
    w.begin_object();
    w.key("at");
    w.u128(~static_cast<u128>(0));
    w.key("items");
    w.begin_array();
    w.value(*parse("{\"k\":\"v\"}"));
    w.begin_array();
    w.end_array();
    w.end_array();
    w.key("n");
    w.i64(-1);
    w.key("x");
    w.begin_object();
    w.end_object();
    w.end_object();
    if (style == Style::Compact) {
      EXPECT_EQ(out, "{\"at\":340282366920938463463374607431768211455,\"items\":[{\"k\":\"v\"},[]],\"n\":-1,\"x\":{}}");
    } else {
      EXPECT_EQ(out,
                "{\n  \"at\": 340282366920938463463374607431768211455,\n  \"items\": [\n    {\n"
                "      \"k\": \"v\"\n    },\n    []\n  ],\n  \"n\": -1,\n  \"x\": {}\n}");
    }
  }
}

// Short and long keys and strings (long ones with escapes), shallow and deep: the streaming writer
// writes what the tree writer writes.
TEST(WriterTest, StreamingWriterMatchesTreeWriterForLongAndDeepTexts) {
  std::string escaped;
  for (int i = 0; i < 300; ++i) escaped += (i % 7 == 0) ? "\"\n\x01" : "ab\xC3\xA9";
  for (size_t depth : {size_t{1}, size_t{3}, size_t{300}}) {
    for (const std::string& text : {std::string("k"), std::string(40, 'x'), escaped}) {
      Value tree = Value::object();
      Value* inner = &tree;
      for (size_t d = 1; d < depth; ++d) inner = &inner->set("n", Value::object());
      inner->set(text, Value(text));
      for (Style style : {Style::Compact, Style::Pretty}) {
        std::string out;
        Writer w(out, style);
        for (size_t d = 1; d < depth; ++d) {
          w.begin_object();
          w.key("n");
        }
        w.begin_object();
        w.key(text);
        w.string(text);
        w.end_object();
        for (size_t d = 1; d < depth; ++d) w.end_object();
        EXPECT_EQ(out, write(tree, style)) << depth << " " << text.size();
      }
    }
  }
}

TEST(WriterTest, StreamingWriterAtALevel) {
  std::string out;
  Writer w(out, Style::Pretty, 1);
  w.begin_array();
  w.string("a");
  w.u64(0);
  w.end_array();
  EXPECT_EQ(out, "[\n    \"a\",\n    0\n  ]");
}

TEST(WriterTest, RoundTripKeepsNumberKinds) {
  const char* text = "{\"f\":1.0,\"i\":-5,\"u\":5,\"z\":-0.0,\"big\":1e300,\"s\":\"\\u0007\"}";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v.ok());
  Result<Value> again = parse(write_compact(*v));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *v);
  EXPECT_TRUE(again->find("f")->is_f64());
  EXPECT_TRUE(again->find("i")->is_i64());
  EXPECT_TRUE(again->find("u")->is_u64());
  EXPECT_EQ(write_compact(*again), write_compact(*v));
  EXPECT_EQ(*parse(write_pretty(*v)), *v);
}

}  // namespace
}  // namespace tovi::json
