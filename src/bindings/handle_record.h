// The record behind a handle that the host holds: exported objects and pending calls.
//
// A handle is the record's address; every handle value held anywhere stands for exactly one
// reference. The count is a signed 64-bit atomic starting at one; passing its maximum stops the
// process. Whoever releases the last reference destroys the record, on its own thread. Handles
// are trusted as the interface says: only debug builds check that a handle names a live record of
// the expected kind (a mark per kind, cleared when the record is destroyed).
#pragma once

#include <cstdint>

#include "bindings/ref_count.h"

namespace tovi::bindings {

class HandleRecord {
 public:
  HandleRecord(const HandleRecord&) = delete;
  HandleRecord& operator=(const HandleRecord&) = delete;

  // One more reference; stops the process when the count would pass its maximum.
  void retain();
  // One reference less; destroys the record when it was the last.
  void release();

  int64_t reference_count() const { return refs_.load(); }
  uint64_t handle() { return reinterpret_cast<uint64_t>(this); }
  // Tells the concrete types behind one kind of record apart.
  const void* type_tag() const { return type_tag_; }

 protected:
  HandleRecord(uint64_t kind_mark, const void* type_tag) : kind_mark_(kind_mark), type_tag_(type_tag) {}
  virtual ~HandleRecord();

  // The record a handle names; debug builds check that it is a live record of the kind.
  static HandleRecord* from_handle(uint64_t handle, uint64_t kind_mark);

 private:
  RefCount refs_;
  uint64_t kind_mark_;
  const void* type_tag_;
};

}  // namespace tovi::bindings
