// Allocations that fail on demand: this header replaces the global allocation functions of the
// test program with ones that can be told to fail the n-th allocation of the calling thread;
// unarmed, they are plain malloc and free. Include it in exactly one file of a test program (the
// replacements are definitions).
#pragma once

#include <cstdlib>
#include <new>

// Allocations of this thread left before the injected failure; negative when unarmed.
inline thread_local long t_allocations_before_failure = -1;
// Whether the failure was injected since the last FailingAllocation was made.
inline thread_local bool t_failure_injected = false;

namespace failing_allocation_detail {

inline void* allocate(std::size_t size) {
  if (t_allocations_before_failure >= 0 && t_allocations_before_failure-- == 0) {
    t_failure_injected = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

inline void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace failing_allocation_detail

void* operator new(std::size_t size) { return failing_allocation_detail::allocate(size); }
void* operator new[](std::size_t size) { return failing_allocation_detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return failing_allocation_detail::allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return failing_allocation_detail::allocate_or_null(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Fails the allocation after the first `allowed` ones of this thread while it lives.
class FailingAllocation {
 public:
  explicit FailingAllocation(long allowed) {
    t_failure_injected = false;
    t_allocations_before_failure = allowed;
  }
  ~FailingAllocation() { t_allocations_before_failure = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};
