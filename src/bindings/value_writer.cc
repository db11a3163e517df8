/*
 * Appends values big-endian to a growing string. A length that does not fit a signed 32-bit count
 * records an error and stops all further writing, so `finish` fails instead of producing a buffer
 * with a wrong length.
 */
#include "bindings/value_writer.h"

#include <bit>
#include <limits>

namespace tovi::bindings {

void ValueWriter::put(uint64_t v, size_t n) {
  if (failed()) return;
  for (size_t i = n; i > 0; --i) bytes_.push_back(static_cast<char>((v >> (8 * (i - 1))) & 0xFF));
}

void ValueWriter::f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
void ValueWriter::f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

void ValueWriter::count(size_t n, std::string_view what) {
  if (failed()) return;
  // The limit is 2147483647, which is written as 7F FF FF FF; a length of 2147483648 records the
  // error.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    error_ = std::string(what) + " too long for the encoding (" + std::to_string(n) + ")";
    return;
  }
  i32(static_cast<int32_t>(n));
}

void ValueWriter::string(std::string_view text) {
  count(text.size(), "string");
  if (failed()) return;
  bytes_.append(text);
}

Result<OwnedBuffer> ValueWriter::finish() const {
  if (failed()) return fail(*error_);
  return OwnedBuffer::copy_of(bytes_);
}

}  // namespace tovi::bindings
