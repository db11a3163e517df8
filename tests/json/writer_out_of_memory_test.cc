// The writers short of memory: the call that runs out throws std::bad_alloc, nothing is written
// on the way out, and a whole-text write leaves its string as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "json/writer.h"
#include "test_support/failing_allocation.h"

namespace tovi::json {
namespace {

// Several blocks of text (long strings), nesting, and every kind of scalar.
Value large_document() {
  Value doc = Value::object();
  for (int i = 0; i < 40; ++i) {
    Value item = Value::object();
    item.set("text", Value(std::string(300 + i, static_cast<char>('a' + i % 26)) + "\n\"quoted\""));
    item.set("numbers", Value(Array{Value(uint64_t{7}), Value::from_i64(-i), Value(0.5 * i), Value(), Value(true)}));
    doc.set("member " + std::to_string(i), std::move(item));
  }
  return doc;
}

// Fails the first allocation, then the second, and so on until `write` goes through: each failed
// try must throw std::bad_alloc and leave `check` true of the string; the try that goes through
// must give the text of an unarmed write.
template <typename Write, typename Check>
void fail_each_allocation_in_turn(const std::string& start, Write write, Check check) {
  std::string expected = start;
  write(expected);
  for (long allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 100000) << "the write never went through";
    std::string out = start;
    bool threw = false;
    try {
      FailingAllocation failing(allowed);
      write(out);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!threw) {
      EXPECT_EQ(out, expected);
      EXPECT_GT(allowed, 0) << "nothing was allocated: the test tried no failure";
      return;
    }
    ASSERT_TRUE(check(out, expected)) << "after failing allocation " << allowed << ": " << out.size() << " bytes";
  }
}

TEST(WriterOutOfMemoryTest, AWholeTextWriteThatRunsOutLeavesItsStringAsItWas) {
  const Value doc = large_document();
  auto as_it_was = [](const std::string& out, const std::string&) { return out == "kept"; };
  fail_each_allocation_in_turn("kept", [&](std::string& out) { append_compact(out, doc); }, as_it_was);
  fail_each_allocation_in_turn("kept", [&](std::string& out) { append_pretty(out, doc, 1); }, as_it_was);
}

TEST(WriterOutOfMemoryTest, AStreamingWriteThatRunsOutLeavesTheTextWrittenSoFar) {
  const Value doc = large_document();
  auto write = [&](std::string& out) {
    for (Style style : {Style::Compact, Style::Pretty}) {
      Writer w(out, style, 1);
      w.begin_object();
      w.key("count");
      w.u64(18446744073709551615u);
      w.key("delta");
      w.i64(-42);
      w.key("ratio");
      w.f64(1.5e-7);
      w.key("ratio32");
      w.f32(0.25f);
      w.key("at");
      w.u128(static_cast<tovi::u128>(1) << 100);
      w.key("short");
      w.string("a \"short\" text");
      w.key("long");
      w.string(std::string(2000, 'x'));
      w.key("doc");
      w.value(doc);
      w.end_object();
    }
  };
  auto a_prefix = [](const std::string& out, const std::string& expected) {
    return expected.compare(0, out.size(), out) == 0;
  };
  fail_each_allocation_in_turn(std::string(), write, a_prefix);
}

}  // namespace
}  // namespace tovi::json
