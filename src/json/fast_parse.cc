#include "json/fast_parse.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "json/byte_scan.h"
#include "json/reader.h"
#include "json/tree_builder.h"

namespace tovi::json::detail {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline const char* skip_ws(const char* p, const char* end) {
  while (p < end) {
    const char c = *p;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++p;
    // Indentation comes in runs of spaces: pass them eight bytes at a time.
    while (end - p >= 8) {
      const uint64_t others = load_word(p) ^ (kEachByte * ' ');
      if (others != 0) {
        p += first_flagged(others);
        break;
      }
      p += 8;
    }
  }
  return p;
}

// One pass over a value tree's text; every step returns false at the first thing it does not take.
class FastParser {
 public:
  FastParser(std::string_view text, size_t pos)
      : begin_(text.data()), p_(text.data() + pos), end_(text.data() + text.size()), text_(text) {}

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  bool value(Value& root, int open);

 private:
  // p_ just after the opening quote; on success just after the closing quote, with `out` the
  // text the string stands for: a view of the document when it holds no escapes, else of `buffer`.
  bool string(std::string_view& out, std::string& buffer);
  bool escape(std::string& out);
  bool hex4(uint32_t& v);
  bool number(TreeBuilder& b);
  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string_view text_;
  std::string key_;    // a key with escapes, decoded
  std::string chars_;  // a string value with escapes, decoded
};

bool FastParser::hex4(uint32_t& v) {
  if (end_ - p_ < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_digit(*p_++);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return true;
}

// p_ at the byte after a backslash.
bool FastParser::escape(std::string& out) {
  if (p_ >= end_) return false;
  const char e = *p_++;
  if (const int c = simple_escape(e); c >= 0) {
    out.push_back(static_cast<char>(c));
    return true;
  }
  if (e != 'u') return false;
  uint32_t cp = 0;
  if (!hex4(cp) || is_low_surrogate(cp)) return false;
  if (is_high_surrogate(cp)) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    uint32_t low = 0;
    if (!hex4(low) || !is_low_surrogate(low)) return false;
    cp = surrogate_pair(cp, low);
  }
  utf8_append(out, static_cast<char32_t>(cp));
  return true;
}

bool FastParser::string(std::string_view& out, std::string& buffer) {
  const char* start = p_;
  bool escaped = false;
  for (;;) {
    p_ = find_string_stop(p_, end_);
    if (p_ >= end_) return false;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        buffer.append(start, static_cast<size_t>(p_ - start));
        out = buffer;
      } else {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
      }
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      const size_t len = utf8_valid_length(text_, offset());
      if (len == 0) return false;
      p_ += len;
    } else if (c == '\\') {
      if (!escaped) {
        buffer.clear();
        escaped = true;
      }
      buffer.append(start, static_cast<size_t>(p_ - start));
      ++p_;
      if (!escape(buffer)) return false;
      start = p_;
    } else {
      return false;  // a control character
    }
  }
}

