// One stream of JSON values that the record reader reads from: JSON text (through a Reader), a
// buffered value, or a value tree. Field readers are written once against this interface.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   // A field reader for "a string" that works on all three sources:
//   Status read_name(json::Source& src, std::string& out) {
//     json::Value head;
//     if (Status s = src.next(head); !s.ok()) return s;
//     if (!head.is_string()) return src.error(json::invalid_type(head, "a string"));
//     out = std::move(head.as_string());
//     return ok_status();
//   }
//
//   json::TextSource text(reader);          // positions: "... at line L column C"
//   json::BufferedSource buffered(b);       // no positions
//   json::TreeSource tree(value);           // no positions
//
// The three differ only where the system's readers differ (see each method): a surplus element of a
// fixed-length array, the variant tags that accept an index, and whether errors carry a position.
// A source borrows what it reads; not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_ns.h"
#include "json/buffered.h"
#include "json/reader.h"
#include "json/value.h"

namespace tovi::json {

enum class Origin : uint8_t { Text, Buffered, Tree };

class Source {
 public:
  virtual ~Source() = default;

  // Text only for TextSource (readers downcast on it to reach the Reader); other sources report
  // Buffered or Tree by the rules their texts follow.
  virtual Origin origin() const = 0;

  // The failure with the position suffix for text ("{message} at line L column C", at the last
  // byte read), the bare message otherwise.
  virtual Error error(std::string_view message) const = 0;

  // Reads the head of the next value: a scalar is consumed and stored in `out`; for an array or an
  // object `out` becomes an empty array/object and nothing is consumed (enter it with
  // begin_array/begin_object, or pass it with skip).
  virtual Status next(Value& out) = 0;
  // Consumes the next value and returns true when it is null; otherwise consumes nothing.
  virtual Result<bool> take_null() = 0;
  // Consumes one whole value.
  virtual Status skip() = 0;
  virtual Status read_value(Value& out) = 0;
  virtual Status read_buffered(BufferedValue& out) = 0;
  // A 128-bit time (see Reader::read_u128 for text). From a buffered value or a tree: a u64
  // number, null when `nullable` (none); anything else "invalid type: {found}, expected u128".
  virtual Status read_u128(std::optional<u128>& out, bool nullable) = 0;

  // Containers, after next() reported one. Same contract as the Reader's methods.
  virtual Status begin_array() = 0;
  virtual Result<bool> next_element() = 0;
  virtual Status begin_object() = 0;
  // `key` stays valid until the next call on this source.
  virtual Result<bool> next_key(std::string_view& key) = 0;
  // Ends an array read as a fixed record of `fields` elements, all of them read (the array still
  // open). A surplus element: text "trailing characters"; buffered value "invalid length {count},
  // expected {fields} elements in sequence" ("1 element in sequence"); tree "invalid length
  // {count}, expected fewer elements in array".
  virtual Status end_fixed_array(size_t fields) = 0;
};

// Over JSON text. Borrows the reader (which borrows the text).
class TextSource final : public Source {
 public:
  explicit TextSource(Reader& reader) : r_(reader) {}
  Reader& reader() { return r_; }

  Origin origin() const override { return Origin::Text; }
  Error error(std::string_view message) const override { return r_.error(message); }
  Status next(Value& out) override { return r_.next(out); }
  Result<bool> take_null() override { return r_.take_null(); }
  Status skip() override { return r_.skip(); }
  Status read_value(Value& out) override { return r_.read_value(out); }
  Status read_buffered(BufferedValue& out) override { return r_.read_buffered(out); }
  Status read_u128(std::optional<u128>& out, bool nullable) override { return r_.read_u128(out, nullable); }
  Status begin_array() override { return r_.begin_array(); }
  Result<bool> next_element() override { return r_.next_element(); }
  Status begin_object() override { return r_.begin_object(); }
  Result<bool> next_key(std::string_view& key) override { return r_.next_key(key); }
  Status end_fixed_array(size_t) override { return r_.end_fixed_array(); }

 private:
  Reader& r_;
};

// Over a buffered value (members in document order, repeats kept). Borrows the value.
class BufferedSource final : public Source {
 public:
  explicit BufferedSource(const BufferedValue& root);

  Origin origin() const override { return Origin::Buffered; }
  Error error(std::string_view message) const override { return Error{std::string(message)}; }
  Status next(Value& out) override;
  Result<bool> take_null() override;
  Status skip() override;
  Status read_value(Value& out) override;
  Status read_buffered(BufferedValue& out) override;
  Status read_u128(std::optional<u128>& out, bool nullable) override;
  Status begin_array() override;
  Result<bool> next_element() override;
  Status begin_object() override;
  Result<bool> next_key(std::string_view& key) override;
  Status end_fixed_array(size_t fields) override;

  // The value next() would read, without consuming it (nullptr when none is pending).
  const BufferedValue* peek_buffered() const;

 private:
  struct Frame {
    const BufferedValue* container;
    size_t index;  // next element/member
  };
  const BufferedValue* pending() const;
  void advance();
  const BufferedValue* root_;
  bool root_taken_ = false;
  std::vector<Frame> stack_;
};

// Over a value tree (object members in key order). Borrows the value.
class TreeSource final : public Source {
 public:
  explicit TreeSource(const Value& root);

  Origin origin() const override { return Origin::Tree; }
  Error error(std::string_view message) const override { return Error{std::string(message)}; }
  Status next(Value& out) override;
  Result<bool> take_null() override;
  Status skip() override;
  Status read_value(Value& out) override;
  Status read_buffered(BufferedValue& out) override;
  Status read_u128(std::optional<u128>& out, bool nullable) override;
  Status begin_array() override;
  Result<bool> next_element() override;
  Status begin_object() override;
  Result<bool> next_key(std::string_view& key) override;
  Status end_fixed_array(size_t fields) override;

 private:
  struct Frame {
    const Value* container;
    size_t index;                   // arrays: next element
    Object::const_iterator member;  // objects: next member
  };
  const Value* pending() const;
  void advance();
  const Value* root_;
  bool root_taken_ = false;
  std::vector<Frame> stack_;
};

}  // namespace tovi::json
