// Exported objects: shared, reference-counted objects that the host names by handle.
//
// A handle is the address of the object; every handle value held anywhere stands for exactly one
// reference. `ObjectRef<T>` owns one reference on the library side. The count is a signed 64-bit
// atomic; passing its maximum stops the process. Whoever releases the last reference destroys the
// object, on its own thread. Handles are trusted as the interface says: only debug builds check
// that a handle names a live object of the expected type.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <utility>

#include "bindings/call_status.h"
#include "bindings/ffi_types.h"
#include "bindings/ref_count.h"

namespace tovi::bindings {

class ExportedObject {
 public:
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

  // One more reference; stops the process when the count would pass its maximum.
  void retain();
  // One reference less; destroys the object when it was the last.
  void release();

  int64_t reference_count() const { return refs_.load(); }

  FfiObjectHandle handle() { return reinterpret_cast<FfiObjectHandle>(this); }
  static ExportedObject* from_handle(FfiObjectHandle handle);

 protected:
  explicit ExportedObject(const void* type_tag) : type_tag_(type_tag) {}
  virtual ~ExportedObject();

 private:
  template <typename T>
  friend class ObjectRef;

  static constexpr uint64_t kLiveMagic = 0x746f76692d6f626aULL;  // "tovi-obj"

  RefCount refs_;
  const void* type_tag_;
  uint64_t magic_ = kLiveMagic;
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
    assert(object->type_tag_ == T::type_tag() && "handle of another object type");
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
