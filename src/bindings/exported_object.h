// Exported objects: shared, reference-counted objects that the host names by handle.
//
// The handle and reference count are those of every handle record (handle_record.h).
// `ObjectRef<T>` owns one reference on the library side; debug builds check that an adopted
// handle names a live object of the expected type.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <utility>

#include "bindings/call_status.h"
#include "bindings/ffi_types.h"
#include "bindings/handle_record.h"

namespace tovi::bindings {

class ExportedObject : public HandleRecord {
 public:
  static ExportedObject* from_handle(FfiObjectHandle handle) {
    return static_cast<ExportedObject*>(HandleRecord::from_handle(handle, kKindMark));
  }

 protected:
  explicit ExportedObject(const void* type_tag) : HandleRecord(kKindMark, type_tag) {}

 private:
  static constexpr uint64_t kKindMark = 0x746f76692d6f626aULL;  // "tovi-obj"
};

// Base of a concrete exported type T: `class ToviAgent : public Exported<ToviAgent>`.
template <typename T>
class Exported : public ExportedObject {
 public:
  static const void* type_tag() {
    static const char tag = 0;
    return &tag;
  }

 protected:
  Exported() : ExportedObject(type_tag()) {}
};

// Owns one reference to an exported object of type T (or nothing).
template <typename T>
class ObjectRef {
 public:
  ObjectRef() = default;
  ~ObjectRef() { reset(); }
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;

  // A new object with one reference, owned by the result.
  template <typename... Args>
  static ObjectRef create(Args&&... args) {
    ObjectRef ref;
    ref.object_ = new T(std::forward<Args>(args)...);
    return ref;
  }

  // Takes over the reference a handle passed in by the host carries.
  static ObjectRef adopt(FfiObjectHandle handle) {
    ExportedObject* object = ExportedObject::from_handle(handle);
    assert(object->type_tag() == T::type_tag() && "handle of another object type");
    ObjectRef ref;
    ref.object_ = static_cast<T*>(object);
    return ref;
  }

  // A second reference to the same object.
  ObjectRef clone() const {
    object_->retain();
    ObjectRef ref;
    ref.object_ = object_;
    return ref;
  }

  // Hands the reference to the host as a handle.
  FfiObjectHandle into_handle() && { return std::exchange(object_, nullptr)->handle(); }

  // Releases the reference now (destroying the object when it was the last).
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// The body of a clone export: one more reference, the same handle back. Nothing is checked.
FfiObjectHandle clone_object_handle(FfiObjectHandle handle);

// The body of a free export: one reference released, under the fault rule, so a fault while the
// object is destroyed is reported as code 2.
template <typename T>
void free_object_handle(FfiObjectHandle handle, FfiCallStatus* status) {
  guarded<void>(status, [&]() -> Status {
    ObjectRef<T>::adopt(handle).reset();
    return ok_status();
  });
}

}  // namespace tovi::bindings
