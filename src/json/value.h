// The JSON value tree: null, boolean, number, string, array, object.
//
//   json::Value v = json::Value::object();
//   v.set("name", "tovi");                       // objects keep their keys in ascending byte order
//   v.set("count", uint64_t{3});
//   v.set("ratio", 0.5);
//   json::Value list = json::Value::array();
//   list.push_back(json::Value(true));
//   v.set("flags", std::move(list));
//   if (const json::Value* n = v.find("count"); n && n->is_u64()) use(n->as_u64());
//   std::string text = json::write_compact(v);   // {"count":3,"flags":[true],"name":"tovi","ratio":0.5}
//
// Numbers keep their kind: a non-negative integer (u64), a negative integer (i64) or a float (f64,
// always finite). Integer constructors normalise: a signed value that is not negative is stored as
// u64, so every integer has exactly one representation. Equality is kind-strict: different kinds
// never compare equal, numbers only with the same number kind and value (floats by IEEE, so
// 0.0 == -0.0), strings by bytes, arrays element by element, objects by keys and values.
//
// Copies are deep. A Value is a plain value type: not thread-safe for concurrent mutation, but any
// number of threads may read one that nobody changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/object.h"

namespace tovi::json {

class Value;

// Array elements in order.
using Array = std::vector<Value>;
// Object (object.h): members in ascending unsigned byte order of their keys, at most one per key.

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : uint8_t { U64, I64, F64 };

class Value {
 public:
  // Null.
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  // Copying and moving are defined out of line: inlining the storage's copy and move into every
  // caller makes g++ 12 report false "may be used uninitialized" warnings.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();
  Value(bool b) : v_(b) {}  // NOLINT
  // Integers: a non-negative value is stored as u64, a negative one as i64.
  Value(int n) : v_(signed_storage(n)) {}         // NOLINT
  Value(long n) : v_(signed_storage(n)) {}        // NOLINT
  Value(long long n) : v_(signed_storage(n)) {}   // NOLINT
  Value(unsigned n) : v_(static_cast<uint64_t>(n)) {}              // NOLINT
  Value(unsigned long n) : v_(static_cast<uint64_t>(n)) {}         // NOLINT
  Value(unsigned long long n) : v_(static_cast<uint64_t>(n)) {}    // NOLINT
  // A float; the caller keeps it finite (non-finite values cannot be written as JSON).
  Value(double f) : v_(f) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}          // NOLINT
  Value(std::string s) : v_(std::move(s)) {}            // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}     // NOLINT
  Value(Array a) : v_(std::move(a)) {}                  // NOLINT
  Value(Object o) : v_(std::move(o)) {}                 // NOLINT

  // An empty array / an empty object.
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }
  // Explicit number kinds (from_i64 keeps the i64 kind only for negative values, as above).
  static Value from_u64(uint64_t n) { return Value(n); }
  static Value from_i64(int64_t n) { return Value(n); }
  static Value from_f64(double f) { return Value(f); }

  Kind kind() const;
  // Precondition: is_number().
  NumberKind number_kind() const;

  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
  bool is_u64() const { return v_.index() == 2; }
  bool is_i64() const { return v_.index() == 3; }
  bool is_f64() const { return v_.index() == 4; }
  bool is_string() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }

  // Checked accessors: precondition is the matching kind (u64/i64/f64 by number kind).
  bool as_bool() const { return std::get<1>(v_); }
  uint64_t as_u64() const { return std::get<2>(v_); }
  int64_t as_i64() const { return std::get<3>(v_); }
  double as_f64() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  Array& as_array() { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // Lenient look-ups: absent when the kind does not match.
  std::optional<bool> get_bool() const;
  std::optional<uint64_t> get_u64() const;  // u64 kind only
  std::optional<int64_t> get_i64() const;   // u64 (when it fits) or i64 kind
  std::optional<double> get_f64() const;    // any number, converted to double
  const std::string* get_string() const;    // nullptr unless a string
  const Array* get_array() const;
  const Object* get_object() const;

  // Object member by key; nullptr when this is not an object or the key is missing.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets an object member, replacing an existing one. Precondition: is_object() or is_null()
  // (a null becomes an empty object first).
  Value& set(std::string key, Value value);
  // Appends an array element. Precondition: is_array() or is_null() (null becomes an empty array).
  void push_back(Value value);
  // Element count of an array or member count of an object; 0 otherwise.
  size_t size() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  static Storage signed_storage(long long n) {
    if (n >= 0) return Storage(std::in_place_index<2>, static_cast<uint64_t>(n));
    return Storage(std::in_place_index<3>, static_cast<int64_t>(n));
  }
  Storage v_;
};

static_assert(std::is_nothrow_move_constructible_v<Value>);

}  // namespace tovi::json
