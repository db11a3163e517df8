// Assignment to a container's elements from a container that may lie inside one of them: an array
// given the array of one of its own elements (a = a[0].as_array()), an object given an object
// member of its own, or one nested deeper. Internal to the JSON module: Object and Array assign
// through it; Value does the same for itself (value.h).
//
// A vector's own assignment replaces or frees the elements it holds before it has read all of
// its source (a copy overwrites them one by one; a move may free them first, as libc++'s does), so
// a source that lies inside them is read after it is gone. Only a non-empty container can hold the
// source: into it the source is first copied or moved to a temporary vector. An empty container
// takes the vector's assignment straight, keeping its room.
#pragma once

#include <utility>
#include <vector>

namespace tovi::json::detail {

template <typename T>
void assign_part(std::vector<T>& items, const std::vector<T>& other) {
  if (items.empty()) {
    items = other;
  } else if (&items != &other) {
    std::vector<T> copy(other);
    items = std::move(copy);
  }
}

template <typename T>
void assign_part(std::vector<T>& items, std::vector<T>&& other) noexcept {
  if (items.empty()) {
    items = std::move(other);
  } else if (&items != &other) {
    std::vector<T> taken(std::move(other));
    items = std::move(taken);
  }
}

}  // namespace tovi::json::detail
