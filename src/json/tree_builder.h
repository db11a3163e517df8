// Builds a value tree from a reader's steps, cheaply: a container takes its place in its parent
// when it opens, and its members or items are made straight in its own storage, so every value is
// made once, in its final place, and never moved again when the document's shape repeats. At its
// end an object is sorted and rid of repeated keys (the later value of a key winning).
// Internal to the JSON module: both readers (fast_parse.h, reader.h) use it.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   TreeBuilder b(root);
//   b.begin_object(); b.key("a"); b.put(uint64_t{1}); b.end();   // root == {"a":1}
//
// Sizing: a container's vector is reserved, at its first member, for as many as the largest of
// the last four containers of its kind at its depth held (documents repeat their shapes: messages,
// nodes), then grows by doubling; at the end a vector with more spare room than a quarter of its
// size plus one is trimmed to fit. Those sizes are kept per thread, between values.
//
// A value the reader leaves unfinished (it failed half way) never reaches the root: a container
// at the top is built aside and moved there when it ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace tovi::json::detail {

class TreeBuilder {
 public:
  explicit TreeBuilder(Value& root) : root_(&root), sizes_(recent_sizes()) {}
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Puts the next value, made from `args`, in its place: the root, the member of the key just
  // given, or a new array item.
  template <typename... Args>
  void put(Args&&... args) {
    if (depth_ == 0) {
      *root_ = Value(std::forward<Args>(args)...);
    } else if (top_->object != nullptr) {
      std::vector<Object::value_type>& m = top_->object->members_;
      if (m.size() == m.capacity()) make_room(m, sizes_[depth_ - 1].objects);
      m.emplace_back(std::piecewise_construct, std::forward_as_tuple(key_),
                     std::forward_as_tuple(std::forward<Args>(args)...));
    } else {
      Array& items = *top_->items;
      if (items.size() == items.capacity()) make_room(items, sizes_[depth_ - 1].arrays);
      items.emplace_back(std::forward<Args>(args)...);
    }
  }
  void begin_object() {
    Value& slot = open(Object());
    top_->object = &slot.as_object();
    top_->items = nullptr;
  }
  void begin_array() {
    Value& slot = open(Array());
    top_->object = nullptr;
    top_->items = &slot.as_array();
  }
  // The next member's key (in an open object), copied.
  void key(std::string_view k) {
    key_buffer_.assign(k);
    key_ = key_buffer_;
  }
  // As key(), for a key that stays put until the member's value is given.
  void key_in_place(std::string_view k) { key_ = k; }
  // Closes the innermost open container.
  void end() {
    const Frame f = *top_;
    Sizes& sizes = sizes_[--depth_];
    top_ = depth_ == 0 ? nullptr : top_ - 1;
    if (f.object != nullptr) {
      trim(f.object->members_, sizes.objects);
      f.object->settle();
    } else {
      trim(*f.items, sizes.arrays);
    }
    if (depth_ == 0) *root_ = std::move(top_value_);
  }
  bool in_object() const { return top_->object != nullptr; }
  // How many containers are open.
  int depth() const { return depth_; }

  // The steps of the careful reader's builder interface.
  void scalar(Value&& v) { put(std::move(v)); }
  void string(std::string_view s) { put(s); }

 private:
  // An open container: an object or an array, in its place.
  struct Frame {
    Object* object;
    Array* items;
  };
  // The sizes of the last containers of one kind closed at one depth.
  struct Recent {
    size_t sizes[4];
    size_t next;  // the entry the next size replaces
    size_t largest() const { return std::max(std::max(sizes[0], sizes[1]), std::max(sizes[2], sizes[3])); }
    void add(size_t n) {
      sizes[next] = n;
      next = (next + 1) % 4;
    }
  };
  struct Sizes {
    Recent objects;
    Recent arrays;
  };
  static Sizes* recent_sizes() {
    static thread_local Sizes sizes[kMaxDepth];
    return sizes;
  }
  // A first reservation stays below this many members or items; larger containers grow past it.
  static constexpr size_t kMaxReserve = size_t{1} << 16;

  template <typename Vector>
  static void make_room(Vector& v, const Recent& recent) {
    if (v.empty()) {
      v.reserve(std::min(std::max(recent.largest(), size_t{1}), kMaxReserve));
    } else {
      v.reserve(2 * v.size());
    }
  }
  template <typename Vector>
  static void trim(Vector& v, Recent& recent) {
    const size_t n = v.size();
    recent.add(n);
    if (v.capacity() - n > n / 4 + 1) v.shrink_to_fit();
  }

  // The container takes its place now (an array item keeps its place among its siblings; one at
  // the top waits aside) and gets a frame.
  Value& open(Value&& empty) {
    Value* slot;
    if (depth_ == 0) {
      top_value_ = std::move(empty);
      slot = &top_value_;
      top_ = frames_;
    } else {
      put(std::move(empty));
      slot = top_->object != nullptr ? &top_->object->members_.back().second : &top_->items->back();
      ++top_;
    }
    ++depth_;
    return *slot;
  }

  Value* root_;
  Sizes* sizes_;
  // The open containers' frames, the innermost at top_; the readers open at most kMaxDepth.
  Frame frames_[kMaxDepth];
  Frame* top_ = nullptr;
  int depth_ = 0;
  Value top_value_;  // a container at the top, while it is open
  std::string_view key_;
  std::string key_buffer_;
};

}  // namespace tovi::json::detail
