// A JSON object's members: one flat vector, kept in ascending unsigned byte order of the keys, at
// most one member per key. It has the part of std::map's interface callers use (look-ups by
// std::string_view, insert / insert_or_assign / try_emplace / emplace, operator[], at, erase,
// count / contains, ordered iteration, equality) without a heap node per member.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   json::Object o;
//   o.insert_or_assign("b", json::Value(1));
//   o["a"] = json::Value("x");                   // members: a, b
//   if (auto it = o.find("b"); it != o.end()) use(it->second);
//
// Inserting or erasing a member moves the members after it: like a vector's, iterators, pointers
// and references into an object stay valid only until the next insertion or erasure in it (moving
// the whole object keeps them valid). Readers build an object by collecting its members in text
// order and then sorting them once, as from_members() does.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::json {

class Value;
namespace detail {
class TreeBuilder;
}

class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object();
  // Members in any order; of equal keys the first is kept (as std::map's list constructor).
  Object(std::initializer_list<value_type> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  // `other` may lie inside this object (o = o.at("a").as_object()): it is taken before the
  // members it lies in go.
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // Members in any order, as a reader meets them; of equal keys the last one wins. Members that
  // are already in strictly ascending key order (what the writers write) are taken as they are.
  static Object from_members(std::vector<value_type> members);

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const_iterator cbegin() const { return members_.begin(); }
  const_iterator cend() const { return members_.end(); }
  // Inline (value.h defines it, where Value is complete): value assignment tests it on every move.
  bool empty() const;
  size_t size() const;
  void clear();
  void reserve(size_t n);

  // The member with this key, or end().
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  // The first member whose key is not below `key`.
  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  size_t count(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The member's value; throws std::out_of_range when the key is missing (as std::map::at).
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // The member's value, inserted as null when missing.
  Value& operator[](std::string_view key);

  // Inserts when the key is missing; an existing member is left as it is. True when inserted.
  std::pair<iterator, bool> insert(value_type member);
  std::pair<iterator, bool> try_emplace(std::string key);
  std::pair<iterator, bool> try_emplace(std::string key, Value value);
  std::pair<iterator, bool> emplace(std::string key, Value value);
  // As try_emplace; `hint` spares the search when the key belongs just before it (end() when
  // keys come in ascending order).
  iterator emplace_hint(const_iterator hint, std::string key, Value value);
  // Inserts, or replaces the value of an existing member. True when inserted.
  std::pair<iterator, bool> insert_or_assign(std::string key, Value value);

  iterator erase(const_iterator pos);
  // Erases the member with this key; the count erased (0 or 1).
  size_t erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);
  friend bool operator!=(const Object& a, const Object& b) { return !(a == b); }

 private:
  // The readers' tree builder collects members straight into members_, then settles them.
  friend class detail::TreeBuilder;
  // Sorts members_ collected in any order; of equal keys the last one is kept.
  void settle();

  std::vector<value_type> members_;
};

}  // namespace tovi::json
