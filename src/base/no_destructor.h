// A value that is built once and never destroyed: the form for every function-local static whose
// type has a destructor.
//
// Worker threads are detached and may still run while the process exits; a static destroyed at
// exit would be freed under them. A `NoDestructor<T>` builds its T in place on first use (thread-safe,
// as every function-local static) and leaves it to the process, so it stays valid until the very end:
// (examples compiled in tests/json/header_examples_test.cc)
//
//   const std::vector<std::string>& kind_names() {
//     static const NoDestructor names(std::vector<std::string>{"task", "decision", "join"});
//     return *names;
//   }
//
// The wrapper itself is trivially destructible, so no exit-time destructor is registered for it.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace tovi {

template <typename T>
class NoDestructor {
 public:
  // Builds the value from the given arguments.
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Takes a value over: `static const NoDestructor names(std::vector<std::string>{"a", "b"})`.
  explicit NoDestructor(T&& value) { ::new (static_cast<void*>(storage_)) T(std::move(value)); }

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  const T& operator*() const { return *get(); }
  T& operator*() { return *get(); }
  const T* operator->() const { return get(); }
  T* operator->() { return get(); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

template <typename T>
NoDestructor(T) -> NoDestructor<T>;

static_assert(std::is_trivially_destructible_v<NoDestructor<int>>);

}  // namespace tovi
