// The buffer exports and the fault rule of the guarded exports.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "bindings/buffer.h"
#include "bindings/call_status.h"
#include "bindings/frame_exports.h"

namespace tovi::bindings {
namespace {

// A status as the caller hands it to an export: success code and an empty error buffer, so any
// change to it comes from the call.
FfiCallStatus fresh_status() { return FfiCallStatus{kCallSuccess, kEmptyFfiBuffer}; }

// The status text (consumed) or "" when the status is untouched.
std::string status_text(FfiCallStatus& status) {
  // A successful status must also have left the error buffer unset; the code alone is not enough.
  if (status.code == kCallSuccess) {
    EXPECT_EQ(status.error_buf.data, nullptr);
    return "";
  }
  EXPECT_EQ(status.code, kCallUnexpectedError);
  // The error text is expected to come back with its capacity equal to its length, and is released
  // through the buffer export so the test leaks nothing.
  EXPECT_EQ(status.error_buf.capacity, status.error_buf.len);
  std::string text(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len);
  FfiCallStatus ignored = fresh_status();
  ffi_tovi_py_buffer_free(status.error_buf, &ignored);
  return text;
}

void free_ok(FfiBuffer buffer) {
  FfiCallStatus status = fresh_status();
  ffi_tovi_py_buffer_free(buffer, &status);
  EXPECT_EQ(status.code, kCallSuccess);
}

TEST(BufferExports, AllocGivesZeroedBytesOrCapacityOverflow) {
  struct Case {
    uint64_t size;
    const char* fault;
  } cases[] = {
      {0, ""}, {16, ""}, {uint64_t{1} << 63, "capacity overflow"}, {std::numeric_limits<uint64_t>::max(), "capacity overflow"},
  };
  for (const auto& c : cases) {
    FfiCallStatus status = fresh_status();
    FfiBuffer buffer = ffi_tovi_py_buffer_alloc(c.size, &status);
    EXPECT_EQ(status_text(status), c.fault) << c.size;
    // On a fault the returned descriptor is expected to own nothing, so it is skipped rather than
    // freed.
    if (*c.fault != '\0') {
      EXPECT_EQ(buffer.data, nullptr);
      EXPECT_EQ(buffer.capacity, 0u);
      continue;
    }
    EXPECT_EQ(buffer.capacity, c.size);
    EXPECT_EQ(buffer.len, c.size);
    // Every byte of a successful allocation must read zero, including the 16-byte case.
    for (uint64_t i = 0; i < c.size; ++i) EXPECT_EQ(buffer.data[i], 0);
    free_ok(buffer);
  }
}

TEST(BufferExports, FromBytesCopiesOrReportsTheFault) {
  const uint8_t bytes[] = {1, 2, 3};
  struct Case {
    FfiBorrowedBytes in;
    uint64_t len;
    const char* fault;
  } cases[] = {
      {{0, nullptr}, 0, ""},
      {{3, bytes}, 3, ""},
      {{0, bytes}, 0, ""},
      {{5, nullptr}, 0, "FfiBorrowedBytes has a null data pointer but a non-zero length"},
      {{-1, nullptr}, 0, "FfiBorrowedBytes has a null data pointer but a non-zero length"},
      {{-1, bytes}, 0, "bytes length negative or overflowed: out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    FfiCallStatus status = fresh_status();
    FfiBuffer buffer = ffi_tovi_py_buffer_from_bytes(c.in, &status);
    EXPECT_EQ(status_text(status), c.fault);
    EXPECT_EQ(buffer.len, c.len);
    EXPECT_EQ(buffer.capacity, c.len);
    if (c.len > 0) {
      EXPECT_EQ(std::memcmp(buffer.data, bytes, c.len), 0);
    }
    if (*c.fault == '\0') free_ok(buffer);
  }
}

// The descriptor fields run capacity, length, data; the cases show the null-pointer checks come
// before the length-versus-capacity check, as {4, 7, null} reports the null pointer, not the
// overlong length.
TEST(BufferExports, FreeChecksTheDescriptorInOrder) {
  uint8_t local[4];
  struct Case {
    FfiBuffer buffer;
    const char* fault;
  } cases[] = {
      {{0, 0, nullptr}, ""},
      {{4, 10, local}, "FfiBuffer length exceeds its capacity"},
      {{4, 0, nullptr}, "FfiBuffer has a null data pointer but a non-zero capacity"},
      {{4, 7, nullptr}, "FfiBuffer has a null data pointer but a non-zero capacity"},
      {{0, 7, nullptr}, "FfiBuffer has a null data pointer but a non-zero length"},
      {{0, 0, local}, ""},  // capacity 0 owns nothing: nothing is released
  };
  for (const auto& c : cases) {
    FfiCallStatus status = fresh_status();
    ffi_tovi_py_buffer_free(c.buffer, &status);
    EXPECT_EQ(status_text(status), c.fault);
  }
}

// The caller must pass len no larger than capacity; the bytes 1, 2, 3, ... let a grown buffer's
// copy be checked afterwards.
FfiBuffer filled(uint64_t capacity, uint64_t len) {
  FfiCallStatus status = fresh_status();
  FfiBuffer buffer = ffi_tovi_py_buffer_alloc(capacity, &status);
  buffer.len = len;
  for (uint64_t i = 0; i < len; ++i) buffer.data[i] = static_cast<uint8_t>(i + 1);
  return buffer;
}

TEST(BufferExports, ReserveGrowsOnlyWhenNeeded) {
  struct Case {
    uint64_t capacity, len, additional;
    uint64_t want_capacity;
    bool same_memory;
  } cases[] = {
      {32, 10, 22, 32, true}, {32, 10, 23, 64, false}, {0, 0, 3, 8, false}, {0, 0, 0, 0, true},
      {8, 8, 100, 108, false}, {4, 2, 3, 8, false},
  };
  for (const auto& c : cases) {
    FfiBuffer in = c.capacity == 0 ? kEmptyFfiBuffer : filled(c.capacity, c.len);
    FfiCallStatus status = fresh_status();
    FfiBuffer out = ffi_tovi_py_buffer_reserve(in, c.additional, &status);
    EXPECT_EQ(status_text(status), "");
    EXPECT_EQ(out.capacity, c.want_capacity) << c.capacity << "+" << c.additional;
    EXPECT_EQ(out.len, c.len);
    // Only an unchanged capacity promises the same memory; a grown buffer may or may not move.
    if (c.same_memory) {
      EXPECT_EQ(out.data, in.data);
    }
    for (uint64_t i = 0; i < c.len; ++i) EXPECT_EQ(out.data[i], i + 1);
    free_ok(out);
  }
}

TEST(BufferExports, ReserveFaultsReleaseTheArgumentOrLeaveABrokenOneAlone) {
  uint8_t local[2];
  struct Case {
    FfiBuffer (*make)(uint8_t*);
    uint64_t additional;
    const char* fault;
  } cases[] = {
      {[](uint8_t*) { return filled(16, 10); }, std::numeric_limits<uint64_t>::max() - 5, "capacity overflow"},
      {[](uint8_t*) { return filled(16, 10); }, uint64_t{1} << 63, "capacity overflow"},
      {[](uint8_t* l) { return FfiBuffer{2, 3, l}; }, 1, "FfiBuffer length exceeds its capacity"},
      {[](uint8_t*) { return FfiBuffer{0, 1, nullptr}; }, 1, "FfiBuffer has a null data pointer but a non-zero length"},
  };
  for (const auto& c : cases) {
    FfiCallStatus status = fresh_status();
    // Each case ends with an all-zero descriptor, whether the argument was released (the overflow
    // cases) or left alone (the malformed ones, one of which points at stack memory).
    FfiBuffer out = ffi_tovi_py_buffer_reserve(c.make(local), c.additional, &status);
    EXPECT_EQ(status_text(status), c.fault);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.capacity, 0u);
    EXPECT_EQ(out.len, 0u);
  }
}

TEST(FaultRule, FailuresAndFaultsBecomeCode2WithTheirTextAndAZeroResult) {
  struct Case {
    std::function<Result<int>()> work;
    const char* text;
  } cases[] = {
      {[] { return Result<int>(fail("Failed to convert arg 'tools':\nunexpected tag byte for Option")); },
       "Failed to convert arg 'tools':\nunexpected tag byte for Option"},
      {[]() -> Result<int> { throw std::runtime_error("capacity overflow"); }, "capacity overflow"},
      {[]() -> Result<int> { throw 7; }, "Unknown panic!"},
  };
  for (const auto& c : cases) {
    FfiCallStatus status = fresh_status();
    // Whatever the failure, the result is the value-initialised int, 0.
    EXPECT_EQ(guarded<int>(&status, c.work), 0);
    EXPECT_EQ(status_text(status), c.text);
  }
  FfiCallStatus status = fresh_status();
  EXPECT_EQ(guarded<int>(&status, [] { return Result<int>(5); }), 5);
  EXPECT_EQ(status.code, kCallSuccess);
}

TEST(FaultRule, ArgumentErrorTextPutsTheReasonOnItsOwnLine) {
  EXPECT_EQ(arg_error_text("workspace_home", "unexpected tag byte for Option"),
            "Failed to convert arg 'workspace_home':\nunexpected tag byte for Option");
}

TEST(FaultRule, AForcedUnwindIsNeverSwallowed) {
  // A thread ended by pthread_exit unwinds with abi::__forced_unwind through guarded exports.
  static std::atomic<bool> reached_after{false};
  pthread_t thread;
  pthread_create(
      &thread, nullptr,
      [](void*) -> void* {
        FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
        // A catch-all in guarded that did not rethrow abi::__forced_unwind would return here and
        // set reached_after; the flag staying false shows the unwind went through.
        guarded<void>(&status, []() -> Status { pthread_exit(nullptr); });
        reached_after = true;
        return nullptr;
      },
      nullptr);
  pthread_join(thread, nullptr);
  EXPECT_FALSE(reached_after);
}

TEST(OwnedBuffer, TakesOverCopiesAndReleases) {
  Result<OwnedBuffer> copy = OwnedBuffer::copy_of("abc");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->bytes(), "abc");
  FfiBuffer raw = copy->release();
  // Releasing hands the bytes out and leaves the owner empty, so the raw buffer has exactly one
  // owner when take reclaims it.
  EXPECT_EQ(copy->size(), 0u);
  Result<OwnedBuffer> taken = OwnedBuffer::take(raw);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->bytes(), "abc");
  uint8_t local[1];
  // Capacity 0 with length 1 fails the length check, and take reports it as an error rather than
  // owning the stack byte.
  Result<OwnedBuffer> broken = OwnedBuffer::take(FfiBuffer{0, 1, local});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "FfiBuffer length exceeds its capacity");
}

}  // namespace
}  // namespace tovi::bindings
