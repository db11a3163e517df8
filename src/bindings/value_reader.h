// Reading values of the interface's byte layout (big-endian, unpadded) out of a buffer.
//
// A `ValueReader` keeps a cursor and the first error it met; once it has failed every further read
// returns a zero value and changes nothing, so record readers read field after field and check
// once. Lengths and counts are never trusted beyond the bytes that remain: a sequence grows only as
// its items arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "bindings/buffer.h"
#include "bindings/call_status.h"

namespace tovi::bindings {

class ValueReader {
 public:
  explicit ValueReader(std::string_view bytes) : bytes_(bytes) {}

  uint8_t u8();
  int8_t i8();
  uint16_t u16();
  int16_t i16();
  uint32_t u32();
  int32_t i32();
  uint64_t u64();
  int64_t i64();
  float f32();
  double f64();

  // A nested string: signed 32-bit length, then that many bytes of valid UTF-8.
  std::string string();

  // A signed 32-bit length or count; negative is refused.
  uint32_t count();

  // The tag of an optional value: false absent, true present; any other byte is refused.
  bool option_tag();

  // An enumeration number, counting from 1; outside 1..`variants` is refused with
  // "Invalid {type_name} enum value: {n}".
  int32_t enum_number(int32_t variants, std::string_view type_name);

  // An object handle: 8 bytes.
  uint64_t handle() { return u64(); }

  // An optional value whose item is read by `item(reader)`.
  template <typename Item>
  auto optional(Item&& item) -> std::optional<std::invoke_result_t<Item&, ValueReader&>> {
    if (!option_tag()) return std::nullopt;
    auto value = item(*this);
    if (failed()) return std::nullopt;
    return value;
  }

  // A sequence whose items are read by `item(reader)`. Items already read are dropped on failure.
  template <typename Item>
  auto sequence(Item&& item) -> std::vector<std::invoke_result_t<Item&, ValueReader&>> {
    std::vector<std::invoke_result_t<Item&, ValueReader&>> items;
    uint32_t n = count();
    for (uint32_t i = 0; i < n && !failed(); ++i) {
      auto value = item(*this);
      if (failed()) break;
      items.push_back(std::move(value));
    }
    if (failed()) items.clear();
    return items;
  }

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  // The reader's outcome after a top-level value: its error, else the leftover-bytes error when
  // bytes remain.
  Status finish() const;

  // Records a failure (the first one wins).
  void set_error(std::string message);

 private:
  // The next n bytes, or null (with the short-input error) when fewer remain.
  const unsigned char* take(size_t n);
  template <typename U>
  U big_endian(size_t n);

  std::string_view bytes_;
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

// Reads one top-level value that must fill `bytes` exactly.
template <typename Read>
auto read_top_level(std::string_view bytes, Read&& read) -> Result<std::invoke_result_t<Read&, ValueReader&>> {
  ValueReader reader(bytes);
  auto value = read(reader);
  if (Status finished = reader.finish(); !finished) return std::move(finished).take_error();
  return value;
}

// Lifts an export's argument buffer: takes it over (a broken descriptor fails with its invariant
// text and is left alone), reads one top-level value and releases the buffer. A reading error
// fails with "Failed to convert arg '{name}':\n{reason}".
// The second form reads a buffer already taken over (or refused).
template <typename Read>
auto lift_arg(std::string_view name, Result<OwnedBuffer> buffer, Read&& read)
    -> Result<std::invoke_result_t<Read&, ValueReader&>> {
  if (!buffer) return std::move(buffer).take_error();
  auto value = read_top_level(buffer->bytes(), read);
  if (!value) return fail(arg_error_text(name, value.error()));
  return value;
}
template <typename Read>
auto lift_arg(std::string_view name, FfiBuffer raw, Read&& read)
    -> Result<std::invoke_result_t<Read&, ValueReader&>> {
  return lift_arg(name, OwnedBuffer::take(raw), std::forward<Read>(read));
}

// Takes over a top-level string argument: its bytes, as they are.
Result<std::string> take_text(FfiBuffer raw);

// Takes over a text handed in by the host for keeping: its bytes with every invalid UTF-8
// sequence replaced by U+FFFD, so whatever the library stores or writes from it later reads back.
Result<std::string> take_host_text(FfiBuffer raw);
// The same for a buffer already taken over (or refused): take every buffer of a call first, so that
// a fault while one text is decoded still releases the others.
Result<std::string> host_text(Result<OwnedBuffer> buffer);

// Readers of common shapes, for use with the templates above.
inline std::string read_string(ValueReader& reader) { return reader.string(); }
inline std::optional<std::string> read_optional_string(ValueReader& reader) { return reader.optional(read_string); }
inline std::vector<std::string> read_strings(ValueReader& reader) { return reader.sequence(read_string); }

}  // namespace tovi::bindings
