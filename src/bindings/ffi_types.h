// The C records of the exported interface: byte buffers, borrowed bytes, the call-status
// out-record, handles and the pending-call continuation. Layouts are fixed by the interface and
// checked below; the Python layer (python/tovi/_ffi.py, written by hand) mirrors them field for
// field and checks the same sizes when it loads.
#pragma once

#include <cstddef>
#include <cstdint>

// Marks a symbol of the exported interface. Everything else in the library is hidden; the linker's
// version script names the same symbols.
#define TOVI_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {

// A library-owned byte buffer. len <= capacity; null data requires capacity 0 and len 0; a buffer
// of capacity 0 owns no memory whatever its data pointer holds.
struct FfiBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
};

// Bytes the caller lends for one call; only read, never kept.
struct FfiBorrowedBytes {
  int32_t len;
  const uint8_t* data;
};

// The out-record of every export that reports failures. The caller presets code 0 and an empty
// error_buf; the library writes it only on failure.
struct FfiCallStatus {
  int8_t code;
  FfiBuffer error_buf;
};

// Called by a pending call with the data given to poll and a poll code (0 ready, 1 wake).
typedef void (*FfiFutureContinuation)(uint64_t data, int8_t code);

}  // extern "C"

namespace tovi::bindings {

// FfiCallStatus codes. kError is part of the interface but never written by this library.
inline constexpr int8_t kCallSuccess = 0;
inline constexpr int8_t kCallError = 1;
inline constexpr int8_t kCallUnexpectedError = 2;
inline constexpr int8_t kCallCancelled = 3;

// FfiFutureContinuation codes.
inline constexpr int8_t kFutureReady = 0;
inline constexpr int8_t kFutureWake = 1;

using FfiObjectHandle = uint64_t;
using FfiCallbackHandle = uint64_t;
using FfiFutureHandle = uint64_t;

// The all-zero buffer: what a failed export returns in place of a buffer.
inline constexpr FfiBuffer kEmptyFfiBuffer{0, 0, nullptr};

}  // namespace tovi::bindings

static_assert(sizeof(FfiBuffer) == 24 && offsetof(FfiBuffer, len) == 8 && offsetof(FfiBuffer, data) == 16);
static_assert(sizeof(FfiBorrowedBytes) == 16 && offsetof(FfiBorrowedBytes, data) == 8);
static_assert(sizeof(FfiCallStatus) == 32 && offsetof(FfiCallStatus, error_buf) == 8);
static_assert(sizeof(void*) == 8, "the interface is defined for 64-bit processes");
