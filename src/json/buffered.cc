#include "json/buffered.h"

#include <vector>

namespace tovi::json {

BufferedValue::BufferedValue(const BufferedValue& other) = default;
BufferedValue::BufferedValue(BufferedValue&& other) noexcept = default;
// Both assignments take `other` out first: it may lie inside this value (b = b.items()[0]), and
// the variant would free it, as the alternative it replaces, before reading it.
BufferedValue& BufferedValue::operator=(const BufferedValue& other) {
  if (this != &other) {
    BufferedValue copy(other);
    v_ = std::move(copy.v_);
  }
  return *this;
}

BufferedValue& BufferedValue::operator=(BufferedValue&& other) noexcept {
  if (this != &other) {
    BufferedValue taken(std::move(other));
    v_ = std::move(taken.v_);
  }
  return *this;
}
BufferedValue::~BufferedValue() = default;

BufferedValue BufferedValue::scalar(Value v) {
  BufferedValue b;
  b.v_.emplace<0>(std::move(v));
  return b;
}

BufferedValue BufferedValue::array(Items items) {
  BufferedValue b;
  b.v_.emplace<1>(std::move(items));
  return b;
}

BufferedValue BufferedValue::object(Members members) {
  BufferedValue b;
  b.v_.emplace<2>(std::move(members));
  return b;
}

// Trees and buffered values come from depth-limited text or from code, so recursing over their
// nesting stays shallow.
BufferedValue BufferedValue::from_value(const Value& v) {
  if (v.is_array()) {
    Items items;
    items.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) items.push_back(from_value(e));
    return array(std::move(items));
  }
  if (v.is_object()) {
    Members members;
    members.reserve(v.as_object().size());
    for (const auto& [k, e] : v.as_object()) members.emplace_back(k, from_value(e));
    return object(std::move(members));
  }
  return scalar(v);
}

Kind BufferedValue::kind() const {
  if (is_array()) return Kind::Array;
  if (is_object()) return Kind::Object;
  return scalar().kind();
}

Value BufferedValue::to_value() const {
  if (is_array()) {
    Array a;
    a.reserve(items().size());
    for (const BufferedValue& e : items()) a.push_back(e.to_value());
    return Value(std::move(a));
  }
  if (is_object()) {
    // Sorted once, the later of a repeated key winning (not one sorted insertion per member).
    std::vector<Object::value_type> o;
    o.reserve(members().size());
    for (const Member& m : members()) o.emplace_back(m.first, m.second.to_value());
    return Value(Object::from_members(std::move(o)));
  }
  return scalar();
}

}  // namespace tovi::json
