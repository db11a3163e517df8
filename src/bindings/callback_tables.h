// The host's callback tables: the C layout of the five tables and their process-wide slots.
//
// The host registers one table per callback interface, once per process, before it passes the
// first handle of that interface. The library keeps the pointer (the table must stay valid and
// unchanged while it is registered); a later registration replaces it, and every call and release
// made afterwards goes through the new table, also for handles received earlier. Registering null
// clears a slot: the Python layer does so for all five as its interpreter exits, so that a worker
// still running then never calls into it; later calls fail as through a table never registered
// and later releases are skipped. The slots are plain atomic pointers: empty at load and never
// destroyed, so worker threads may still read them while the process exits.
//
// Every table starts with free (slot 0) and clone (slot 1, never called by the library); the
// interface's methods follow in declaration order. A method takes the handle, its arguments, an
// out_return pointer and an out_status pointer. Text and record arguments are fresh buffers the
// host owns from the call on; a result buffer the host stores in out_return (or in the status's
// error_buf) must come from the library's buffer exports and is taken over by the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "bindings/ffi_types.h"

extern "C" {

struct ToviLlmHandlerVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*complete)(uint64_t handle, FfiBuffer model, FfiBuffer messages_json, FfiBuffer tools_json,
                   FfiBuffer* out_return, FfiCallStatus* out_status);
};

struct ToviToolHandlerVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*execute)(uint64_t handle, FfiBuffer tool_name, FfiBuffer arguments_json, FfiBuffer agent_dir,
                  FfiBuffer workspace_dir, FfiBuffer sessions_dir, FfiBuffer* out_return, FfiCallStatus* out_status);
};

struct ToviMemoryHandlerVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*record)(uint64_t handle, FfiBuffer memory_name, FfiBuffer key, FfiBuffer user_message,
                 FfiBuffer assistant_reply, void* out_return, FfiCallStatus* out_status);
  void (*recall)(uint64_t handle, FfiBuffer memory_name, FfiBuffer key, FfiBuffer query, uint32_t limit,
                 FfiBuffer* out_return, FfiCallStatus* out_status);
  void (*flush)(uint64_t handle, FfiBuffer memory_name, FfiBuffer key, void* out_return, FfiCallStatus* out_status);
  void (*consolidate)(uint64_t handle, FfiBuffer memory_name, FfiBuffer key, void* out_return,
                      FfiCallStatus* out_status);
};

struct ToviStepHandlerVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*on_step)(uint64_t handle, FfiBuffer step, void* out_return, FfiCallStatus* out_status);
};

struct ToviAgentLoopHandlerVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*run)(uint64_t handle, FfiBuffer request_json, FfiBuffer* out_return, FfiCallStatus* out_status);
};

}  // extern "C"

namespace tovi::bindings {

// The registered table of one interface, by table type.
template <typename Table>
struct CallbackTableSlot {
  // Constant-initialised and trivially destructible: nothing runs at load or at exit.
  static inline std::atomic<const Table*> slot{nullptr};
};

template <typename Table>
void register_callback_table(const Table* table) {
  CallbackTableSlot<Table>::slot.store(table, std::memory_order_release);
}

// The table registered last, or null when none was ever registered or the slot was cleared.
template <typename Table>
const Table* registered_callback_table() {
  return CallbackTableSlot<Table>::slot.load(std::memory_order_acquire);
}

// The interface's name, for texts: "ToviLlmHandler", ...
template <typename Table>
std::string_view callback_interface_name();
template <>
inline std::string_view callback_interface_name<ToviLlmHandlerVTable>() { return "ToviLlmHandler"; }
template <>
inline std::string_view callback_interface_name<ToviToolHandlerVTable>() { return "ToviToolHandler"; }
template <>
inline std::string_view callback_interface_name<ToviMemoryHandlerVTable>() { return "ToviMemoryHandler"; }
template <>
inline std::string_view callback_interface_name<ToviStepHandlerVTable>() { return "ToviStepHandler"; }
template <>
inline std::string_view callback_interface_name<ToviAgentLoopHandlerVTable>() { return "ToviAgentLoopHandler"; }

}  // namespace tovi::bindings

// The five registration exports. Each keeps the pointer it is given; no status, no check.
TOVI_EXPORT void tovi_py_fn_init_callback_vtable_tovillmhandler(const ToviLlmHandlerVTable* vtable);
TOVI_EXPORT void tovi_py_fn_init_callback_vtable_tovitoolhandler(const ToviToolHandlerVTable* vtable);
TOVI_EXPORT void tovi_py_fn_init_callback_vtable_tovimemoryhandler(const ToviMemoryHandlerVTable* vtable);
TOVI_EXPORT void tovi_py_fn_init_callback_vtable_tovistephandler(const ToviStepHandlerVTable* vtable);
TOVI_EXPORT void tovi_py_fn_init_callback_vtable_toviagentloophandler(const ToviAgentLoopHandlerVTable* vtable);
