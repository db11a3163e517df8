// The buffered value: a copy of any JSON value that keeps each number's kind, every string, and
// every object member in document order with repeated names kept. A record can be read from it
// afterwards (read_record(const BufferedValue&, table)), with duplicate keys still detected.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   Result<json::BufferedValue> b = json::parse_buffered(R"({"a":1,"a":2})");
//   size_t n = b->members().size();     // 2: both "a" members are kept, in order
//   json::Value tree = b->to_value();   // {"a":2}: in the tree the later member wins
//
// A plain value type; copies are deep.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"

namespace tovi::json {

class BufferedValue {
 public:
  using Items = std::vector<BufferedValue>;
  using Member = std::pair<std::string, BufferedValue>;
  using Members = std::vector<Member>;

  // Null.
  BufferedValue() = default;
  // Out of line: inlining the variant's copy and move into every caller makes g++ 12 report false
  // "may be used uninitialized" warnings.
  BufferedValue(const BufferedValue& other);
  BufferedValue(BufferedValue&& other) noexcept;
  // `other` may lie inside this value (b = std::move(b.items()[0])).
  BufferedValue& operator=(const BufferedValue& other);
  BufferedValue& operator=(BufferedValue&& other) noexcept;
  ~BufferedValue();
  // A scalar (null, bool, number or string). Precondition: the value is not an array or object.
  static BufferedValue scalar(Value v);
  static BufferedValue array(Items items);
  static BufferedValue object(Members members);
  // A deep copy of a value tree (objects in key order).
  static BufferedValue from_value(const Value& v);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_array() const { return v_.index() == 1; }
  bool is_object() const { return v_.index() == 2; }

  // The scalar (null, bool, number, string). Precondition: not an array or object.
  const Value& scalar() const { return std::get<0>(v_); }
  // Precondition: is_array() / is_object().
  const Items& items() const { return std::get<1>(v_); }
  Items& items() { return std::get<1>(v_); }
  const Members& members() const { return std::get<2>(v_); }
  Members& members() { return std::get<2>(v_); }

  // The value tree: objects sorted by key, a repeated key keeps its later value.
  Value to_value() const;

  friend bool operator==(const BufferedValue& a, const BufferedValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<Value, Items, Members> v_;
};

}  // namespace tovi::json
