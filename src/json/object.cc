#include "json/object.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "json/assign_part.h"
#include "json/value.h"

namespace tovi::json {
namespace {

bool key_less(const Object::value_type& m, std::string_view key) { return std::string_view(m.first) < key; }

// Compares keys in unsigned byte order (negative, zero or positive as std::string::compare),
// deciding by the first bytes when they differ (keys mostly do) without a call to memcmp. An empty
// string's first byte is its terminating zero, which is not above any other first byte.
int key_compare(const std::string& a, const std::string& b) {
  const auto x = static_cast<unsigned char>(a.data()[0]);
  const auto y = static_cast<unsigned char>(b.data()[0]);
  if (x != y) return x < y ? -1 : 1;
  return a.compare(b);
}

bool keys_ascend(const std::vector<Object::value_type>& members) {
  for (size_t i = 1; i < members.size(); ++i) {
    if (key_compare(members[i - 1].first, members[i].first) >= 0) return false;
  }
  return true;
}

// Sorts by key, then keeps one member of each key: the last of equal keys when `last_wins`, the
// first otherwise. The order is worked out on the members' positions, and each kept member is then
// moved once, by construction, into a new vector: sorting the members themselves would move each
// of them several times, by assignment.
void sort_unique(std::vector<Object::value_type>& members, bool last_wins) {
  if (keys_ascend(members)) return;
  const size_t n = members.size();
  constexpr size_t kSmall = 32;
  size_t small[kSmall];
  std::unique_ptr<size_t[]> large;
  size_t* order = small;
  if (n > kSmall) {
    large = std::make_unique_for_overwrite<size_t[]>(n);
    order = large.get();
  }
  std::iota(order, order + n, size_t{0});
  // Equal keys stay in their text order: positions break the tie.
  std::sort(order, order + n, [&members](size_t a, size_t b) {
    const int c = key_compare(members[a].first, members[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<Object::value_type> sorted;
  sorted.reserve(n);
  for (size_t i = 0; i < n;) {
    size_t run_end = i + 1;
    while (run_end < n && members[order[run_end]].first == members[order[i]].first) ++run_end;
    sorted.push_back(std::move(members[order[last_wins ? run_end - 1 : i]]));
    i = run_end;
  }
  members = std::move(sorted);
}

}  // namespace

Object::Object() = default;
Object::Object(const Object& other) = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  detail::assign_part(members_, other.members_);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  detail::assign_part(members_, std::move(other.members_));
  return *this;
}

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