// The value of `n` decimal digits (n <= 19, so it cannot overflow), eight at a time.
inline uint64_t digits_value(const char* p, size_t n) {
  uint64_t v = 0;
  for (; n >= 8; n -= 8, p += 8) {
    // Eight ASCII digits to their value in three multiplications (pairs, quads, then the eight).
    uint64_t w = load_word(p) & 0x0F0F0F0F0F0F0F0FULL;
    w = (w * 2561) >> 8;
    w = ((w & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    w = ((w & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
    v = v * 100000000 + w;
  }
  for (; n > 0; --n, ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
  return v;
}

inline const char* skip_digits(const char* p, const char* end) {
  while (p < end && is_digit(*p)) ++p;
  return p;
}

// Powers of ten a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// p_ at '-' or a digit. The same grammar and kinds as the careful reader.
bool FastParser::number(TreeBuilder& b) {
  const char* start = p_;
  const bool neg = *p_ == '-';
  if (neg) ++p_;
  if (p_ >= end_) return false;
  const char* int_digits = p_;
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return false;
  } else if (*p_ >= '1' && *p_ <= '9') {
    p_ = skip_digits(p_ + 1, end_);
  } else {
    return false;
  }
  const size_t int_len = static_cast<size_t>(p_ - int_digits);
  const char* frac_digits = p_;
  size_t frac_len = 0;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    frac_digits = p_;
    p_ = skip_digits(p_, end_);
    frac_len = static_cast<size_t>(p_ - frac_digits);
    if (frac_len == 0) return false;
  }
  bool has_exp = false;
  int64_t exp = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_neg = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_neg = *p_++ == '-';
    const char* exp_digits = p_;
    p_ = skip_digits(p_, end_);
    if (p_ == exp_digits) return false;
    // A long exponent only matters to the conversion below, which reads the text itself.
    exp = p_ - exp_digits <= 6 ? static_cast<int64_t>(digits_value(exp_digits, static_cast<size_t>(p_ - exp_digits)))
                               : 1000000;
    if (exp_neg) exp = -exp;
    has_exp = true;
  }
  if (frac_len == 0 && !has_exp) {
    // An integer: 19 digits always fit 64 bits, 20 may, more never do.
    uint64_t mant = 0;
    bool fits = true;
    if (int_len <= 19) {
      mant = digits_value(int_digits, int_len);
    } else if (int_len == 20) {
      const uint64_t head = digits_value(int_digits, 19);
      const uint64_t last = static_cast<uint64_t>(int_digits[19] - '0');
      fits = head <= (std::numeric_limits<uint64_t>::max() - last) / 10;
      mant = head * 10 + last;
    } else {
      fits = false;
    }
    if (fits) {
      if (!neg || mant == 0) {
        b.put(mant);
        return true;
      }
      if (mant <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        b.put(static_cast<int64_t>(0 - mant));
        return true;
      }
    }
  } else if (int_len + frac_len <= 19) {
    // Few digits and a small power of ten: both exact as doubles, so one multiplication or
    // division rounds correctly.
    const uint64_t mant =
        digits_value(int_digits, int_len) * static_cast<uint64_t>(kExactPowers[frac_len]) +
        digits_value(frac_digits, frac_len);
    const int64_t exp10 = exp - static_cast<int64_t>(frac_len);
    if (mant <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
      double d = static_cast<double>(mant);
      d = exp10 < 0 ? d / kExactPowers[-exp10] : d * kExactPowers[exp10];
      b.put(neg ? -d : d);
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(start, p_, d);
  if (r.ec != std::errc() || r.ptr != p_) return false;  // out of range: the careful reader decides
  if (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()) return false;
  b.put(d);
  return true;
}

// Iterative, like the careful reader: the open containers are kept by the builder, so hostile
// nesting never deepens the C++ stack, and the same depth limit applies.
bool FastParser::value(Value& root, int open) {
  TreeBuilder b(root);

value:
  p_ = skip_ws(p_, end_);
  if (p_ >= end_) return false;
  switch (*p_) {
    case '{':
      if (open + b.depth() + 1 >= kMaxDepth) return false;
      ++p_;
      b.begin_object();
      p_ = skip_ws(p_, end_);
      if (p_ >= end_) return false;
      if (*p_ == '}') {
        ++p_;
        b.end();
        goto after;
      }
      goto member;
    case '[':
      if (open + b.depth() + 1 >= kMaxDepth) return false;
      ++p_;
      b.begin_array();
      p_ = skip_ws(p_, end_);
      if (p_ >= end_) return false;
      if (*p_ == ']') {
        ++p_;
        b.end();
        goto after;
      }
      goto value;
    case '"': {
      ++p_;
      std::string_view s;
      if (!string(s, chars_)) return false;
      b.put(s);
      goto after;
    }
    case 'n':
      if (!literal("null", 4)) return false;
      b.put();
      goto after;
    case 't':
      if (!literal("true", 4)) return false;
      b.put(true);
      goto after;
    case 'f':
      if (!literal("false", 5)) return false;
      b.put(false);
      goto after;
    default: {
      if (*p_ != '-' && !is_digit(*p_)) return false;
      if (!number(b)) return false;
      goto after;
    }
  }

member: {
  // p_ at the key's opening quote (anything else is refused).
  if (*p_ != '"') return false;
  ++p_;
  std::string_view k;
  if (!string(k, key_)) return false;
  p_ = skip_ws(p_, end_);
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  b.key_in_place(k);
  goto value;
}

after:
  if (b.depth() == 0) return true;
  p_ = skip_ws(p_, end_);
  if (p_ >= end_) return false;
  {
    const char c = *p_++;
    if (b.in_object()) {
      if (c == ',') {
        p_ = skip_ws(p_, end_);
        if (p_ >= end_) return false;
        goto member;
      }
      if (c != '}') return false;
    } else {
      if (c == ',') goto value;
      if (c != ']') return false;
    }
    b.end();
    goto after;
  }
}

}  // namespace

bool fast_read_value(std::string_view text, size_t& pos, int open, Value& out) {
  FastParser parser(text, pos);
  if (!parser.value(out, open)) return false;
  pos = parser.offset();
  return true;
}

bool only_whitespace_after(std::string_view text, size_t pos) {
  return skip_ws(text.data() + pos, text.data() + text.size()) == text.data() + text.size();
}

}  // namespace tovi::json::detail
