/*
 * Manages byte buffers that cross the foreign interface as capacity, length and data pointer: it
 * checks descriptors, allocates, copies, grows and frees them with malloc-family calls, and owns
 * one in OwnedBuffer. Every empty buffer made here points at g_no_bytes with capacity zero, and
 * release_memory frees only non-zero capacities. buffer_reserve frees the old memory on any
 * failure after its check.
 */
#include "bindings/buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace tovi::bindings {
namespace {

// INT64_MAX, so every capacity and length also fits a signed 64-bit integer.
constexpr uint64_t kMaxCapacity = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The data pointer of an empty buffer the library hands out: never read, never freed.
alignas(8) uint8_t g_no_bytes[1];

uint8_t* no_bytes() { return g_no_bytes; }

Error allocation_failure(uint64_t size) {
  return fail("memory allocation of " + std::to_string(size) + " bytes failed");
}

// Releases memory the descriptor owns; the descriptor has passed check_buffer.
void release_memory(const FfiBuffer& buffer) {
  // Capacity zero marks the shared empty pointer, which must never reach free.
  if (buffer.data != nullptr && buffer.capacity != 0) std::free(buffer.data);
}

}  // namespace

Status check_buffer(const FfiBuffer& buffer) {
  // A non-null pointer needs only len <= capacity; a null one needs both to be zero.
  if (buffer.data != nullptr) {
    if (buffer.len > buffer.capacity) return fail(std::string(kBufferLengthText));
    return ok_status();
  }
  if (buffer.capacity != 0) return fail(std::string(kNullBufferCapacityText));
  if (buffer.len != 0) return fail(std::string(kNullBufferLengthText));
  return ok_status();
}

Result<FfiBuffer> buffer_alloc(uint64_t size) {
  if (size > kMaxCapacity) return fail(std::string(kCapacityOverflowText));
  if (size == 0) return FfiBuffer{0, 0, no_bytes()};
  void* data = std::calloc(size, 1);
  if (data == nullptr) return allocation_failure(size);
  return FfiBuffer{size, size, static_cast<uint8_t*>(data)};
}

Result<FfiBuffer> buffer_from_bytes(FfiBorrowedBytes bytes) {
  if (bytes.data == nullptr) {
    if (bytes.len != 0) return fail("FfiBorrowedBytes has a null data pointer but a non-zero length");
    return FfiBuffer{0, 0, no_bytes()};
  }
  // len is signed, so a negative value is refused before it is converted to uint64_t.
  if (bytes.len < 0) {
    return fail("bytes length negative or overflowed: out of range integral type conversion attempted");
  }
  if (bytes.len == 0) return FfiBuffer{0, 0, no_bytes()};
  auto size = static_cast<uint64_t>(bytes.len);
  void* data = std::malloc(size);
  if (data == nullptr) return allocation_failure(size);
  std::memcpy(data, bytes.data, size);
  return FfiBuffer{size, size, static_cast<uint8_t*>(data)};
}

Status buffer_free(FfiBuffer buffer) {
  if (Status checked = check_buffer(buffer); !checked) return checked;
  release_memory(buffer);
  return ok_status();
}

Result<FfiBuffer> buffer_reserve(FfiBuffer buffer, uint64_t additional) {
  if (Status checked = check_buffer(buffer); !checked) return std::move(checked).take_error();
  // check_buffer guarantees capacity >= len, so this subtraction cannot wrap.
  if (buffer.capacity - buffer.len >= additional) return buffer;
  uint64_t required = 0;
  if (__builtin_add_overflow(buffer.len, additional, &required)) {
    release_memory(buffer);
    return fail(std::string(kCapacityOverflowText));
  }
  // Doubles the capacity, raising it to required and to at least 8, in 128 bits so that doubling
  // cannot wrap. For example, capacity 10, len 10 and additional 3 give required 13 and wanted 20.
  unsigned __int128 wanted = static_cast<unsigned __int128>(buffer.capacity) * 2;
  if (wanted < required) wanted = required;
  if (wanted < 8) wanted = 8;
  if (wanted > kMaxCapacity) {
    release_memory(buffer);
    return fail(std::string(kCapacityOverflowText));
  }
  auto capacity = static_cast<uint64_t>(wanted);
  // Capacity zero means the shared empty or null pointer, which realloc must not be given.
  void* data = buffer.capacity == 0 ? std::malloc(capacity) : std::realloc(buffer.data, capacity);
  if (data == nullptr) {
    // realloc leaves the old block in place on failure, so it is freed here.
    release_memory(buffer);
    return allocation_failure(capacity);
  }
  return FfiBuffer{capacity, buffer.len, static_cast<uint8_t*>(data)};
}

OwnedBuffer::~OwnedBuffer() { release_memory(raw_); }

// The moved-from object keeps the empty descriptor, so its destructor frees nothing.
OwnedBuffer::OwnedBuffer(OwnedBuffer&& other) noexcept : raw_(std::exchange(other.raw_, kEmptyFfiBuffer)) {}

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& other) noexcept {
  if (this != &other) {
    release_memory(raw_);
    raw_ = std::exchange(other.raw_, kEmptyFfiBuffer);
  }
  return *this;
}

Result<OwnedBuffer> OwnedBuffer::take(FfiBuffer raw) {
  if (Status checked = check_buffer(raw); !checked) return std::move(checked).take_error();
  return OwnedBuffer(raw);
}

Result<OwnedBuffer> OwnedBuffer::copy_of(std::string_view bytes) {
  if (bytes.empty()) return OwnedBuffer(FfiBuffer{0, 0, no_bytes()});
  void* data = std::malloc(bytes.size());
  if (data == nullptr) return allocation_failure(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return OwnedBuffer(FfiBuffer{bytes.size(), bytes.size(), static_cast<uint8_t*>(data)});
}

std::string_view OwnedBuffer::bytes() const {
  if (raw_.len == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(raw_.data), raw_.len);
}

FfiBuffer OwnedBuffer::release() { return std::exchange(raw_, kEmptyFfiBuffer); }

}  // namespace tovi::bindings
