/*
 * Checks the JSON reader's three ways in against exact error texts: parse builds a Value tree,
 * parse_buffered builds a BufferedValue that keeps member order and repeated keys, and Reader is a
 * pull reader stepped through by hand. Every error ends with a 1-based line and a column that
 * counts the bytes read so far on that line, so 0 means none of it. Most tests loop over table
 * rows and use the input text as the failure label. Nesting is capped so that the 128th open
 * container fails on every path, even on a thread with a small stack, and the pull reader's scalar
 * and u128 reads are checked for where their errors point.
 */
#include "json/reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "json/messages.h"

namespace tovi::json {
namespace {

// One row: the whole text handed to parse and the exact message expected, position included.
struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(ReaderTest, SyntaxMessagesWithPositions) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\xC2\xA0" "1", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n]", "trailing characters at line 2 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"nul1", "expected ident at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[,1]", "expected value at line 1 column 2"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xED\xA0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\r\n\t [1,\r\n x]", "expected value at line 3 column 2"},
  };
  // ASSERT inside the loop ends the test at the first text that unexpectedly parses, so the rows
  // after it are not run in that case.
  for (const SyntaxCase& c : cases) {
    Result<Value> r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ReaderTest, BadSurrogatesFailAndPairsDecode) {
  // A low surrogate on its own, a high surrogate at the end of the string, and a high surrogate
  // followed by anything but a low-surrogate escape must each be refused.
  for (const char* text : {"\"\\uDC00\"", "\"\\uD800\"", "\"\\uD800x\"", "\"\\uD800\\n\"", "\"\\uD800\\u0041\""}) {
    EXPECT_FALSE(parse(text).ok()) << text;
  }
  Result<Value> v = parse("\"\\uD83D\\uDE00 \\u00e9\\/\\b\\f\\n\\r\\t\\\"\\\\\\u0000\"");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->as_string(), std::string("\xF0\x9F\x98\x80 \xC3\xA9/\b\f\n\r\t\"\\") + std::string(1, '\0'));
}

TEST(ReaderTest, NumbersKeepTheirKind) {
  struct NumberCase {
    const char* text;
    Value expected;
  };
  // Integers keep an integer kind while they fit. Non-negative ones up to 2^64-1 are unsigned,
  // `-0` included, and negative ones down to INT64_MIN are signed. One step past either limit
  // becomes a double. Any fraction or exponent gives a double, and an exponent too small to
  // represent reads as 0.0 rather than failing the way `1e400` does.
  const std::vector<NumberCase> cases = {
      {"0", Value(uint64_t{0})},
      {"-0", Value(uint64_t{0})},
      {"18446744073709551615", Value(uint64_t{18446744073709551615u})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value::from_i64(-1)},
      {"-9223372036854775808", Value::from_i64(INT64_MIN)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"2.5e-1", Value(0.25)},
      {"1e-400", Value(0.0)},
      {"0.1", Value(0.1)},
      {"4.9e-324", Value(4.9e-324)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
  };
  for (const NumberCase& c : cases) {
    Result<Value> v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.expected) << c.text;
    // The kind is compared on its own, so a row passes only if the number comes back as the same
    // kind and not merely as an equal value.
    EXPECT_EQ(v->number_kind(), c.expected.number_kind()) << c.text;
  }
}

TEST(ReaderTest, ValueTreeSortsKeysAndLaterDuplicateWins) {
  Result<Value> v = parse(" {\"b\":1,\"a\":[true,false,null],\"b\":\"x\",\"\\u0063\":{}} ");
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_TRUE(v->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, e] : v->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*v->find("b"), Value("x"));
  EXPECT_EQ(*v->find("a"), Value(Array{Value(true), Value(false), Value()}));
  EXPECT_EQ(*v->find("c"), Value::object());
}

// Any JSON value, not only an object or an array, is accepted as a whole document, with whitespace
// allowed around it.
TEST(ReaderTest, AnyValueIsAWholeDocument) {
  for (const char* text : {"null", " true ", "\"s\"", "-12.5", "[]", "{}"}) {
    EXPECT_TRUE(parse(text).ok()) << text;
  }
}

TEST(ReaderTest, BufferedValueKeepsOrderAndRepeats) {
  // Unlike parse, the buffered form keeps members in the order they were read, repeated keys
  // included. to_value then gives the same tree parse would, with the later `z` winning.
  Result<BufferedValue> b = parse_buffered("{\"z\":1,\"a\":2,\"z\":[3,{\"k\":null}]}");
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b->is_object());
  const BufferedValue::Members& m = b->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "z");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "z");
  EXPECT_EQ(m[2].second.items()[0].scalar(), Value(uint64_t{3}));
  Result<Value> tree = parse("{\"a\":2,\"z\":[3,{\"k\":null}]}");
  EXPECT_EQ(b->to_value(), *tree);
}

