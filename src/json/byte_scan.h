// Word-at-a-time byte scanning for the JSON reader's fast path and the writers: eight bytes are
// tested at once for the bytes that end a plain run of string text or of indentation. Internal to
// the JSON module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovi::json::detail {

inline constexpr uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// High bit set in each byte of `w` that is zero. The lowest flagged byte is always a true zero
// (later flags may be false after a true one), which is all the scanners below rely on.
constexpr uint64_t zero_bytes(uint64_t w) { return (w - kEachByte) & ~w & kHighBits; }
// The same for bytes below 0x20 (the lowest flagged byte is exact).
constexpr uint64_t control_bytes(uint64_t w) { return (w - kEachByte * 0x20) & ~w & kHighBits; }
// The same for the quotation mark, the reverse solidus and controls: the bytes a writer escapes.
constexpr uint64_t escape_bytes(uint64_t w) {
  return zero_bytes(w ^ (kEachByte * '"')) | zero_bytes(w ^ (kEachByte * '\\')) | control_bytes(w);
}

// Index (0..7) of the lowest flagged byte of a non-zero mask (little-endian byte order).
inline size_t first_flagged(uint64_t mask) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word scanning assumes little-endian bytes");
  return static_cast<size_t>(__builtin_ctzll(mask)) / 8;
}

// Index (0..7) of the lowest non-zero byte of a non-zero word.
inline size_t first_flagged_any(uint64_t word) { return static_cast<size_t>(__builtin_ctzll(word)) / 8; }

// The value of a hexadecimal digit, or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte in [p, end) that needs an escape in a JSON string, or end.
inline const char* find_escape(const char* p, const char* end) {
  while (end - p >= 8) {
    const uint64_t m = escape_bytes(load_word(p));
    if (m != 0) return p + first_flagged(m);
    p += 8;
  }
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return p;
    ++p;
  }
  return end;
}

// The first byte in [p, end) that ends a plain ASCII run inside a JSON string being read: a byte
// that needs an escape, or any byte from 0x80 (the start of a UTF-8 sequence to check). Or end.
inline const char* find_string_stop(const char* p, const char* end) {
  while (end - p >= 8) {
    const uint64_t w = load_word(p);
    const uint64_t m = escape_bytes(w) | (w & kHighBits);
    if (m != 0) return p + first_flagged(m);
    p += 8;
  }
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return p;
    ++p;
  }
  return end;
}

}  // namespace tovi::json::detail
