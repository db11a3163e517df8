// Writing values in the interface's byte layout (big-endian, unpadded) into a new buffer.
//
// A nested string or a sequence longer than a signed 32-bit length can hold cannot be written;
// the writer then records an error and `finish` fails instead of producing a wrong length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bindings/buffer.h"

namespace tovi::bindings {

class ValueWriter {
 public:
  void u8(uint8_t v) { put(v, 1); }
  void i8(int8_t v) { put(static_cast<uint8_t>(v), 1); }
  void u16(uint16_t v) { put(v, 2); }
  void i16(int16_t v) { put(static_cast<uint16_t>(v), 2); }
  void u32(uint32_t v) { put(v, 4); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
  void u64(uint64_t v) { put(v, 8); }
  void i64(int64_t v) { put(static_cast<uint64_t>(v), 8); }
  void f32(float v);
  void f64(double v);
  void handle(uint64_t v) { u64(v); }

  // A nested string: signed 32-bit length, then the bytes.
  void string(std::string_view text);

  // A length or count as signed 32-bit; `what` names it in the error when it does not fit.
  void count(size_t n, std::string_view what = "sequence");

  template <typename T, typename Item>
  void optional(const std::optional<T>& value, Item&& item) {
    u8(value.has_value() ? 1 : 0);
    if (value) item(*this, *value);
  }

  template <typename T, typename Item>
  void sequence(const std::vector<T>& items, Item&& item) {
    count(items.size());
    if (failed()) return;
    for (const T& value : items) item(*this, value);
  }

  bool failed() const { return error_.has_value(); }
  const std::string& bytes() const { return bytes_; }

  // The written bytes in a new buffer, or the writer's error.
  Result<OwnedBuffer> finish() const;

 private:
  void put(uint64_t v, size_t n);

  std::string bytes_;
  std::optional<std::string> error_;
};

inline void write_string(ValueWriter& writer, const std::string& text) { writer.string(text); }

// Encodes one top-level value written by `write(writer, value)` into a new buffer.
template <typename T, typename Write>
Result<OwnedBuffer> lower(const T& value, Write&& write) {
  ValueWriter writer;
  write(writer, value);
  return writer.finish();
}

}  // namespace tovi::bindings
