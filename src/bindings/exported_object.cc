#include "bindings/exported_object.h"

namespace tovi::bindings {

// Adds a reference without checking; the same handle stands for it.
FfiObjectHandle clone_object_handle(FfiObjectHandle handle) {
  ExportedObject::from_handle(handle)->retain();
  return handle;
}

}  // namespace tovi::bindings
