/*
 * Validates and repairs UTF-8 through one checker, check_sequence, which the validating, lossy,
 * length and decode functions share. For the sequence at a position it gives its length when
 * valid; otherwise it gives 0 and the length of the bad part, which it leaves absent when the text
 * ends inside a valid prefix. validate_utf8 adds an eight-byte ASCII fast path. The lossy, length
 * and decode functions turn a bad part into one U+FFFD or a step over it, so a walker always
 * advances at least one byte.
 */
#include "base/utf8.h"

#include <cstring>

namespace tovi {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Checks the sequence at `pos`. Returns its length when valid; otherwise 0 and sets
// `error_len` (absent when the text ends inside a valid prefix).
size_t check_sequence(std::string_view s, size_t pos, std::optional<size_t>& error_len) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  unsigned char first = at(0);
  if (first < 0x80) return 1;
  size_t width = 0;
  // Lead bytes 0xC0 and 0xC1 (overlong two-byte forms), 0xF5 and above (beyond U+10FFFF) and stray
  // continuation bytes get no width and make a one-byte error.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  if (width == 0) {
    error_len = 1;
    return 0;
  }
  size_t avail = s.size() - pos;
  // Second byte: its range depends on the first.
  if (avail < 2) {
    error_len.reset();
    return 0;
  }
  unsigned char second = at(1);
  bool ok2 = false;
  if (width == 2) ok2 = is_cont(second);
  else if (width == 3) {
    // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and code
    // points past U+10FFFF (F4); for example, ED A0 80 fails here with error_len 1.
    if (first == 0xE0) ok2 = second >= 0xA0 && second <= 0xBF;
    else if (first == 0xED) ok2 = second >= 0x80 && second <= 0x9F;
    else ok2 = is_cont(second);
  } else {
    if (first == 0xF0) ok2 = second >= 0x90 && second <= 0xBF;
    else if (first == 0xF4) ok2 = second >= 0x80 && second <= 0x8F;
    else ok2 = is_cont(second);
  }
  if (!ok2) {
    error_len = 1;
    return 0;
  }
  for (size_t k = 2; k < width; ++k) {
    // A valid prefix cut off by the text's end is incomplete, not invalid: E2 82 at the end leaves
    // error_len absent.
    if (avail <= k) {
      error_len.reset();
      return 0;
    }
    if (!is_cont(at(k))) {
      // The invalid part is the valid prefix before the bad byte: E2 82 41 gives error_len 2, so
      // 41 is checked afresh.
      error_len = k;
      return 0;
    }
  }
  return width;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs, eight bytes at a time.
    uint64_t word;
    // Only whole eight-byte words are tested; a word with any high bit set falls through to the
    // byte-by-byte check at pos.
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::optional<size_t> error_len;
    size_t n = check_sequence(text, pos, error_len);
    if (n == 0) return Utf8Error{pos, error_len};
    pos += n;
  }
  return std::nullopt;
}

size_t utf8_valid_length(std::string_view text, size_t pos) {
  std::optional<size_t> error_len;
  return check_sequence(text, pos, error_len);
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t pos = 0;
  while (pos < text.size()) {
    std::optional<size_t> error_len;
    size_t n = check_sequence(text, pos, error_len);
    if (n > 0) {
      out.append(text.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // An absent error_len means an incomplete tail, which one U+FFFD replaces up to the text's
      // end.
      pos += error_len ? *error_len : text.size() - pos;
    }
  }
  return out;
}

size_t utf8_sequence_length(std::string_view text, size_t pos) {
  std::optional<size_t> error_len;
  size_t n = check_sequence(text, pos, error_len);
  if (n > 0) return n;
  return error_len ? *error_len : text.size() - pos;
}

char32_t utf8_decode(std::string_view text, size_t& pos) {
  // An invalid sequence decodes as U+FFFD and is stepped over whole, so callers that walk
  // unchecked text never read past its end.
  std::optional<size_t> error_len;
  size_t n = check_sequence(text, pos, error_len);
  if (n == 0) {
    pos += error_len ? *error_len : text.size() - pos;
    return 0xFFFD;
  }
  // The masks drop the lead byte's length bits and each continuation's 10 prefix; for example, C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k])); };
  char32_t cp;
  if (n == 1) cp = b(0);
  else if (n == 2) cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  else if (n == 3) cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  else cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  pos += n;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf8_floor_boundary(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && is_cont(static_cast<unsigned char>(text[n]))) --n;
  return n;
}

}  // namespace tovi
