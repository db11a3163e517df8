/*
 * Implements the out-of-line parts of Value, a tagged union in which tag_ selects the live member:
 * a string, an array, an object, or raw scalar storage. The copy constructor builds the live
 * member in place according to the tag. Copy assignment makes a full copy first and hands it to
 * replace_with. move_from and destroy act on the three kinds that own storage. The accessors
 * return nullopt or nullptr for the wrong kind, and the numeric ones convert between number kinds
 * where the code allows it.
 */
#include "json/value.h"

#include <limits>
#include <new>
#include <utility>
#include <variant>

#include "json/assign_part.h"

namespace tovi::json {

Array& Array::operator=(const Array& other) {
  detail::assign_part<Value>(*this, other);
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  detail::assign_part<Value>(*this, std::move(other));
  return *this;
}

Value::Value(const Value& other) : tag_(other.tag_) {
  switch (tag_) {
    case kString:
      new (&s_) std::string(other.s_);
      break;
    case kArray:
      new (&a_) Array(other.a_);
      break;
    case kObject:
      new (&o_) Object(other.o_);
      break;
    default:
      // Every other tag is copied through u_.
      u_ = other.u_;
  }
}

Value& Value::operator=(const Value& other) {
  // Self-assignment is skipped, and otherwise the copy is complete before this value is touched.
  if (this != &other) {
    Value copy(other);
    replace_with(std::move(copy));
  }
  return *this;
}

void Value::move_from(Value&& other) noexcept {
  switch (tag_) {
    case kString:
      new (&s_) std::string(std::move(other.s_));
      break;
    case kArray:
      new (&a_) Array(std::move(other.a_));
      break;
    default:
      new (&o_) Object(std::move(other.o_));
  }
}

void Value::destroy() noexcept {
  switch (tag_) {
    case kString:
      s_.~basic_string();
      break;
    case kArray:
      a_.~Array();
      break;
    default:
      o_.~Object();
  }
}

void Value::bad_access() { throw std::bad_variant_access(); }

Kind Value::kind() const {
  switch (tag_) {
    case kNull:
      return Kind::Null;
    case kBool:
      return Kind::Bool;
    case kU64:
    case kI64:
    case kF64:
      return Kind::Number;
    case kString:
      return Kind::String;
    case kArray:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

NumberKind Value::number_kind() const {
  // Any tag other than i64 or f64 reports U64, so kind() is what tells whether the value is a
  // number at all.
  if (is_i64()) return NumberKind::I64;
  if (is_f64()) return NumberKind::F64;
  return NumberKind::U64;
}

std::optional<bool> Value::get_bool() const {
  if (!is_bool()) return std::nullopt;
  return as_bool();
}

std::optional<uint64_t> Value::get_u64() const {
  if (!is_u64()) return std::nullopt;
  return as_u64();
}

std::optional<int64_t> Value::get_i64() const {
  if (is_i64()) return as_i64();
  // A u64 converts only when it fits: 9223372036854775807 does, and 9223372036854775808 gives
  // nullopt.
  if (is_u64() && as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(as_u64());
  }
  return std::nullopt;
}

std::optional<double> Value::get_f64() const {
  if (is_f64()) return as_f64();
  // Integers widen to double and may round, because above 2^53 not every integer is exact.
  if (is_u64()) return static_cast<double>(as_u64());
  if (is_i64()) return static_cast<double>(as_i64());
  return std::nullopt;
}

const std::string* Value::get_string() const { return is_string() ? &as_string() : nullptr; }
const Array* Value::get_array() const { return is_array() ? &as_array() : nullptr; }
const Object* Value::get_object() const { return is_object() ? &as_object() : nullptr; }

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  if (!is_object()) return nullptr;
  Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::set(std::string key, Value value) {
  // A null value first becomes an empty object. insert_or_assign then overwrites an existing key,
  // and the stored value is returned.
  if (is_null()) *this = Value(Object{});
  Object& o = as_object();
  return o.insert_or_assign(std::move(key), std::move(value)).first->second;
}

void Value::push_back(Value value) {
  // As with set, a null value first becomes an empty array.
  if (is_null()) *this = Value(Array{});
  as_array().push_back(std::move(value));
}

size_t Value::size() const {
  if (is_array()) return as_array().size();
  if (is_object()) return as_object().size();
  // Null, bools, numbers and strings all report size 0.
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  // Different tags are unequal even for the same number: u64 1, i64 1 and f64 1.0 all differ.
  if (a.tag_ != b.tag_) return false;
  switch (a.tag_) {
    case Value::kNull:
      return true;
    case Value::kBool:
    case Value::kU64:
    case Value::kI64:
      return a.u_ == b.u_;
    case Value::kF64:
      // Doubles compare by value, so NaN never equals itself and 0.0 equals -0.0.
      return a.f_ == b.f_;
    case Value::kString:
      return a.s_ == b.s_;
    case Value::kArray:
      return a.a_ == b.a_;
    default:
      return a.o_ == b.o_;
  }
}

}  // namespace tovi::json
