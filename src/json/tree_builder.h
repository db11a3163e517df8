// Builds a value tree from a reader's steps, cheaply: each open container collects its members or
// items straight into the vector that becomes its storage, so every member is made once, in its
// final place, and never moved again when the document's shape repeats. At its end an object is
// sorted and rid of repeated keys (the later value of a key winning).
// Internal to the JSON module: both readers (fast_parse.h, reader.h) use it.
//
//   TreeBuilder b(root);
//   b.begin_object(); b.key("a"); b.put(uint64_t{1}); b.end();   // root == {"a":1}
//
// Sizing: a container's vector is reserved, at its first member, for as many as the largest of
// the last four containers of its kind at its depth held (documents repeat their shapes: messages,
// nodes), then grows by doubling; at the end a vector with more spare room than a quarter of its
// size plus one is trimmed to fit. The open containers and those sizes live in one pool per
// thread, kept between values.
//
// A value the reader leaves unfinished (it failed half way) never reaches the root.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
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
  explicit TreeBuilder(Value& root) : root_(&root), pool_(pool()), base_(pool_.used) {}
  // Drops what a failed reading left in its open containers.
  ~TreeBuilder() {
    while (depth_ > 0) {
      Frame& f = pool_.frames[base_ + static_cast<size_t>(--depth_)];
      std::vector<Object::value_type>().swap(f.members);
      Array().swap(f.items);
    }
    pool_.used = base_;
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Puts the next value, made from `args`, in its place: the root, the member of the key just
  // given, or a new array item.
  template <typename... Args>
  void put(Args&&... args) {
    if (depth_ == 0) {
      *root_ = Value(std::forward<Args>(args)...);
    } else if (top_->object) {
      std::vector<Object::value_type>& m = top_->members;
      if (m.size() == m.capacity()) make_room(m, top_->sizes());
      m.emplace_back(std::piecewise_construct, std::forward_as_tuple(key_),
                     std::forward_as_tuple(std::forward<Args>(args)...));
    } else {
      Array& items = top_->items;
      if (items.size() == items.capacity()) make_room(items, top_->sizes());
      items.emplace_back(std::forward<Args>(args)...);
    }
  }
  void begin_object() { open(true); }
  void begin_array() { open(false); }
  // The next member's key (in an open object), copied.
  void key(std::string_view k) {
    key_buffer_.assign(k);
    key_ = key_buffer_;
  }
  // As key(), for a key that stays put until the member's value is given.
  void key_in_place(std::string_view k) { key_ = k; }
  // Closes the innermost open container and puts it in the place it took when it was opened.
  void end() {
    Frame& f = *top_;
    --depth_;
    top_ = depth_ == 0 ? nullptr : &pool_.frames[base_ + static_cast<size_t>(depth_) - 1];
    Value done;
    if (f.object) {
      trim(f.members, f.sizes());
      done = Value(Object::from_members(std::move(f.members)));
    } else {
      trim(f.items, f.sizes());
      done = Value(std::move(f.items));
    }
    last_slot() = std::move(done);
  }
  bool in_object() const { return top_->object; }

  // The steps of the careful reader's builder interface.
  void scalar(Value&& v) { put(std::move(v)); }
  void string(std::string_view s) { put(s); }

 private:
  // The sizes of the last containers of one kind closed at one depth.
  struct Sizes {
    size_t recent[4] = {0, 0, 0, 0};
    size_t next = 0;  // the entry the next size replaces
    size_t largest() const { return std::max(std::max(recent[0], recent[1]), std::max(recent[2], recent[3])); }
    void add(size_t n) {
      recent[next] = n;
      next = (next + 1) % 4;
    }
  };
  struct Frame {
    bool object = false;
    std::vector<Object::value_type> members;  // while an open object
    Array items;                              // while an open array
    Sizes object_sizes;
    Sizes array_sizes;
    // Those of this container's kind.
    Sizes& sizes() { return object ? object_sizes : array_sizes; }
  };
  struct Pool {
    std::deque<Frame> frames;  // stays put as it grows: open builders keep pointers into it
    size_t used = 0;  // frames held by the builders of this thread
  };
  static Pool& pool() {
    static thread_local Pool p;
    return p;
  }
  // A first reservation stays below this many members or items; larger containers grow to it.
  static constexpr size_t kMaxReserve = size_t{1} << 16;

  template <typename Vector>
  static void make_room(Vector& v, const Sizes& sizes) {
    if (v.empty()) {
      v.reserve(std::min(std::max(sizes.largest(), size_t{1}), kMaxReserve));
    } else {
      v.reserve(2 * v.size());
    }
  }
  template <typename Vector>
  static void trim(Vector& v, Sizes& sizes) {
    const size_t n = v.size();
    sizes.add(n);
    if (v.capacity() - n > n / 4 + 1) v.shrink_to_fit();
  }

  // The container takes its place now (an array item keeps its place among its siblings) and
  // is put there when it ends.
  void open(bool object) {
    if (depth_ != 0) put();
    const size_t index = base_ + static_cast<size_t>(depth_++);
    if (index == pool_.frames.size()) pool_.frames.emplace_back();
    pool_.used = index + 1;
    top_ = &pool_.frames[index];
    top_->object = object;
  }

  // The place the innermost open container (or the root) took last.
  Value& last_slot() {
    if (depth_ == 0) return *root_;
    return top_->object ? top_->members.back().second : top_->items.back();
  }

  Value* root_;
  Pool& pool_;
  const size_t base_;
  Frame* top_ = nullptr;  // the innermost open container's frame
  int depth_ = 0;
  std::string_view key_;
  std::string key_buffer_;
};

}  // namespace tovi::json::detail
