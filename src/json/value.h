// The JSON value tree: null, boolean, number, string, array, object.
// (examples compiled in tests/json/header_examples_test.cc)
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

// Array elements in order: a std::vector<Value> in all but its assignments, which may be given an
// array that lies inside this one (a = a[0].as_array()): it is taken before the elements it lies in
// go, as Value's assignments do.
class Array : public std::vector<Value> {
 public:
  using std::vector<Value>::vector;
  Array() = default;
  Array(const Array& other) = default;
  Array(Array&& other) noexcept = default;
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array() = default;
};
// Object (object.h): members in ascending unsigned byte order of their keys, at most one per key.

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : uint8_t { U64, I64, F64 };

class Value {
 public:
  // Null.
  Value() noexcept : u_(0), tag_(kNull) {}
  Value(std::nullptr_t) noexcept : u_(0), tag_(kNull) {}  // NOLINT: implicit by design
  Value(const Value& other);
  Value(Value&& other) noexcept : tag_(other.tag_) {
    if (tag_ < kString) {
      u_ = other.u_;
    } else {
      move_from(std::move(other));
    }
  }
  // The copy is made before this value changes, so `other` may lie inside it (v = v.as_array()[0]).
  Value& operator=(const Value& other);
  // `other` may lie inside this value (v = std::move(v.as_array()[0])): then it is taken out before
  // this value's resources go. Moving a value into itself leaves it as it is.
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (may_hold_parts()) {
        Value taken(std::move(other));
        replace_with(std::move(taken));
      } else {
        replace_with(std::move(other));
      }
    }
    return *this;
  }
  ~Value() {
    if (tag_ >= kString) destroy();
  }
  Value(bool b) noexcept : u_(b ? 1 : 0), tag_(kBool) {}  // NOLINT
  // Integers: a non-negative value is stored as u64, a negative one as i64.
  Value(int n) noexcept { set_signed(n); }                                  // NOLINT
  Value(long n) noexcept { set_signed(n); }                                 // NOLINT
  Value(long long n) noexcept { set_signed(n); }                            // NOLINT
  Value(unsigned n) noexcept : u_(n), tag_(kU64) {}                         // NOLINT
  Value(unsigned long n) noexcept : u_(n), tag_(kU64) {}                    // NOLINT
  Value(unsigned long long n) noexcept : u_(n), tag_(kU64) {}               // NOLINT
  // A float; the caller keeps it finite (non-finite values cannot be written as JSON).
  Value(double f) noexcept : f_(f), tag_(kF64) {}  // NOLINT
  Value(const char* s) : s_(s), tag_(kString) {}                  // NOLINT
  Value(std::string s) noexcept : s_(std::move(s)), tag_(kString) {}       // NOLINT
  Value(std::string_view s) : s_(s), tag_(kString) {}             // NOLINT
  Value(Array a) noexcept : a_(std::move(a)), tag_(kArray) {}              // NOLINT
  Value(Object o) noexcept : o_(std::move(o)), tag_(kObject) {}            // NOLINT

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

  bool is_null() const { return tag_ == kNull; }
  bool is_bool() const { return tag_ == kBool; }
  bool is_number() const { return tag_ >= kU64 && tag_ <= kF64; }
  bool is_u64() const { return tag_ == kU64; }
  bool is_i64() const { return tag_ == kI64; }
  bool is_f64() const { return tag_ == kF64; }
  bool is_string() const { return tag_ == kString; }
  bool is_array() const { return tag_ == kArray; }
  bool is_object() const { return tag_ == kObject; }

  // Checked accessors: precondition is the matching kind (u64/i64/f64 by number kind); a
  // mismatch throws std::bad_variant_access.
  bool as_bool() const { return check(kBool), u_ != 0; }
  uint64_t as_u64() const { return check(kU64), u_; }
  int64_t as_i64() const { return check(kI64), i_; }
  double as_f64() const { return check(kF64), f_; }
  const std::string& as_string() const { return check(kString), s_; }
  std::string& as_string() { return check(kString), s_; }
  const Array& as_array() const { return check(kArray), a_; }
  Array& as_array() { return check(kArray), a_; }
  const Object& as_object() const { return check(kObject), o_; }
  Object& as_object() { return check(kObject), o_; }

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
  // The kinds in storage order: the ones below kString hold no resources and are copied as bits.
  enum Tag : uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

  void set_signed(long long n) {
    if (n >= 0) {
      u_ = static_cast<uint64_t>(n);
      tag_ = kU64;
    } else {
      i_ = static_cast<int64_t>(n);
      tag_ = kI64;
    }
  }
  void check(Tag t) const {
    if (tag_ != t) bad_access();
  }
  [[noreturn]] static void bad_access();
  // For tags from kString. move_from constructs this value's resource from `other`'s (tag_
  // already set to other's), leaving `other` empty of that kind; destroy frees this value's
  // resource and leaves the tag as it is.
  void move_from(Value&& other) noexcept;
  void destroy() noexcept;
  // Whether another value can lie inside this one: only a non-empty array or object holds values
  // (a scalar, a string or an empty container never does, moved-from ones included).
  bool may_hold_parts() const noexcept {
    return (tag_ == kArray && !a_.empty()) || (tag_ == kObject && !o_.empty());
  }
  // Frees this value's resources and takes over `other`'s, leaving it empty of its kind.
  // Precondition: `other` does not lie inside this value.
  void replace_with(Value&& other) noexcept {
    if (tag_ >= kString) destroy();
    tag_ = other.tag_;
    if (tag_ < kString) {
      u_ = other.u_;
    } else {
      move_from(std::move(other));
    }
  }

  union {
    uint64_t u_;
    int64_t i_;
    double f_;
    std::string s_;
    Array a_;
    Object o_;
  };
  Tag tag_;
};

static_assert(std::is_nothrow_move_constructible_v<Value>);

// Here rather than in object.h: testing the members' vector needs the member type, and so Value,
// to be complete (clang instantiates it for the test; g++ happens not to).
inline bool Object::empty() const { return members_.empty(); }

}  // namespace tovi::json
