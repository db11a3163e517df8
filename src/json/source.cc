/*
 * Implements the two in-memory sources, each walking a borrowed value with a stack of frames (one
 * per container entered) and a flag telling whether the root has been consumed. pending() finds
 * the value the next read would take, and advance() moves past it: at the top it sets the flag,
 * otherwise it steps the innermost frame. A read that fails returns before advance(), so it
 * consumes nothing. begin_array and begin_object push a frame without advancing, and the container
 * itself is passed in its parent only when next_element, next_key or end_fixed_array pops that
 * frame.
 */
#include "json/source.h"

#include "json/messages.h"

namespace tovi::json {

namespace {

// Lets the shared helpers copy a scalar out of either value type: a buffered value hands over its
// scalar, while a tree value is its own scalar.
const Value& scalar_of(const BufferedValue& v) { return v.scalar(); }
const Value& scalar_of(const Value& v) { return v; }

// The steps both container sources share; `p` is the pending value (nullptr when none).
template <typename V, typename Advance>
Status next_of(const V* p, Advance advance, Value& out) {
  // No pending value means either the root was already taken or the open container has no elements
  // left.
  if (p == nullptr) return Error{std::string(kEofValue)};
  // A container is not advanced past, because begin_array and begin_object look it up again
  // through pending().
  if (p->is_array()) {
    out = Value::array();
  } else if (p->is_object()) {
    out = Value::object();
  } else {
    out = scalar_of(*p);
    advance();
  }
  return ok_status();
}

template <typename V, typename Advance>
Result<bool> take_null_of(const V* p, Advance advance) {
  // A non-null value, or no value at all, stays in place and yields false rather than an error.
  if (p == nullptr || !p->is_null()) return false;
  advance();
  return true;
}

template <typename V, typename Advance>
Status skip_of(const V* p, Advance advance) {
  // One advance passes a whole container, because in memory it is a single element of its parent
  // and no frame is pushed for it.
  if (p == nullptr) return Error{std::string(kEofValue)};
  advance();
  return ok_status();
}

}  // namespace

// --- BufferedSource --------------------------------------------------------------------------------

BufferedSource::BufferedSource(const BufferedValue& root) : root_(&root) {}

const BufferedValue* BufferedSource::pending() const {
  // Outside any container the root is pending exactly once; after advance() sets root_taken_,
  // nothing is pending.
  if (stack_.empty()) return root_taken_ ? nullptr : root_;
  const Frame& f = stack_.back();
  if (f.container->is_array()) {
    const BufferedValue::Items& items = f.container->items();
    // Reading past the last element yields nullptr, which the callers turn into kEofValue.
    return f.index < items.size() ? &items[f.index] : nullptr;
  }
  const BufferedValue::Members& members = f.container->members();
  // Members are visited by position in stored order, so a repeated key is visited once for each
  // occurrence.
  return f.index < members.size() ? &members[f.index].second : nullptr;
}

const BufferedValue* BufferedSource::peek_buffered() const { return pending(); }

void BufferedSource::advance() {
  if (stack_.empty()) {
    root_taken_ = true;
  } else {
    // Inside a container this passes one element or member. The container itself is passed only
    // when its frame is popped.
    ++stack_.back().index;
  }
}

Status BufferedSource::next(Value& out) {
  return next_of(pending(), [this] { advance(); }, out);
}

Result<bool> BufferedSource::take_null() { return take_null_of(pending(), [this] { advance(); }); }

Status BufferedSource::skip() { return skip_of(pending(), [this] { advance(); }); }

Status BufferedSource::read_value(Value& out) {
  const BufferedValue* p = pending();
  if (p == nullptr) return Error{std::string(kEofValue)};
  out = p->to_value();
  advance();
  return ok_status();
}

Status BufferedSource::read_buffered(BufferedValue& out) {
  const BufferedValue* p = pending();
  if (p == nullptr) return Error{std::string(kEofValue)};
  out = *p;
  advance();
  return ok_status();
}

Status BufferedSource::read_u128(std::optional<u128>& out, bool nullable) {
  const BufferedValue* p = pending();
  if (p == nullptr) return Error{std::string(kEofValue)};
  // A container is ruled out before scalar() is asked. Only a u64 number widens: 5 becomes u128 5,
  // while -5 or 5.5 falls through to the error.
  if (!p->is_array() && !p->is_object() && p->scalar().is_u64()) {
    out = static_cast<u128>(p->scalar().as_u64());
  } else if (nullable && p->is_null()) {
    out.reset();
  } else {
    // The value stays pending on failure.
    return error(invalid_type(describe(*p), "u128"));
  }
  advance();
  return ok_status();
}

Status BufferedSource::begin_array() {
  const BufferedValue* p = pending();
  if (p == nullptr || !p->is_array()) return Error{std::string(kExpectedValue)};
  // The frame starts at index 0, and the array stays pending in its parent until the frame is
  // popped.
  stack_.push_back(Frame{p, 0});
  return ok_status();
}

Result<bool> BufferedSource::next_element() {
  Frame& f = stack_.back();
  // True leaves the element pending for the next read. For a two-element array the calls return
  // true, true (each followed by a read) and then false, which pops the frame and passes the array
  // in its parent.
  if (f.index < f.container->items().size()) return true;
  stack_.pop_back();
  advance();
  return false;
}

Status BufferedSource::begin_object() {
  const BufferedValue* p = pending();
  if (p == nullptr || !p->is_object()) return Error{std::string(kExpectedValue)};
  stack_.push_back(Frame{p, 0});
  return ok_status();
}

Result<bool> BufferedSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  const BufferedValue::Members& members = f.container->members();
  if (f.index < members.size()) {
    key = members[f.index].first;
    return true;
  }
  stack_.pop_back();
  advance();
  return false;
}

