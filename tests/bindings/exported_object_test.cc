// Exported objects: references, clone and free, destruction on the last release.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bindings/exported_object.h"

namespace tovi::bindings {
namespace {

// Counts its own destructions through the shared counter, so a test can tell exactly when the last
// reference dropped.
struct Thing final : Exported<Thing> {
  explicit Thing(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~Thing() override { ++destroyed_; }
  std::atomic<int>& destroyed_;
};

// A status reset to success with an empty error buffer, ready to be passed to each free.
FfiCallStatus fresh_status() { return FfiCallStatus{kCallSuccess, kEmptyFfiBuffer}; }

TEST(ExportedObject, FreedOnceDestroysIt) {
  std::atomic<int> destroyed{0};
  // `create` makes the object with one reference, and `into_handle` passes that reference to the
  // handle, which is never 0.
  FfiObjectHandle handle = ObjectRef<Thing>::create(destroyed).into_handle();
  EXPECT_NE(handle, 0u);
  FfiCallStatus status = fresh_status();
  free_object_handle<Thing>(handle, &status);
  EXPECT_EQ(status.code, kCallSuccess);
  EXPECT_EQ(destroyed, 1);
}

TEST(ExportedObject, ClonedOnceAndFreedTwiceDestroysItOnTheSecondFree) {
  std::atomic<int> destroyed{0};
  FfiObjectHandle handle = ObjectRef<Thing>::create(destroyed).into_handle();
  // Cloning returns the same handle and adds one reference, so two frees are needed.
  EXPECT_EQ(clone_object_handle(handle), handle);
  FfiCallStatus status = fresh_status();
  free_object_handle<Thing>(handle, &status);
  EXPECT_EQ(destroyed, 0);
  free_object_handle<Thing>(handle, &status);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(status.code, kCallSuccess);
}

TEST(ExportedObject, LibraryReferencesKeepItAlive) {
  std::atomic<int> destroyed{0};
  FfiObjectHandle handle = ObjectRef<Thing>::create(destroyed).into_handle();
  // `adopt` takes over the reference added by the clone, and `clone()` adds another. That makes 3:
  // the handle's, `held`'s and `second`'s.
  ObjectRef<Thing> held = ObjectRef<Thing>::adopt(clone_object_handle(handle));
  ObjectRef<Thing> second = held.clone();
  EXPECT_EQ(held->reference_count(), 3);
  FfiCallStatus status = fresh_status();
  free_object_handle<Thing>(handle, &status);
  held.reset();
  EXPECT_EQ(destroyed, 0);
  second.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(ExportedObject, ConcurrentClonesAndFreesDestroyExactlyOnce) {
  std::atomic<int> destroyed{0};
  FfiObjectHandle handle = ObjectRef<Thing>::create(destroyed).into_handle();
  constexpr int kThreads = 4, kRounds = 1000;
  // Adds 4 × 1000 = 4000 extra references up front. Each round below clones once and frees twice,
  // a net loss of one, so the rounds use up exactly those 4000 and leave only the original
  // reference.
  for (int i = 0; i < kThreads * kRounds; ++i) clone_object_handle(handle);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        FfiCallStatus status = fresh_status();
        clone_object_handle(handle);
        free_object_handle<Thing>(handle, &status);
        free_object_handle<Thing>(handle, &status);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(destroyed, 0);
  FfiCallStatus status = fresh_status();
  // The original reference from `create` is the last one, so this free destroys the object.
  free_object_handle<Thing>(handle, &status);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace tovi::bindings
