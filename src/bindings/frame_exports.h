// Declarations of the exports of the interface frame: buffers, pending calls, interface checks and
// the logging initialiser. The object exports are declared beside their objects.
#pragma once

#include <cstdint>

#include "bindings/ffi_types.h"

// Declares the four pending-call exports for one result type, with the family suffix in each name;
// complete returns that type and reports failures through status.
#define TOVI_FUTURE_FAMILY_DECL(family, ffi_type)                                                                 \
  TOVI_EXPORT void ffi_tovi_py_future_poll_##family(uint64_t handle, FfiFutureContinuation continuation,          \
                                                    uint64_t data);                                               \
  TOVI_EXPORT ffi_type ffi_tovi_py_future_complete_##family(uint64_t handle, FfiCallStatus* status);              \
  TOVI_EXPORT void ffi_tovi_py_future_cancel_##family(uint64_t handle);                                           \
  TOVI_EXPORT void ffi_tovi_py_future_free_##family(uint64_t handle);

// A buffer the host stores as a callback result or error must come from these exports, because the
// library takes it over.
TOVI_EXPORT FfiBuffer ffi_tovi_py_buffer_alloc(uint64_t size, FfiCallStatus* status);
TOVI_EXPORT FfiBuffer ffi_tovi_py_buffer_from_bytes(FfiBorrowedBytes bytes, FfiCallStatus* status);
TOVI_EXPORT void ffi_tovi_py_buffer_free(FfiBuffer buffer, FfiCallStatus* status);
TOVI_EXPORT FfiBuffer ffi_tovi_py_buffer_reserve(FfiBuffer buffer, uint64_t additional, FfiCallStatus* status);

// The void family's complete returns nothing, so its status alone tells whether the call
// succeeded.
TOVI_FUTURE_FAMILY_DECL(u8, uint8_t)
TOVI_FUTURE_FAMILY_DECL(i8, int8_t)
TOVI_FUTURE_FAMILY_DECL(u16, uint16_t)
TOVI_FUTURE_FAMILY_DECL(i16, int16_t)
TOVI_FUTURE_FAMILY_DECL(u32, uint32_t)
TOVI_FUTURE_FAMILY_DECL(i32, int32_t)
TOVI_FUTURE_FAMILY_DECL(u64, uint64_t)
TOVI_FUTURE_FAMILY_DECL(i64, int64_t)
TOVI_FUTURE_FAMILY_DECL(f32, float)
TOVI_FUTURE_FAMILY_DECL(f64, double)
TOVI_FUTURE_FAMILY_DECL(buffer, FfiBuffer)
TOVI_FUTURE_FAMILY_DECL(void, void)
#undef TOVI_FUTURE_FAMILY_DECL

TOVI_EXPORT uint32_t ffi_tovi_py_contract_version();
extern "C" {
// Exported byte arrays rather than functions; the host reads them as data of the declared lengths.
__attribute__((visibility("default"))) extern const uint8_t META_NAMESPACE_TOVI[14];
__attribute__((visibility("default"))) extern const uint8_t META_INTERFACE_FILE_TOVI[19];
}

// Takes the level as a buffer and reports failures through status, which the caller presets to
// code 0.
TOVI_EXPORT void tovi_py_fn_func_init_logger(FfiBuffer level, FfiCallStatus* status);