std::string nested(int depth, char open, char close) {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

TEST(ReaderTest, DepthLimit) {
  // 127 nested arrays read fine. The 128th opener goes past the limit, and the error points at
  // that bracket, column 128.
  EXPECT_TRUE(parse(nested(127, '[', ']')).ok());
  Result<Value> deep = parse(nested(128, '[', ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each `{"a":` is 5 bytes, so the 128th brace sits at 127*5+1 = 636, the column the error
  // reports.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  Result<Value> obj = parse(objects);
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error(), "recursion limit exceeded at line 1 column 636");
  // The buffered reader applies the same limit of 128.
  EXPECT_FALSE(parse_buffered(nested(128, '[', ']')).ok());
  EXPECT_TRUE(parse_buffered(nested(127, '[', ']')).ok());
}

// A million `[` read on a thread with a small stack: the reader must fail cleanly, not recurse.
TEST(ReaderTest, HostileNestingOnASmallStack) {
  // The thread's results are copied into this struct and are only checked after the join, on the
  // test's own thread.
  struct Job {
    std::string text;
    std::string value_error;
    std::string buffered_error;
    std::string skip_error;
  } job;
  job.text = std::string(1000000, '[');
  auto body = [](void* arg) -> void* {
    Job* j = static_cast<Job*>(arg);
    j->value_error = parse(j->text).error();
    j->buffered_error = parse_buffered(j->text).error();
    // skip walks over a value without building it and still counts depth, so it fails at the same
    // bracket.
    Reader r(j->text);
    j->skip_error = r.skip().error();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With a 256 KiB stack, the million brackets must fail at column 128, just as a short input
  // does, on all three paths.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.value_error, "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(job.buffered_error, "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(job.skip_error, "recursion limit exceeded at line 1 column 128");
}

TEST(ReaderTest, PullReaderWalksAnObject) {
  // next on an object's start gives a Value that only reports the kind. begin_object then steps
  // inside, and members are read one key at a time.
  Reader r("{\"name\" : \"x\", \"list\": [1, {\"deep\": [2]}], \"n\": null}");
  Value head;
  ASSERT_TRUE(r.next(head).ok());
  ASSERT_TRUE(head.is_object());
  ASSERT_TRUE(r.begin_object().ok());
  std::string_view key;
  std::vector<std::string> keys;
  for (;;) {
    // next_key returns false at the closing brace, which also leaves the object, so the loop
    // breaks there.
    Result<bool> more = r.next_key(key);
    ASSERT_TRUE(more.ok()) << more.error();
    if (!*more) break;
    keys.emplace_back(key);
    if (key == "name") {
      ASSERT_TRUE(r.next(head).ok());
      EXPECT_EQ(head, Value("x"));
    } else if (key == "n") {
      // take_null reads a null and returns true. This row only checks the true case.
      Result<bool> null = r.take_null();
      ASSERT_TRUE(null.ok());
      EXPECT_TRUE(*null);
    } else {
      // Members this loop doesn't want, including the list with its nested object, are passed over
      // whole by skip.
      ASSERT_TRUE(r.skip().ok());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "list", "n"}));
  // Once every member has been read, the reader is back at depth 0, and finish succeeds because
  // nothing follows the object.
  EXPECT_EQ(r.depth(), 0);
  EXPECT_TRUE(r.finish().ok());
}

TEST(ReaderTest, PullReaderErrorsPointAtTheRightByte) {
  // A wrong-type scalar is read whole: the position is its last byte.
  Reader a("[\"abc\"]");
  Value head;
  ASSERT_TRUE(a.next(head).ok());
  ASSERT_TRUE(a.begin_array().ok());
  ASSERT_TRUE(*a.next_element());
  ASSERT_TRUE(a.next(head).ok());
  // `"abc"` spans bytes 2 to 6, so the error lands on column 6.
  EXPECT_EQ(a.error(invalid_type(head, "usize")).message,
            "invalid type: string \"abc\", expected usize at line 1 column 6");
  // A wrong-type container is only seen: the position is the byte before it.
  Reader b("{\"a\": [1]}");
  ASSERT_TRUE(b.next(head).ok());
  ASSERT_TRUE(b.begin_object().ok());
  std::string_view key;
  ASSERT_TRUE(*b.next_key(key));
  ASSERT_TRUE(b.next(head).ok());
  // The `[` is byte 7. Only that byte was looked at, so the position is the space before it,
  // column 6.
  EXPECT_EQ(b.error(invalid_type(head, "a string")).message,
            "invalid type: sequence, expected a string at line 1 column 6");
}

TEST(ReaderTest, Times) {
  struct TimeCase {
    const char* text;
    bool nullable;
    std::string result;  // digits, "none", or the error
  };
  // read_u128 takes only an unsigned decimal integer up to 2^128-1, after optional whitespace. A
  // quote, plus sign, letter or null is an invalid number at its first byte. A leading zero is
  // refused at the digit after it, and `-1` is out of range. null is accepted only when nullable
  // is set, and it leaves out empty.
  const std::vector<TimeCase> cases = {
      {"0", false, "0"},
      {" 340282366920938463463374607431768211455", false, "340282366920938463463374607431768211455"},
      {"18446744073709551616", false, "18446744073709551616"},
      {"340282366920938463463374607431768211456", false, "number out of range at line 1 column 39"},
      {"-1", false, "number out of range at line 1 column 1"},
      {"01", false, "invalid number at line 1 column 2"},
      {"\"1\"", false, "invalid number at line 1 column 1"},
      {"x", false, "invalid number at line 1 column 1"},
      {"+1", false, "invalid number at line 1 column 1"},
      {"null", false, "invalid number at line 1 column 1"},
      {"null", true, "none"},
      {"", false, "EOF while parsing a value at line 1 column 0"},
  };
  for (const TimeCase& c : cases) {
    Reader r(c.text);
    std::optional<u128> out;
    Status s = r.read_u128(out, c.nullable);
    // Each outcome becomes one string: the error if there is one, otherwise the digits, otherwise
    // `none` for an accepted null.
    std::string got = !s.ok() ? s.error() : out ? u128_to_string(*out) : "none";
    EXPECT_EQ(got, c.result) << c.text;
  }
}

}  // namespace
}  // namespace tovi::json
