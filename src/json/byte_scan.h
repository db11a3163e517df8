// Byte scanning a word or a block at a time for the JSON readers and the writer. The word helpers
// (a word's load, masks of the bytes a string must escape, the lowest flagged byte) let the
// writer copy plain string text and the fast reader pass runs of spaces eight bytes at once.
// find_string_stop, which both readers use, looks for the end of a plain run of string text
// sixteen bytes at once with SSE2 (which every x86-64 processor has), else eight at once in a
// word, then byte by byte at the end of the text. Internal to the JSON module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Index (0..7) of the lowest flagged byte of a non-zero mask, or of the lowest non-zero byte of
// any non-zero word (little-endian byte order).
inline size_t first_flagged(uint64_t mask) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word scanning assumes little-endian bytes");
  return static_cast<size_t>(__builtin_ctzll(mask)) / 8;
}

// The value of a hexadecimal digit, or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a one-letter escape stands for (the letter after the reverse solidus), or -1 for
// 'u' and for letters that are no escape.
constexpr int simple_escape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

// UTF-16 surrogate halves as \u escapes give them, and the code point a pair stands for.
constexpr bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr uint32_t surrogate_pair(uint32_t high, uint32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

#if defined(__SSE2__)
inline __m128i load_block(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// One bit per byte of a block, set where `flags` has the byte set.
inline unsigned block_mask(__m128i flags) { return static_cast<unsigned>(_mm_movemask_epi8(flags)); }
// The bytes of a block that are a quotation mark or a reverse solidus.
inline __m128i quote_or_backslash(__m128i b) {
  return _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
}
#endif

// The first byte in [p, end) that ends a plain ASCII run inside a JSON string being read: a byte
// that needs an escape, or any byte from 0x80 (the start of a UTF-8 sequence to check). Or end.
inline const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i b = load_block(p);
    // As signed bytes, the controls and every byte from 0x80 are the ones below 0x20.
    const __m128i low = _mm_cmplt_epi8(b, _mm_set1_epi8(0x20));
    const unsigned m = block_mask(_mm_or_si128(quote_or_backslash(b), low));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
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
