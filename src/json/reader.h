// The strict JSON text reader: whole-text parsing into a value tree or a buffered value, and the
// pull reader under every record reader.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   Result<json::Value> v = json::parse(R"({"a":[1,2.5,"x"]})");
//   if (!v.ok()) return fail(v.error());     // e.g. "expected `,` or `}` at line 1 column 9"
//
//   // Reading by hand with the pull reader (records are usually read with record.h instead):
//   json::Reader r(text);
//   json::Value head;
//   if (Status s = r.next(head); !s.ok()) return s;          // scalars consumed, containers only seen
//   if (!head.is_object()) return r.error(json::invalid_type(head, "a map"));
//   if (Status s = r.begin_object(); !s.ok()) return s;
//   std::string_view key;
//   for (;;) {
//     Result<bool> more = r.next_key(key);                    // false once `}` is consumed
//     if (!more.ok()) return std::move(more).take_error();
//     if (!*more) break;
//     if (key == "name") { /* r.next(...) reads the value */ } else if (Status s = r.skip(); !s.ok()) return s;
//   }
//   if (Status s = r.finish(); !s.ok()) return s;             // "trailing characters"
//
// A whole value read into a tree (parse, read_value) is read in one tight pass first (no
// positions, no error texts); only when that pass fails is it read again the careful way, for the
// exact message and position below. Both ways give the same result for every text. Buffered
// values and the pull reader's steps are read the careful way only.
//
// Grammar: strict JSON. Whitespace is only space, tab, line feed and carriage return (a byte-order
// mark is "expected value"). Numbers: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; without
// fraction or exponent a literal is u64 (>= 0, "-0" included) or i64 (< 0) when it fits 64 bits,
// otherwise an f64 (correctly rounded; overflow to infinity is "number out of range"). Strings
// must be valid UTF-8 (raw invalid bytes are "invalid unicode code point"); escapes are decoded,
// surrogate pairs combined, lone surrogates refused.
//
// Errors: "{message} at line {L} column {C}". Lines count from 1 and only line feed ends a line;
// the column counts bytes on that line from 1. Syntax errors point at the offending byte (end of
// text: the last byte, so an empty text is column 0); the other errors at the last byte read (a
// wrong-type scalar is read whole first; a wrong-type `[`/`{` is not consumed).
//
// Nesting: an opening bracket that would make kMaxDepth (128) levels open fails with "recursion
// limit exceeded", everywhere (values, buffered values, skipped values). Nothing recurses on the
// C++ stack per nesting level, so hostile input (a million `[`) is safe on small thread stacks.
//
// A Reader borrows the text; it must outlive the reader. Not thread-safe; one reader per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_ns.h"
#include "json/buffered.h"
#include "json/value.h"

namespace tovi::json {

// Opening a container that would make this many levels open fails ("recursion limit exceeded").
inline constexpr int kMaxDepth = 128;

// Parses a whole text holding exactly one JSON value (any kind), surrounded only by whitespace.
Result<Value> parse(std::string_view text);
// The same, keeping member order and repeated keys.
Result<BufferedValue> parse_buffered(std::string_view text);

class Source;
namespace detail {
Result<Value> parse_carefully(std::string_view text);
}

struct Position {
  size_t line = 1;    // from 1
  size_t column = 0;  // bytes on the line up to and including the last consumed byte
};

class Reader {
 public:
  explicit Reader(std::string_view text);

  // --- Position and errors -------------------------------------------------------------------
  // Line and column of the last consumed byte.
  Position position() const;
  // Byte offset of the next unread byte.
  size_t offset() const { return pos_; }
  // "{message} at line L column C" at the last consumed byte (errors after reading something).
  Error error(std::string_view message) const;
  // The same at the next unread byte (after whitespace is skipped), or the last byte at the end of
  // the text: for syntax errors about the byte that is there.
  Error peek_error(std::string_view message);

  // Skips whitespace; the next byte (0..255) without consuming it, or -1 at the end of the text.
  int peek();

