// The four buffer exports; each follows the fault rule.
#include "bindings/buffer.h"
#include "bindings/call_status.h"
#include "bindings/frame_exports.h"

using namespace tovi::bindings;

// Any failure writes code 2 and its text into status and returns the zero FfiBuffer; success
// leaves status as the caller set it.
TOVI_EXPORT FfiBuffer ffi_tovi_py_buffer_alloc(uint64_t size, FfiCallStatus* status) {
  return guarded<FfiBuffer>(status, [&] { return buffer_alloc(size); });
}

TOVI_EXPORT FfiBuffer ffi_tovi_py_buffer_from_bytes(FfiBorrowedBytes bytes, FfiCallStatus* status) {
  return guarded<FfiBuffer>(status, [&] { return buffer_from_bytes(bytes); });
}

TOVI_EXPORT void ffi_tovi_py_buffer_free(FfiBuffer buffer, FfiCallStatus* status) {
  guarded<void>(status, [&] { return buffer_free(buffer); });
}

// Whether reserve fails or not, the host must not use the buffer it passed in again.
TOVI_EXPORT FfiBuffer ffi_tovi_py_buffer_reserve(FfiBuffer buffer, uint64_t additional, FfiCallStatus* status) {
  return guarded<FfiBuffer>(status, [&] { return buffer_reserve(buffer, additional); });
}
