/*
 * Decodes the interface's values from a borrowed byte view with a cursor. Each fixed-width read
 * goes through `take`, which either advances the cursor or records the first error; after that,
 * reads return zero and the cursor stays put. Lengths, option tags and enum numbers are
 * range-checked and record errors instead of throwing, and `finish` reports the recorded error or
 * any leftover bytes.
 */
#include "bindings/value_reader.h"

#include <bit>
#include <cstring>

#include "base/utf8.h"

namespace tovi::bindings {

const unsigned char* ValueReader::take(size_t n) {
  if (failed()) return nullptr;
  // Comparing what remains with n, rather than adding n to the cursor, cannot wrap for a huge n;
  // with 3 bytes left, n=4 fails with "(3 < 4)".
  if (remaining() < n) {
    set_error("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " + std::to_string(n) +
              ")");
    return nullptr;
  }
  const auto* at = reinterpret_cast<const unsigned char*>(bytes_.data()) + pos_;
  pos_ += n;
  return at;
}

template <typename U>
U ValueReader::big_endian(size_t n) {
  const unsigned char* at = take(n);
  if (at == nullptr) return 0;
  U value = 0;
  // Bytes are shifted in from the first one, so 0x01 0x02 reads as 0x0102; on a short read the
  // error is already set and 0 is returned.
  for (size_t i = 0; i < n; ++i) value = static_cast<U>((value << 8) | at[i]);
  return value;
}

uint8_t ValueReader::u8() { return big_endian<uint8_t>(1); }
int8_t ValueReader::i8() { return static_cast<int8_t>(u8()); }
uint16_t ValueReader::u16() { return big_endian<uint16_t>(2); }
int16_t ValueReader::i16() { return static_cast<int16_t>(u16()); }
uint32_t ValueReader::u32() { return big_endian<uint32_t>(4); }
int32_t ValueReader::i32() { return static_cast<int32_t>(u32()); }
uint64_t ValueReader::u64() { return big_endian<uint64_t>(8); }
int64_t ValueReader::i64() { return static_cast<int64_t>(u64()); }
float ValueReader::f32() { return std::bit_cast<float>(u32()); }
double ValueReader::f64() { return std::bit_cast<double>(u64()); }

uint32_t ValueReader::count() {
  // Read signed so that 0xFFFFFFFF (-1) is refused rather than taken as a count of over four
  // billion.
  int32_t n = i32();
  if (n < 0) {
    set_error("out of range integral type conversion attempted");
    return 0;
  }
  return static_cast<uint32_t>(n);
}

std::string ValueReader::string() {
  uint32_t n = count();
  const unsigned char* at = take(n);
  // After a failed count, n is 0 and `take` returns null only because the reader has failed.
  if (at == nullptr) return {};
  std::string_view text(reinterpret_cast<const char*>(at), n);
  if (auto bad = validate_utf8(text)) {
    set_error(utf8_error_text(*bad));
    return {};
  }
  return std::string(text);
}

bool ValueReader::option_tag() {
  uint8_t tag = u8();
  if (failed()) return false;
  if (tag > 1) {
    set_error("unexpected tag byte for Option");
    return false;
  }
  return tag == 1;
}

int32_t ValueReader::enum_number(int32_t variants, std::string_view type_name) {
  int32_t n = i32();
  if (failed()) return 0;
  // With variants=3, only 1, 2 and 3 pass; 0 and 4 are refused.
  if (n < 1 || n > variants) {
    set_error("Invalid " + std::string(type_name) + " enum value: " + std::to_string(n));
    return 0;
  }
  return n;
}

Status ValueReader::finish() const {
  if (failed()) return fail(*error_);
  if (remaining() != 0) {
    return fail("junk data left in buffer after lifting (count: " + std::to_string(remaining()) + ")");
  }
  return ok_status();
}

void ValueReader::set_error(std::string message) {
  // Later failures are often knock-on effects of the first, so only the earliest cause is kept.
  if (!error_) error_ = std::move(message);
}

Result<std::string> take_text(FfiBuffer raw) {
  Result<OwnedBuffer> buffer = OwnedBuffer::take(raw);
  if (!buffer) return std::move(buffer).take_error();
  return std::string(buffer->bytes());
}

Result<std::string> take_host_text(FfiBuffer raw) { return host_text(OwnedBuffer::take(raw)); }

Result<std::string> host_text(Result<OwnedBuffer> buffer) {
  if (!buffer) return std::move(buffer).take_error();
  // Invalid sequences become U+FFFD here, unlike `take_text`, which keeps the bytes as given.
  return utf8_lossy(buffer->bytes());
}

}  // namespace tovi::bindings