  // --- Values ------------------------------------------------------------------------------
  // All value reads first consume the `:` after a key read by next_key (errors "expected `:`",
  // "EOF while parsing an object") and skip whitespace; at the end of the text they fail with
  // "EOF while parsing a value", at a byte that starts no value with "expected value".

  // Reads the head of the next value. A scalar (null, bool, number, string) is consumed whole and
  // stored in `out`. For an array or object `out` becomes an empty array/object and nothing is
  // consumed: call begin_array()/begin_object() to enter it, or skip() to pass over it.
  Status next(Value& out);
  // If the next value is the literal null, consumes it and returns true; otherwise consumes
  // nothing (except whitespace and a pending `:`) and returns false.
  Result<bool> take_null();
  // Reads one whole value into a tree / a buffered value / nowhere (depth-limited, iterative).
  Status read_value(Value& out);
  Status read_buffered(BufferedValue& out);
  Status skip();
  // A 128-bit time: whitespace, then "0" or a digit 1-9 followed by digits, at most
  // 340282366920938463463374607431768211455; no fraction or exponent is taken. A leading `-` or a
  // larger value gives "number out of range"; a second digit after a leading "0", a quote, a letter,
  // or null (when !nullable) gives "invalid number". With `nullable`, the literal null gives none.
  Status read_u128(std::optional<u128>& out, bool nullable);

  // --- Containers ----------------------------------------------------------------------------
  // Enters the array/object whose head next() reported (consumes `[`/`{`; depth-checked).
  Status begin_array();
  Status begin_object();
  // Before each element: true when an element follows (consumes a separating `,`); false once the
  // closing `]` is consumed (the array is then left). Errors: "expected `,` or `]`",
  // "trailing comma", "EOF while parsing a list", "EOF while parsing a value" (after `,`).
  Result<bool> next_element();
  // Ends an array read as a record with a fixed number of elements: after the last expected element
  // only `]` may follow. A surplus element gives "trailing characters" (at its first byte), `,]`
  // "trailing comma", the end of text "EOF while parsing a list". Precondition: the array is still
  // open (next_element() has not returned false for it).
  Status end_fixed_array();
  // Before each member: true with `key` (decoded; valid until the next call on this reader) when a
  // member follows, the key's closing quote consumed and the `:` still pending; false once the
  // closing `}` is consumed. Errors: "expected `,` or `}`", "trailing comma", "key must be a
  // string", "EOF while parsing an object", "EOF while parsing a value" (after `,`).
  Result<bool> next_key(std::string_view& key);
  // Number of containers currently open.
  int depth() const { return static_cast<int>(stack_.size()); }

  // --- End -----------------------------------------------------------------------------------
  // Only whitespace may follow the top-level value ("trailing characters" at the first other byte).
  Status finish();

 private:
  friend Status read_unit_enum(Source& src, const std::vector<std::string>& names, size_t& index);
  friend Result<Value> detail::parse_carefully(std::string_view text);

  struct Frame {
    char kind;   // '[' or '{'
    bool first;  // no element/member seen yet
  };

  // Internal steps return false with the failure stored in err_.
  bool fail_here(std::string_view message);
  bool fail_peek(std::string_view message);
  Error take_error() { return std::move(err_); }
  void skip_ws();
  bool colon();
  bool parse_ident(std::string_view rest);
  bool scan_string(std::string_view& out);
  bool scan_number(Value& out);
  bool head(Value& out);
  template <typename Builder>
  bool parse_any(Builder& b);
  Status read_value_carefully(Value& out);
  Status enter(char open);
  Status read_unit_name(const std::vector<std::string>& names, size_t& index);
  Position position_at(size_t consumed) const;

  std::string_view text_;
  size_t pos_ = 0;
  bool after_key_ = false;  // a `:` must be consumed before the next value
  std::vector<Frame> stack_;
  std::string scratch_;     // decoded strings with escapes
  Error err_;
};

}  // namespace tovi::json
