// Builds a value tree from a reader's steps, cheaply: the members and items of the open
// containers wait on two stacks kept by each thread, and each container is made once, at its end, from exactly
// its own members or items (an object sorted and rid of repeated keys there, the later value of a
// key winning). Internal to the JSON module: both readers (fast_parse.h, reader.h) use it.
//
//   TreeBuilder b(root);
//   b.begin_object(); b.key("a"); b.put(uint64_t{1}); b.end();   // root == {"a":1}
//
// A value the reader leaves unfinished (it failed half way) never reaches the root.
#pragma once

#include <cstddef>
#include <iterator>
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
  explicit TreeBuilder(Value& root)
      : root_(&root),
        members_(stacks().members),
        items_(stacks().items),
        members_base_(members_.size()),
        items_base_(items_.size()) {}
  // Drops what a failed reading left on the stacks; a thread keeps the stacks for its next value
  // unless they grew large.
  ~TreeBuilder() {
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(members_base_), members_.end());
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(items_base_), items_.end());
    if (members_base_ == 0 && members_.capacity() > kKeptCapacity) std::vector<Object::value_type>().swap(members_);
    if (items_base_ == 0 && items_.capacity() > kKeptCapacity) std::vector<Value>().swap(items_);
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Puts the next value, made from `args`, in its place: the root, the member of the key just
  // given, or a new array item.
  template <typename... Args>
  void put(Args&&... args) {
    if (depth_ == 0) {
      *root_ = Value(std::forward<Args>(args)...);
    } else if (frames_[depth_ - 1].object) {
      members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key_),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    } else {
      items_.emplace_back(std::forward<Args>(args)...);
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
    const Frame f = frames_[--depth_];
    if (f.object) {
      const auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.start);
      std::vector<Object::value_type> members(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
      last_slot() = Value(Object::from_members(std::move(members)));
    } else {
      const auto first = items_.begin() + static_cast<std::ptrdiff_t>(f.start);
      Array items(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
      items_.erase(first, items_.end());
      last_slot() = Value(std::move(items));
    }
  }
  bool in_object() const { return frames_[depth_ - 1].object; }

  // The steps of the careful reader's builder interface.
  void scalar(Value&& v) { put(std::move(v)); }
  void string(std::string_view s) { put(s); }

 private:
  struct Frame {
    bool object;
    size_t start;  // the container's first member / item on the stack
  };

  // The container takes its place now (an array item keeps its place among its siblings) and
  // is put there when it ends.
  void open(bool object) {
    if (depth_ != 0) put();
    frames_[depth_++] = Frame{object, object ? members_.size() : items_.size()};
  }

  // The members and items of the open containers, shared by the builders of one thread.
  struct Stacks {
    std::vector<Object::value_type> members;
    std::vector<Value> items;
  };
  static Stacks& stacks() {
    static thread_local Stacks s;
    return s;
  }
  static constexpr size_t kKeptCapacity = 4096;

  // The place the innermost open container (or the root) took last.
  Value& last_slot() {
    if (depth_ == 0) return *root_;
    return frames_[depth_ - 1].object ? members_.back().second : items_.back();
  }

  Value* root_;
  std::vector<Object::value_type>& members_;
  std::vector<Value>& items_;
  const size_t members_base_;
  const size_t items_base_;
  // The readers refuse to open more than kMaxDepth containers.
  Frame frames_[kMaxDepth];
  int depth_ = 0;
  std::string_view key_;
  std::string key_buffer_;
};

}  // namespace tovi::json::detail
