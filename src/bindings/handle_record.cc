/*
 * Implements reference counting and handle lookup for handle records, with debug-only checks
 * against a kind mark.
 */
#include "bindings/handle_record.h"

#include <cassert>

namespace tovi::bindings {

// Clearing the mark lets debug checks catch a handle that is used after its record has gone.
HandleRecord::~HandleRecord() { kind_mark_ = 0; }

void HandleRecord::retain() {
  assert(kind_mark_ != 0 && "handle of a destroyed record");
  refs_.retain();
}

void HandleRecord::release() {
  assert(kind_mark_ != 0 && "handle of a destroyed record");
  if (refs_.release()) delete this;
}

HandleRecord* HandleRecord::from_handle(uint64_t handle, uint64_t kind_mark) {
  auto* record = reinterpret_cast<HandleRecord*>(handle);
  assert(record != nullptr && record->kind_mark_ == kind_mark && "handle does not name a live record of its kind");
  (void)kind_mark;
  return record;
}

}  // namespace tovi::bindings
