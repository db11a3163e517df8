// The reader's fast path against the careful reader: for every text of a corpus of valid and
// invalid texts (hand-picked, then every truncation and many one-byte changes of them), parse()
// gives what the careful reader alone gives: the same value, or the same message and position.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "json/fast_parse.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::json {
namespace {

// Valid texts, each one the fast path reads by itself.
const std::vector<std::string>& valid_texts() {
  static const std::vector<std::string> texts = {
      "null", "true", "false", "0", "-0", "7", "-7", "0.5", "-0.0", "1e3", "1E+3", "2.5e-3",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "\"\"", "\"plain\"", " \t\r\n[ ]\n", "{}",
      "\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\u20AC \\ud83d\\ude42\"",
      "\"r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82 long enough to need words\"",
      "{\"b\":1,\"a\":2,\"b\":[3,{\"c\":null}]}",
      "{\"z\":{\"y\":1,\"x\":2,\"y\":3},\"\\u0061\":[{\"k\":1,\"k\":{\"k\":2}}],\"z\":0,\"\xC3\xA9\":1,\"Z\":2}",
      "[1, -2, 3.25, true, false, null, \"x\", [], {}, [[[\"deep\"]]]]",
      "{\n  \"messages\": [\n    {\n      \"content\": \"line\\nbreak\",\n      \"id\": \"msg-1\"\n    }\n  ]\n}",
      std::string(127, '[') + std::string(127, ']'),
      // Numbers at the edges of the integer kinds, the digit blocks and the exact float path.
      "12345678", "123456789", "1234567890123456", "9999999999999999999", "10000000000000000000",
      "99999999999999999999", "100000000000000000000", "-9223372036854775807", "0.1", "0.30000000000000004",
      "9007199254740992.0", "9007199254740993.0", "9007199254740993e0", "1e22", "1e23", "1.5e-22", "1.5e-23",
      "123456789012345678.9", "1234567890123456789.0", "0.0000000000000000000001", "1e0000001", "-0.0e5",
      "5e-324", "1.7976931348623157e308", "2.2250738585072014e-308", "12.34E+2", "1E-2", "-1.25e-1",
  };
  return texts;
}

// Invalid texts and valid ones the fast path leaves to the careful reader.
const std::vector<std::string>& other_texts() {
  static const std::vector<std::string> texts = {
      "", " ", "\xEF\xBB\xBF{}", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "01", "-", "1.", "1.e5",
      "1e", "1e+", "+1", ".5", "1e400", "1e-400", "-1e-400", "-1e400", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"\\ud800x\"", "\"\\u12G4\"", "\"\\x\"", "\"a\x01\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"", "\"\xFF\"", "nul", "nulx", "tru", "True", "[", "{", "{\"a\"", "{\"a\":", "\"abc",
      "{} x", "[1]\n]", std::string(128, '[') + std::string(128, ']'), "[\"a\"\n,\n]", "{\"a\":1 \"b\":2}",
  };
  return texts;
}

// parse() and the careful reader agree on `text`.
void expect_same(const std::string& text) {
  Result<Value> fast = parse(text);
  Result<Value> careful = detail::parse_carefully(text);
  ASSERT_EQ(fast.ok(), careful.ok()) << text;
  if (careful.ok()) {
    EXPECT_EQ(*fast, *careful) << text;
  } else {
    EXPECT_EQ(fast.error(), careful.error()) << text;
  }
}

bool fast_path_reads(const std::string& text) {
  Value v;
  size_t pos = 0;
  return detail::fast_read_value(text, pos, 0, v) && detail::only_whitespace_after(text, pos);
}

// Every truncation, every deletion and a set of replacements at every byte.
std::vector<std::string> mutations(const std::string& text) {
  static const std::vector<char> kBytes = {'"',  '\\', ',',  ':',  '[',  ']',  '{',  '}',  ' ',  '0',
                                           '-',  '+',  '.',  'e',  'E',  '9',  'n',  'u',  'l',  't',
                                           'f',  '\0', '\x01', '\x1f', '\x7f', '\x80', '\xC3', '\xE2', '\xF0', '\xFF'};
  std::vector<std::string> out;
  for (size_t i = 0; i <= text.size(); ++i) {
    out.push_back(text.substr(0, i));
    if (i == text.size()) break;
    out.push_back(text.substr(0, i) + text.substr(i + 1));
    for (char b : kBytes) {
      std::string changed = text;
      changed[i] = b;
      out.push_back(changed);
    }
  }
  return out;
}

TEST(FastPathTest, ValidTextsTakeTheFastPathToTheSameValue) {
  for (const std::string& text : valid_texts()) {
    EXPECT_TRUE(fast_path_reads(text)) << text;
    expect_same(text);
  }
  // A written document reads back whole through the fast path.
  Result<Value> doc = parse("{\"b\":1,\"a\":[\"x\\ny\",-2,0.5,{\"c\":null,\"d\":{}}]}");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(fast_path_reads(write_pretty(*doc)));
  EXPECT_EQ(*parse(write_pretty(*doc)), *doc);
  EXPECT_EQ(*parse(write_compact(*doc)), *doc);
}

TEST(FastPathTest, RefusedTextsGetTheCarefulMessage) {
  for (const std::string& text : other_texts()) {
    EXPECT_FALSE(fast_path_reads(text)) << text;
    expect_same(text);
  }
  EXPECT_EQ(parse("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse("1e400").error(), "number out of range at line 1 column 5");
  EXPECT_EQ(parse("1e-400")->as_f64(), 0.0);
}

TEST(FastPathTest, TruncatedAndChangedTextsAgree) {
  size_t cases = 0;
  for (const std::vector<std::string>* set : {&valid_texts(), &other_texts()}) {
    for (const std::string& text : *set) {
      if (text.size() > 200) continue;
      for (const std::string& changed : mutations(text)) {
        expect_same(changed);
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 10000u);
}

// Special bytes at every offset of a 16-byte block and across block edges, in values and keys,
// with the text cut at every length: the block scans agree with the careful reader.
TEST(FastPathTest, StringBytesAtEveryBlockOffset) {
  struct Special {
    std::string bytes;
    bool valid;
  };
  const std::vector<Special> specials = {
      {"\\n", true},          {"\\\"", true},       {"\\\\", true},         {"\\u00e9", true},
      {"\\ud83d\\ude42", true}, {"\xC3\xA9", true},    {"\xE2\x82\xAC", true},   {"\xF0\x9F\x99\x82", true},
      {"\x7F", true},         {std::string(1, '\0'), false}, {"\x01", false},    {"\x1F", false},
      {"\xFF", false},        {"\xC3", false},       {"\xE2\x82", false},      {"\xED\xA0\x80", false},
      {"\xF0\x9F\x99", false}, {"\\x", false},      {"\\u12", false},
  };
  size_t cases = 0;
  for (size_t lead = 0; lead < 34; ++lead) {
    for (const Special& sp : specials) {
      const std::string body = std::string(lead, 'q') + sp.bytes + std::string(17, 'z');
      for (const std::string& text : {"[\"" + body + "\"]", "{\"" + body + "\":1}"}) {
        EXPECT_EQ(fast_path_reads(text), sp.valid) << text;
        for (size_t cut = 0; cut <= text.size(); ++cut) {
          expect_same(text.substr(0, cut));
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(cases, 50000u);
}

// Runs of whitespace of every length, of each kind, between every two tokens.
TEST(FastPathTest, WhitespaceRunsOfEveryLength) {
  const Value expected = *parse("{\"a\":[1,true,\"s\"]}");
  for (size_t n = 0; n < 40; ++n) {
    for (char kind : {' ', '\n', '\r', '\t'}) {
      std::string ws(n, ' ');
      if (n > 0) ws[n / 2] = kind;
      if (n > 1) ws[n - 1] = kind;
      const std::string text =
          ws + "{" + ws + "\"a\"" + ws + ":" + ws + "[" + ws + "1" + ws + "," + ws + "true" + ws + "," + ws + "\"s\"" + ws + "]" + ws + "}" + ws;
      EXPECT_TRUE(fast_path_reads(text)) << n;
      EXPECT_EQ(*parse(text), expected) << n;
      // A byte that looks like whitespace but is none, at the end of the run.
      for (const char* other : {"\f", "\v", "\x00", "\xA0"}) {
        expect_same("[1," + ws + other + "2]");
        expect_same("{\"a\":" + ws + other + "2}");
      }
    }
  }
}

// Many numbers of every shape (digit counts around the 8-digit blocks and the 19/20-digit integer
// edge, fractions, exponents): the same kind and the same bits as the careful reader.
TEST(FastPathTest, NumbersOfEveryShapeAgree) {
  std::mt19937_64 rng(7);
  auto digits = [&](size_t n, bool lead) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d += static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const size_t int_len = 1 + rng() % 22;
    text += int_len == 1 && rng() % 3 == 0 ? "0" : digits(int_len, true);
    if (rng() % 2) text += "." + digits(1 + rng() % 20, false);
    if (rng() % 4 == 0) text += std::string(rng() % 2 ? "e" : "E") + (rng() % 2 ? "-" : "+") + digits(1 + rng() % 3, false);
    Result<Value> fast = parse(text);
    Result<Value> careful = detail::parse_carefully(text);
    ASSERT_EQ(fast.ok(), careful.ok()) << text;
    if (!careful.ok()) {
      EXPECT_EQ(fast.error(), careful.error()) << text;
      continue;
    }
    ASSERT_EQ(fast->number_kind(), careful->number_kind()) << text;
    EXPECT_EQ(*fast, *careful) << text;
    if (fast->is_f64()) {
      EXPECT_EQ(std::signbit(fast->as_f64()), std::signbit(careful->as_f64())) << text;
    }
  }
}

// Containers whose sizes change from one to the next at the same depth (the builder sizes each
// by the ones before it), read again and again: always the tree the careful reader builds.
TEST(FastPathTest, ContainersOfChangingSizes) {
  const std::vector<size_t> sizes = {0, 1, 50, 2, 0, 7, 7, 7, 8, 3, 300, 1, 0, 64, 65, 5};
  std::string text = "[";
  Array expected;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) text += ",";
    std::string object = "{";
    std::string array = "[";
    Object members;
    Array items;
    for (size_t k = 0; k < sizes[i]; ++k) {
      // Keys out of order, one of them repeated: the later value wins.
      const std::string key = "k" + std::to_string((k * 7) % (sizes[i] + 1));
      object += (k > 0 ? ",\"" : "\"") + key + "\":" + std::to_string(k);
      members.insert_or_assign(key, Value(k));
      array += (k > 0 ? "," : "") + std::string("[\"") + std::to_string(k) + "\"]";
      items.push_back(Value(Array{Value(std::to_string(k))}));
    }
    text += object + "}," + array + "]";
    expected.push_back(Value(std::move(members)));
    expected.push_back(Value(std::move(items)));
  }
  text += "]";
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(fast_path_reads(text));
    EXPECT_EQ(*parse(text), Value(expected));
    expect_same(text);
    // A reading that fails half way leaves nothing behind for the next one.
    EXPECT_FALSE(parse(text.substr(0, text.size() / 2)).ok());
  }
}

// Nesting of both kinds up to the depth limit and one past it.
TEST(FastPathTest, DeepNestingOfBothKinds) {
  for (int levels : {126, 127, 128}) {
    std::string open;
    std::string close;
    for (int i = 0; i < levels; ++i) {
      open += i % 2 == 0 ? "{\"k\":" : "[";
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    const std::string text = open + "1" + close;
    EXPECT_EQ(fast_path_reads(text), levels < 128) << levels;
    expect_same(text);
  }
}

// Inside the pull reader the fast path counts the containers already open.
TEST(FastPathTest, PullReaderValuesKeepTheDepthLimit) {
  for (int inner : {126, 127}) {
    const std::string text = "[" + std::string(static_cast<size_t>(inner), '[') + std::string(static_cast<size_t>(inner), ']') + "]";
    Reader r(text);
    Value head;
    ASSERT_TRUE(r.next(head).ok());
    ASSERT_TRUE(r.begin_array().ok());
    ASSERT_TRUE(*r.next_element());
    Value v;
    Status s = r.read_value(v);
    if (inner == 126) {
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(r.offset(), text.size() - 1);
    } else {
      EXPECT_EQ(s.error(), "recursion limit exceeded at line 1 column 128");
    }
  }
}

}  // namespace
}  // namespace tovi::json
