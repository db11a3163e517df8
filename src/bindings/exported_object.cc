#include "bindings/exported_object.h"

namespace tovi::bindings {

ExportedObject::~ExportedObject() { magic_ = 0; }

void ExportedObject::retain() {
  assert(magic_ == kLiveMagic && "handle of a destroyed object");
  refs_.retain();
}

void ExportedObject::release() {
  assert(magic_ == kLiveMagic && "handle of a destroyed object");
  if (refs_.release()) delete this;
}

ExportedObject* ExportedObject::from_handle(FfiObjectHandle handle) {
  auto* object = reinterpret_cast<ExportedObject*>(handle);
  assert(object != nullptr && object->magic_ == kLiveMagic && "handle does not name a live object");
  return object;
}

FfiObjectHandle clone_object_handle(FfiObjectHandle handle) {
  ExportedObject::from_handle(handle)->retain();
  return handle;
}

}  // namespace tovi::bindings
