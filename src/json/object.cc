#include "json/object.h"

#include <algorithm>
#include <stdexcept>

#include "json/value.h"

namespace tovi::json {
namespace {

bool key_less(const Object::value_type& m, std::string_view key) { return std::string_view(m.first) < key; }

// a < b, deciding by the first bytes when they differ (keys mostly do) without a call to memcmp.
// An empty string's first byte is its terminating zero, which is below any other first byte.
bool key_before(const std::string& a, const std::string& b) {
  const auto x = static_cast<unsigned char>(a.data()[0]);
  const auto y = static_cast<unsigned char>(b.data()[0]);
  if (x != y) return x < y;
  return a < b;
}

bool keys_ascend(const std::vector<Object::value_type>& members) {
  for (size_t i = 1; i < members.size(); ++i) {
    if (!key_before(members[i - 1].first, members[i].first)) return false;
  }
  return true;
}

// Sorts by key, keeping equal keys in their order, then keeps one member of each key: the last
// when `last_wins`, the first otherwise.
void sort_unique(std::vector<Object::value_type>& members, bool last_wins) {
  if (keys_ascend(members)) return;
  std::stable_sort(members.begin(), members.end(),
                   [](const Object::value_type& a, const Object::value_type& b) { return a.first < b.first; });
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end();) {
    auto run_end = it + 1;
    while (run_end != members.end() && run_end->first == it->first) ++run_end;
    auto kept = last_wins ? run_end - 1 : it;
    if (out != kept) *out = std::move(*kept);
    ++out;
    it = run_end;
  }
  members.erase(out, members.end());
}

}  // namespace

Object::Object() = default;
Object::Object(const Object& other) = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) = default;
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

Object::Object(std::initializer_list<value_type> members) : members_(members) { sort_unique(members_, false); }

Object Object::from_members(std::vector<value_type> members) {
  Object o;
  o.members_ = std::move(members);
  o.settle();
  return o;
}

void Object::settle() { sort_unique(members_, true); }

size_t Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }
bool Object::contains(std::string_view key) const { return find(key) != members_.end(); }
size_t Object::size() const { return members_.size(); }
void Object::clear() { members_.clear(); }
void Object::reserve(size_t n) { members_.reserve(n); }

Object::iterator Object::lower_bound(std::string_view key) {
  // Keys arrive in ascending order while an object is built: try the end first.
  if (members_.empty() || std::string_view(members_.back().first) < key) return members_.end();
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::const_iterator Object::lower_bound(std::string_view key) const {
  return const_cast<Object*>(this)->lower_bound(key);
}

Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

Object::const_iterator Object::find(std::string_view key) const { return const_cast<Object*>(this)->find(key); }

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("json::Object::at");
  return it->second;
}

const Value& Object::at(std::string_view key) const { return const_cast<Object*>(this)->at(key); }

Value& Object::operator[](std::string_view key) { return try_emplace(std::string(key)).first->second; }

std::pair<Object::iterator, bool> Object::insert(value_type member) {
  auto it = lower_bound(member.first);
  if (it != members_.end() && it->first == member.first) return {it, false};
  return {members_.insert(it, std::move(member)), true};
}

std::pair<Object::iterator, bool> Object::try_emplace(std::string key) { return try_emplace(std::move(key), Value()); }

std::pair<Object::iterator, bool> Object::try_emplace(std::string key, Value value) {
  return insert(value_type(std::move(key), std::move(value)));
}

std::pair<Object::iterator, bool> Object::emplace(std::string key, Value value) {
  return try_emplace(std::move(key), std::move(value));
}

Object::iterator Object::emplace_hint(const_iterator hint, std::string key, Value value) {
  const bool after_previous = hint == members_.begin() || std::prev(hint)->first < key;
  const bool before_hint = hint == members_.end() || key < hint->first;
  if (after_previous && before_hint) return members_.emplace(hint, std::move(key), std::move(value));
  return try_emplace(std::move(key), std::move(value)).first;
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

Object::iterator Object::erase(const_iterator pos) { return members_.erase(pos); }

size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace tovi::json
