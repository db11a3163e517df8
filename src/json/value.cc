#include "json/value.h"

#include <limits>

namespace tovi::json {

Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

Kind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Bool;
    case 2:
    case 3:
    case 4:
      return Kind::Number;
    case 5:
      return Kind::String;
    case 6:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

NumberKind Value::number_kind() const {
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
  if (is_u64() && as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(as_u64());
  }
  return std::nullopt;
}

std::optional<double> Value::get_f64() const {
  if (is_f64()) return as_f64();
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
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  return o.insert_or_assign(std::move(key), std::move(value)).first->second;
}

void Value::push_back(Value value) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(value));
}

size_t Value::size() const {
  if (is_array()) return as_array().size();
  if (is_object()) return as_object().size();
  return 0;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace tovi::json