Status BufferedSource::end_fixed_array(size_t fields) {
  Frame& f = stack_.back();
  const size_t count = f.container->items().size();
  // An index below count means fields remain unread. For example, with 3 elements and index 2 the
  // call fails with count 3, and the frame stays open.
  if (f.index < count) return error(invalid_length(count, in_sequence_expected(fields)));
  stack_.pop_back();
  advance();
  return ok_status();
}

// --- TreeSource ------------------------------------------------------------------------------------

TreeSource::TreeSource(const Value& root) : root_(&root) {}

const Value* TreeSource::pending() const {
  // Objects are walked with an iterator instead of an index, so members come in the object's own
  // order.
  if (stack_.empty()) return root_taken_ ? nullptr : root_;
  const Frame& f = stack_.back();
  if (f.container->is_array()) {
    const Array& items = f.container->as_array();
    return f.index < items.size() ? &items[f.index] : nullptr;
  }
  return f.member != f.container->as_object().end() ? &f.member->second : nullptr;
}

void TreeSource::advance() {
  if (stack_.empty()) {
    root_taken_ = true;
    return;
  }
  Frame& f = stack_.back();
  if (f.container->is_array()) {
    ++f.index;
  } else {
    // Each frame uses only the position that matches its container's kind.
    ++f.member;
  }
}

Status TreeSource::next(Value& out) {
  return next_of(pending(), [this] { advance(); }, out);
}

Result<bool> TreeSource::take_null() { return take_null_of(pending(), [this] { advance(); }); }

Status TreeSource::skip() { return skip_of(pending(), [this] { advance(); }); }

Status TreeSource::read_value(Value& out) {
  const Value* p = pending();
  if (p == nullptr) return Error{std::string(kEofValue)};
  out = *p;
  advance();
  return ok_status();
}

Status TreeSource::read_buffered(BufferedValue& out) {
  const Value* p = pending();
  if (p == nullptr) return Error{std::string(kEofValue)};
  // The tree value is converted into the buffered form before the source advances.
  out = BufferedValue::from_value(*p);
  advance();
  return ok_status();
}

Status TreeSource::read_u128(std::optional<u128>& out, bool nullable) {
  const Value* p = pending();
  if (p == nullptr) return Error{std::string(kEofValue)};
  // Here the value is itself a scalar or a container, so is_u64 alone decides.
  if (p->is_u64()) {
    out = static_cast<u128>(p->as_u64());
  } else if (nullable && p->is_null()) {
    out.reset();
  } else {
    return error(invalid_type(*p, "u128"));
  }
  advance();
  return ok_status();
}

Status TreeSource::begin_array() {
  const Value* p = pending();
  if (p == nullptr || !p->is_array()) return Error{std::string(kExpectedValue)};
  // An array frame carries a value-initialised iterator that this code never reads.
  stack_.push_back(Frame{p, 0, Object::const_iterator{}});
  return ok_status();
}

Result<bool> TreeSource::next_element() {
  Frame& f = stack_.back();
  if (f.index < f.container->as_array().size()) return true;
  stack_.pop_back();
  advance();
  return false;
}

Status TreeSource::begin_object() {
  const Value* p = pending();
  if (p == nullptr || !p->is_object()) return Error{std::string(kExpectedValue)};
  // The iterator starts at begin(), so for an empty object the first next_key returns false and
  // passes the object.
  stack_.push_back(Frame{p, 0, p->as_object().begin()});
  return ok_status();
}

Result<bool> TreeSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.member != f.container->as_object().end()) {
    key = f.member->first;
    return true;
  }
  stack_.pop_back();
  advance();
  return false;
}

// The field count is not used, and the message carries no expected number.
Status TreeSource::end_fixed_array(size_t) {
  Frame& f = stack_.back();
  const size_t count = f.container->as_array().size();
  if (f.index < count) return error(invalid_length(count, "fewer elements in array"));
  stack_.pop_back();
  advance();
  return ok_status();
}

}  // namespace tovi::json
