// The five callback-table registration exports.
#include "bindings/callback_tables.h"

using namespace tovi::bindings;

// Stores the pointer in this table type's slot; proxies read the slot at every call and release,
// including for handles received earlier.
TOVI_EXPORT void tovi_py_fn_init_callback_vtable_tovillmhandler(const ToviLlmHandlerVTable* vtable) {
  register_callback_table(vtable);
}

TOVI_EXPORT void tovi_py_fn_init_callback_vtable_tovitoolhandler(const ToviToolHandlerVTable* vtable) {
  register_callback_table(vtable);
}

TOVI_EXPORT void tovi_py_fn_init_callback_vtable_tovimemoryhandler(const ToviMemoryHandlerVTable* vtable) {
  register_callback_table(vtable);
}

TOVI_EXPORT void tovi_py_fn_init_callback_vtable_tovistephandler(const ToviStepHandlerVTable* vtable) {
  register_callback_table(vtable);
}

// Passing null clears the slot, so later calls fail as unregistered and later releases are
// skipped.
TOVI_EXPORT void tovi_py_fn_init_callback_vtable_toviagentloophandler(const ToviAgentLoopHandlerVTable* vtable) {
  register_callback_table(vtable);
}
