// The 48 pending-call exports: poll, complete, cancel and free for each of the twelve result
// families. poll, cancel and free behave alike for all families; complete hands over the family's
// value type.
#include "bindings/pending_call.h"
#include "bindings/frame_exports.h"

using namespace tovi::bindings;

// Each expansion defines four exported functions whose names end in the family suffix. Poll,
// cancel and free pass the handle unchanged to the shared pending-call helpers. Only complete is
// typed: it instantiates complete_pending_call with the family's result type and returns the
// family's boundary type. The pasted names are the symbols a host binds to, so renaming a family
// changes the exported names.
#define TOVI_PENDING_CALL_FAMILY(family, result_type, ffi_type)                                             \
  TOVI_EXPORT void ffi_tovi_py_future_poll_##family(FfiFutureHandle handle, FfiFutureContinuation continuation, \
                                                    uint64_t data) {                                        \
    poll_pending_call(handle, continuation, data);                                                          \
  }                                                                                                         \
  TOVI_EXPORT ffi_type ffi_tovi_py_future_complete_##family(FfiFutureHandle handle, FfiCallStatus* status) {   \
    return complete_pending_call<result_type>(handle, status);                                              \
  }                                                                                                         \
  TOVI_EXPORT void ffi_tovi_py_future_cancel_##family(FfiFutureHandle handle) { cancel_pending_call(handle); } \
  TOVI_EXPORT void ffi_tovi_py_future_free_##family(FfiFutureHandle handle) { free_pending_call(handle); }

// Ten numeric families use one type both inside and at the boundary. buffer completes as
// OwnedBuffer but returns FfiBuffer. void returns the void call directly, which C++ allows in a
// function returning void.
TOVI_PENDING_CALL_FAMILY(u8, uint8_t, uint8_t)
TOVI_PENDING_CALL_FAMILY(i8, int8_t, int8_t)
TOVI_PENDING_CALL_FAMILY(u16, uint16_t, uint16_t)
TOVI_PENDING_CALL_FAMILY(i16, int16_t, int16_t)
TOVI_PENDING_CALL_FAMILY(u32, uint32_t, uint32_t)
TOVI_PENDING_CALL_FAMILY(i32, int32_t, int32_t)
TOVI_PENDING_CALL_FAMILY(u64, uint64_t, uint64_t)
TOVI_PENDING_CALL_FAMILY(i64, int64_t, int64_t)
TOVI_PENDING_CALL_FAMILY(f32, float, float)
TOVI_PENDING_CALL_FAMILY(f64, double, double)
TOVI_PENDING_CALL_FAMILY(buffer, OwnedBuffer, FfiBuffer)
TOVI_PENDING_CALL_FAMILY(void, void, void)
