// Byte buffers: the four buffer operations of the interface and `OwnedBuffer`, the library's
// owning handle on one buffer.
//
// Every buffer the library hands out is allocated here and released only by `buffer_free` or an
// `OwnedBuffer`. Failures carry the interface's texts ("capacity overflow", the invariant texts);
// a failed operation leaves the caller's buffer as the interface says.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "bindings/ffi_types.h"

namespace tovi::bindings {

// The invariant texts of a buffer descriptor.
inline constexpr std::string_view kNullBufferCapacityText = "FfiBuffer has a null data pointer but a non-zero capacity";
inline constexpr std::string_view kNullBufferLengthText = "FfiBuffer has a null data pointer but a non-zero length";
inline constexpr std::string_view kBufferLengthText = "FfiBuffer length exceeds its capacity";
inline constexpr std::string_view kCapacityOverflowText = "capacity overflow";

// Checks the descriptor in the interface's order: with data, len <= capacity; without data,
// capacity 0, then len 0.
Status check_buffer(const FfiBuffer& buffer);

// size zero-filled bytes, capacity = len = size. size 0 gives a buffer that owns nothing.
Result<FfiBuffer> buffer_alloc(uint64_t size);

// A copy of the borrowed bytes, capacity = len.
Result<FfiBuffer> buffer_from_bytes(FfiBorrowedBytes bytes);

// Releases the buffer's memory; a descriptor that breaks the invariants is left alone.
Status buffer_free(FfiBuffer buffer);

// The same bytes with room for at least `additional` more. A broken descriptor is left alone; any
// later failure releases the buffer. Either way the caller must not use the argument again.
Result<FfiBuffer> buffer_reserve(FfiBuffer buffer, uint64_t additional);

// Owns one buffer (or none) and releases it when it goes.
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  ~OwnedBuffer();
  OwnedBuffer(OwnedBuffer&& other) noexcept;
  OwnedBuffer& operator=(OwnedBuffer&& other) noexcept;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;

  // Takes over a buffer handed in by the host after checking its invariants. A broken descriptor
  // is refused with its invariant text and not touched.
  static Result<OwnedBuffer> take(FfiBuffer raw);

  // A new buffer holding a copy of the bytes, capacity = len.
  static Result<OwnedBuffer> copy_of(std::string_view bytes);

  std::string_view bytes() const;
  uint64_t size() const { return raw_.len; }

  // Gives the buffer to the caller (the host); this object is empty afterwards.
  FfiBuffer release();

 private:
  explicit OwnedBuffer(FfiBuffer raw) : raw_(raw) {}
  FfiBuffer raw_ = kEmptyFfiBuffer;
};

}  // namespace tovi::bindings
