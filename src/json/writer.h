// JSON writers: compact (no whitespace at all) and pretty (two spaces per level, ": " after keys,
// each member and element on its own line, "{}"/"[]" when empty, line feeds only, no final
// newline). Neither ever fails for a well-formed tree. Short of memory, the call that ran out
// throws std::bad_alloc (never a destructor), and a whole-text write leaves its string as it was.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   std::string a = json::write_compact(v);             // {"a":[1,2.5],"b":"x"}
//   std::string b = json::write_pretty(v);              // "{\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"b\": \"x\"\n}"
//   std::string c = json::write_pretty(v, 1);           // the same, written at level 1 (nested
//                                                       // inside a document one level deep)
//   // Streaming, e.g. a hand-written record:
//   std::string out;
//   json::Writer w(out, json::Style::Pretty, /*level=*/0);
//   w.begin_object();
//   w.key("type"); w.string("started");
//   w.key("at"); w.u128(now);
//   w.key("input"); w.value(input);
//   w.end_object();
//
// Strings: `"` and `\` escaped, backspace, tab, line feed, form feed, carriage return as \b \t \n
// \f \r, every other byte below 0x20 as \u00xx (lower-case hex); everything else ("/", 0x7F,
// non-ASCII) unchanged. Numbers: integers in decimal, 128-bit integers as plain digits, floats in
// the shortest form that reads back to the same double and still reads as a float: "1.0", "-0.0",
// "0.5", "1e16", "1.5e-7" (plain decimal for 1e-5 <= |x| < 1e16, exponent form outside, no "+").
// Value-tree objects are written in key order (their own order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_ns.h"
#include "json/value.h"

namespace tovi::json {

enum class Style : uint8_t { Compact, Pretty };

std::string write_compact(const Value& v);
// Pretty text at indentation `level`: nested lines are indented (level + depth) * 2 spaces and the
// closing bracket level * 2; the first line is not indented (the caller placed it).
std::string write_pretty(const Value& v, int level = 0);
std::string write(const Value& v, Style style, int level = 0);
// About the bytes write(v, style, level) gives, to reserve a buffer once, before writing: never
// fewer, unless strings or keys need escapes (they are counted as if nothing did); floats count at
// their longest and a few separators and booleans a byte over.
size_t written_size(const Value& v, Style style, int level = 0);
// The same texts appended to `out`. A buffer kept across writes (cleared, not freed) keeps its
// capacity, so a document rewritten again and again is written without growing it.
void append_compact(std::string& out, const Value& v);
void append_pretty(std::string& out, const Value& v, int level = 0);

// Appends `s` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view s);
// Call it qualified (json::quoted): with a std::string argument an unqualified call also finds
// std::quoted by argument-dependent lookup.
std::string quoted(std::string_view s);
// The float form described above (precondition: finite).
void append_f64(std::string& out, double f);
std::string format_f64(double f);
// The same layout with the shortest digits that read back to the same float (f32 fields).
void append_f32(std::string& out, float f);

// A streaming writer appending to `out`. Containers are opened and closed explicitly; inside an
// object call key() before each member's value; inside an array each value call is one element.
// Separators, line breaks and indentation are placed automatically. After each call the string
// holds exactly the text written so far. A buffer kept across saves (cleared, not freed) keeps the
// capacity its writes reached, so a document written again the same way never grows it;
// json::written_size gives a size to reserve a fresh one ahead (a guide, not a promise: a value
// or a long string is written through room opened past its end).
class Writer {
 public:
  Writer(std::string& out, Style style = Style::Compact, int level = 0);

  Style style() const { return style_; }
  bool pretty() const { return style_ == Style::Pretty; }
  std::string& out() { return out_; }

  void null();
  void boolean(bool b);
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double f);
  void f32(float f);
  void u128(tovi::u128 n);
  void string(std::string_view s);
  // A whole value tree (objects in key order).
  void value(const Value& v);
  // Text that is already one JSON value (e.g. a compact text kept from elsewhere), placed as is.
  void raw_value(std::string_view json_text);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

 private:
  void before_value();
  void next_item();
  // Pops the open container and writes its closing bracket `close`.
  void end_container(char close);
  // Indentation level of the open container's members.
  size_t level() const;

  struct Frame {
    bool is_object;
    bool empty;
  };
  std::string& out_;
  Style style_;
  int base_level_;
  bool after_key_ = false;
  std::vector<Frame> stack_;
};

}  // namespace tovi::json
