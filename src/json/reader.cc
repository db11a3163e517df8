/*
 * Reads JSON text into a Value, into a BufferedValue, or nowhere (only checking it), and offers a
 * pull interface for hand-written readers. parse() first tries the fast reader and falls back to
 * the careful reader, which re-reads from the start only to produce the exact message and
 * position. The careful reader is parse_any, one iterative loop that reports values, keys and
 * container ends to a builder (TreeBuilder, BufferedBuilder or SkipBuilder). The pull calls share
 * pos_, the stack_ of open containers and after_key_: after next_key() returns a key, the next
 * value call must first consume the ':' through colon(). The scanners record failures in err_
 * through fail_here/fail_peek, and each failure carries a line and column counted from the start
 * of the text.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/utf8.h"
#include "json/byte_scan.h"
#include "json/fast_parse.h"
#include "json/messages.h"
#include "json/tree_builder.h"

namespace tovi::json {
namespace {

// Byte classes inside a string: 0 plain ASCII, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
struct StringTable {
  // Class of each byte value, filled at compile time by the constructor below.
  unsigned char v[256];
  constexpr StringTable() : v() {
    for (int i = 0; i < 256; ++i) {
      // Bytes below 0x20 become 3 and bytes from 0x80 up become 4; quote and backslash are
      // overwritten just after.
      v[i] = i < 0x20 ? 3 : i >= 0x80 ? 4 : 0;
    }
    v[static_cast<unsigned char>('"')] = 1;
    v[static_cast<unsigned char>('\\')] = 2;
  }
};
constexpr StringTable kStringClass;

struct WsTable {
  bool v[256];
  // v() zeroes the table, so only the four JSON whitespace bytes count; form feed and vertical tab
  // do not.
  constexpr WsTable() : v() {
    v[static_cast<unsigned char>(' ')] = true;
    v[static_cast<unsigned char>('\t')] = true;
    v[static_cast<unsigned char>('\n')] = true;
    v[static_cast<unsigned char>('\r')] = true;
  }
};
constexpr WsTable kWs;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a float literal whose conversion left the double range overflowed (rather than
// underflowed): the decimal exponent of its first significant digit is positive.
bool literal_overflows(std::string_view lit) {
  // Example "123.4e308": the first nonzero integer digit gives lead 2, and 2 + 308 > 0 means
  // overflow. Example "0.00012e-320": the fraction gives lead -4, and -4 - 320 <= 0 means
  // underflow.
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  const size_t int_begin = i;
  while (i < lit.size() && is_digit(lit[i])) ++i;
  const size_t int_end = i;
  bool found = false;
  int64_t lead = 0;  // decimal exponent of the first significant digit, without the exponent part
  for (size_t j = int_begin; j < int_end; ++j) {
    if (lit[j] != '0') {
      found = true;
      lead = static_cast<int64_t>(int_end - j) - 1;
      break;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    int64_t k = 0;
    while (i < lit.size() && is_digit(lit[i])) {
      ++k;
      if (!found && lit[i] != '0') {
        found = true;
        lead = -k;
      }
      ++i;
    }
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) {
      neg = lit[i] == '-';
      ++i;
    }
    while (i < lit.size() && is_digit(lit[i])) {
      // Exponent digits stop adding once exp reaches 100000000, so exp cannot overflow however
      // many digits follow, yet it stays large enough to decide the sign of lead + exp.
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // When found is false every digit is zero, and such a literal never overflows.
  return found && lead + exp > 0;
}

// Builders for parse_any: where a whole value goes.
struct SkipBuilder {
  // Discards every event, so skip() only checks the syntax.
  void scalar(Value&&) {}
  void string(std::string_view) {}
  void begin_array() {}
  void begin_object() {}
  void key(std::string_view) {}
  void end() {}
};

// Builds a BufferedValue tree by keeping pointers to the open containers. Only the innermost open
// container's vector grows, and its ancestors' vectors do not grow while it is open, so the
// pointers on the stack stay valid.
struct BufferedBuilder {
  explicit BufferedBuilder(BufferedValue* root) : root(root) {}
  // The slot for the next value: the root when nothing is open, a newly appended element in an
  // array, or the member that key() appended last in an object.
  BufferedValue& place() {
    if (stack.empty()) return *root;
    BufferedValue* top = stack.back();
    if (top->is_array()) {
      top->items().emplace_back();
      return top->items().back();
    }
    return top->members().back().second;
  }
  void scalar(Value&& v) { place() = BufferedValue::scalar(std::move(v)); }
  void string(std::string_view s) { place() = BufferedValue::scalar(Value(std::string(s))); }
  void begin_array() {
    BufferedValue& v = place();
    v = BufferedValue::array({});
    stack.push_back(&v);
  }
  void begin_object() {
    BufferedValue& v = place();
    v = BufferedValue::object({});
    stack.push_back(&v);
  }
  // Appends the member with an empty value; place() fills that value when the value arrives.
  void key(std::string_view k) { stack.back()->members().emplace_back(std::string(k), BufferedValue()); }
  void end() { stack.pop_back(); }

  BufferedValue* root;
  std::vector<BufferedValue*> stack;
};

}  // namespace

// Valid text is read by the fast path; the careful reader reads it again only when that fails, for
// the exact message and position.
Result<Value> parse(std::string_view text) {
  {
    Value v;
    size_t pos = 0;
    // The fast path counts only when it reads one whole value followed by nothing but whitespace.
    if (detail::fast_read_value(text, pos, 0, v) && detail::only_whitespace_after(text, pos)) return v;
  }
  // Any fast-path failure re-reads the whole text, so the error returned is always the careful
  // reader's.
  return detail::parse_carefully(text);
}

Result<Value> detail::parse_carefully(std::string_view text) {
  Reader r(text);
  Value v;
  if (Status s = r.read_value_carefully(v); !s.ok()) return std::move(s).take_error();
  // finish() rejects anything but whitespace after the value.
  if (Status s = r.finish(); !s.ok()) return std::move(s).take_error();
  return v;
}

// Unlike parse(), this has no fast path and always reads with the careful reader.
Result<BufferedValue> parse_buffered(std::string_view text) {
  Reader r(text);
  BufferedValue v;
  if (Status s = r.read_buffered(v); !s.ok()) return std::move(s).take_error();
  if (Status s = r.finish(); !s.ok()) return std::move(s).take_error();
  return v;
}

Reader::Reader(std::string_view text) : text_(text) {}

// --- Positions and errors ------------------------------------------------------------------------

Position Reader::position_at(size_t consumed) const {
  Position p;
  const char* s = text_.data();
  size_t line_start = 0;
  const char* cur = s;
  const char* end = s + consumed;
  // Counts the newlines before `consumed` with memchr; the column is the byte count since the last
  // newline. Example: text "a\nbc" with consumed 3 has one newline, line_start 2 and column 1.
  // This is linear in `consumed`.
  while (cur < end) {
    const void* nl = std::memchr(cur, '\n', static_cast<size_t>(end - cur));
    if (nl == nullptr) break;
    ++p.line;
    cur = static_cast<const char*>(nl) + 1;
    line_start = static_cast<size_t>(cur - s);
  }
  p.column = consumed - line_start;
  return p;
}

Position Reader::position() const { return position_at(pos_); }

// Appends " at line L column C" to a bare message from messages.h.
static Error positioned(std::string_view message, Position p) {
  std::string out(message);
  out += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  return Error{std::move(out)};
}

Error Reader::error(std::string_view message) const { return positioned(message, position_at(pos_)); }

// Skips whitespace, then reports position pos_ + 1 (capped at the text size). Example: in "[1 x]"
// pos_ stops at 'x' (offset 3), and the column reported is 4.
Error Reader::peek_error(std::string_view message) {
  skip_ws();
  return positioned(message, position_at(std::min(pos_ + 1, text_.size())));
}

// Stores the error and returns false, so the bool scanners can `return fail_here(...)` and their
// callers then return take_error().
bool Reader::fail_here(std::string_view message) {
  err_ = error(message);
  return false;
}

bool Reader::fail_peek(std::string_view message) {
  // Like peek_error, but without skipping whitespace first.
  err_ = positioned(message, position_at(std::min(pos_ + 1, text_.size())));
  return false;
}

// --- Lexing ----------------------------------------------------------------------------------------

void Reader::skip_ws() {
  const size_t n = text_.size();
  const char* s = text_.data();
  while (pos_ < n && kWs.v[static_cast<unsigned char>(s[pos_])]) ++pos_;
}

int Reader::peek() {
  skip_ws();
  // Returns -1 at the end of the text, otherwise the byte as 0 to 255.
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

bool Reader::colon() {
  // The ':' is only owed after next_key(); every value entry point calls this first, so a value
  // after a key never reads the colon as its own start.
  if (!after_key_) return true;
  skip_ws();
  if (pos_ >= text_.size()) return fail_peek(kEofObject);
  if (text_[pos_] != ':') return fail_peek(kExpectedColon);
  ++pos_;
  after_key_ = false;
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here(kEofValue);
    // pos_ moves past the byte that differs before failing, so the error column points at that
    // byte.
    if (text_[pos_++] != expected) return fail_here(kExpectedIdent);
  }
  return true;
}

// pos_ is just after the opening quote. On success pos_ is after the closing quote and `out` views
// either the text itself (no escapes) or scratch_.
bool Reader::scan_string(std::string_view& out) {
  const size_t n = text_.size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text_.data());
  // `start` marks the first byte of the run not yet copied into scratch_.
  size_t start = pos_;
  bool escaped = false;
  for (;;) {
    // Plain ASCII run, sixteen or eight bytes at a time.
    pos_ = static_cast<size_t>(detail::find_string_stop(text_.data() + pos_, text_.data() + n) - text_.data());
    if (pos_ >= n) {
      pos_ = n;
      return fail_here(kEofString);
    }
    switch (kStringClass.v[s[pos_]]) {
      case 1: {  // closing quote
        if (!escaped) {
          // Without escapes `out` views the text itself, and nothing is copied.
          out = text_.substr(start, pos_ - start);
        } else {
          // With escapes the last run is appended and `out` views scratch_, which the next
          // scan_string overwrites.
          scratch_.append(text_.data() + start, pos_ - start);
          out = scratch_;
        }
        ++pos_;
        return true;
      }
      case 3:
        ++pos_;
        return fail_here(kControlCharacter);
      case 4: {
        // A length of 0 marks an invalid UTF-8 sequence; pos_ steps past its first byte for the
        // error position.
        const size_t len = utf8_valid_length(text_, pos_);
        if (len == 0) {
          ++pos_;
          return fail_here(kInvalidCodePoint);
        }
        pos_ += len;
        break;
      }
      case 2: {
        // scratch_ is cleared only at this string's first escape, so later escapes keep adding to
        // it.
        if (!escaped) {
          escaped = true;
          scratch_.clear();
        }
        scratch_.append(text_.data() + start, pos_ - start);
        ++pos_;  // the backslash
        if (pos_ >= n) return fail_here(kEofString);
        const char e = static_cast<char>(s[pos_++]);
        // simple_escape gives the byte for a one-letter escape and a negative value otherwise.
        if (const int c = detail::simple_escape(e); c >= 0) {
          scratch_.push_back(static_cast<char>(c));
        } else if (e == 'u') {
          // Reads exactly four hex digits; when fewer than four bytes remain it reports EOF at the
          // end of the text.
          auto hex4 = [&](uint32_t& v) -> bool {
            if (pos_ + 4 > n) {
              pos_ = n;
              return fail_here(kEofString);
            }
            v = 0;
            for (int i = 0; i < 4; ++i) {
              const int h = detail::hex_digit(static_cast<char>(s[pos_++]));
              if (h < 0) return fail_here(kInvalidEscape);
              v = (v << 4) | static_cast<uint32_t>(h);
            }
            return true;
          };
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate with no high surrogate before it is reported with the lone-surrogate
          // message.
          if (detail::is_low_surrogate(cp)) return fail_here(kLoneLeadingSurrogate);
          if (detail::is_high_surrogate(cp)) {
            if (pos_ >= n) return fail_here(kEofString);
            if (s[pos_] != '\\') {
              ++pos_;
              return fail_here(kUnexpectedEndOfHexEscape);
            }
            ++pos_;
            if (pos_ >= n) return fail_here(kEofString);
            if (s[pos_] != 'u') {
              ++pos_;
              return fail_here(kUnexpectedEndOfHexEscape);
            }
            ++pos_;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (!detail::is_low_surrogate(low)) return fail_here(kLoneLeadingSurrogate);
            cp = detail::surrogate_pair(cp, low);
          }
          utf8_append(scratch_, static_cast<char32_t>(cp));
        } else {
          return fail_here(kInvalidEscape);
        }
        // The next plain run starts after the escape.
        start = pos_;
        break;
      }
      default:
        break;
    }
  }
}

// pos_ is at '-' or a digit.
bool Reader::scan_number(Value& out) {
  // Accepts an optional '-', then '0' or a 1-9 digit followed by digits, then an optional fraction
  // and exponent. Integers that fit in 64 bits become unsigned values, negatives down to -2^63
  // become signed values, and everything else becomes a double parsed from the whole literal.
  const size_t n = text_.size();
  const char* s = text_.data();
  const size_t start = pos_;
  bool neg = false;
  if (s[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  if (pos_ >= n) return fail_here(kEofValue);
  const char first = s[pos_++];
  uint64_t mant = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero followed by a digit, as in "01", is refused.
    if (pos_ < n && is_digit(s[pos_])) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    mant = static_cast<uint64_t>(first - '0');
    while (pos_ < n && is_digit(s[pos_])) {
      const uint64_t d = static_cast<uint64_t>(s[pos_] - '0');
      if (!is_float) {
        // Example: with mant 1844674407370955161, a digit of 5 still fits (the result is the
        // uint64 maximum), but a digit of 6 does not and switches to float.
        if (mant > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          // Digits after the switch are still consumed but not added; from_chars later reads the
          // whole literal.
          is_float = true;  // beyond 64 bits: read as a float
        } else {
          mant = mant * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  if (pos_ < n && s[pos_] == '.') {
    ++pos_;
    // A fraction needs at least one digit: "1." and "1.e5" fail.
    if (pos_ >= n) return fail_peek(kEofValue);
    if (!is_digit(s[pos_])) return fail_peek(kInvalidNumber);
    while (pos_ < n && is_digit(s[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail_here(kEofValue);
    if (!is_digit(s[pos_++])) return fail_here(kInvalidNumber);
    while (pos_ < n && is_digit(s[pos_])) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (!neg) {
      out = Value(mant);
      return true;
    }
    if (mant == 0) {
      out = Value(uint64_t{0});  // "-0" is the integer zero
      return true;
    }
    // Magnitudes up to 2^63 fit: 0 - mant wraps to the two's-complement negative, so 2^63 gives
    // INT64_MIN. -9223372036854775809 falls through to a double.
    if (mant <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      out = Value::from_i64(static_cast<int64_t>(0 - mant));
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(s + start, s + pos_, d);
  // A range error is an overflow (refused) or an underflow, which becomes a zero of the literal's
  // sign: "1e-400" gives 0.0 and "-1e-400" gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (literal_overflows(text_.substr(start, pos_ - start))) return fail_here(kNumberOutOfRange);
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s + pos_) {
    return fail_here(kInvalidNumber);
  }
  if (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()) {
    return fail_here(kNumberOutOfRange);
  }
  out = Value(d);
  return true;
}

// The head of the next value (colon and whitespace already handled by the caller).
bool Reader::head(Value& out) {
  skip_ws();
  if (pos_ >= text_.size()) return fail_peek(kEofValue);
  // For '[' and '{' only the empty kind is returned, and pos_ stays on the bracket. In parse_any
  // containers are handled before head is called, so there it sees scalars only.
  switch (text_[pos_]) {
    case '[':
      out = Value::array();
      return true;
    case '{':
      out = Value::object();
      return true;
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      ++pos_;
      std::string_view str;
      if (!scan_string(str)) return false;
      // The string is copied, because str may view scratch_.
      out = Value(std::string(str));
      return true;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return scan_number(out);
    default:
      return fail_peek(kExpectedValue);
  }
}

// One whole value, iteratively: the explicit `kinds` stack replaces recursion, so the C++ stack
// stays flat whatever the nesting; the depth limit counts the pull reader's open containers too.
template <typename Builder>
bool Reader::parse_any(Builder& b) {
  // kinds holds the bracket of each container parse_any has opened. The labels form a loop:
  // `value` reads one value, `key` reads a key and its colon, and `after` handles what follows a
  // finished value.
  char kinds[kMaxDepth];
  int depth = 0;
  // outer counts the pull reader's open containers, so the nesting of both together stays below
  // kMaxDepth; this also keeps depth within the kinds array.
  const int outer = static_cast<int>(stack_.size());
  const size_t n = text_.size();
  const char* s = text_.data();

value:
  skip_ws();
  if (pos_ >= n) return fail_peek(kEofValue);
  switch (s[pos_]) {
    case '[':
      if (outer + depth + 1 >= kMaxDepth) return fail_peek(kRecursionLimit);
      ++pos_;
      b.begin_array();
      kinds[depth++] = '[';
      skip_ws();
      if (pos_ >= n) return fail_peek(kEofList);
      // An empty container ends at once and goes straight to `after`.
      if (s[pos_] == ']') {
        ++pos_;
        b.end();
        --depth;
        goto after;
      }
      goto value;
    case '{':
      if (outer + depth + 1 >= kMaxDepth) return fail_peek(kRecursionLimit);
      ++pos_;
      b.begin_object();
      kinds[depth++] = '{';
      skip_ws();
      if (pos_ >= n) return fail_peek(kEofObject);
      if (s[pos_] == '}') {
        ++pos_;
        b.end();
        --depth;
        goto after;
      }
      if (s[pos_] != '"') return fail_peek(kKeyMustBeString);
      goto key;
    case '"': {
      ++pos_;
      std::string_view str;
      if (!scan_string(str)) return false;
      b.string(str);
      goto after;
    }
    default: {
      Value v;
      if (!head(v)) return false;
      b.scalar(std::move(v));
      goto after;
    }
  }

key: {
  ++pos_;  // the opening quote
  std::string_view k;
  if (!scan_string(k)) return false;
  b.key(k);
  skip_ws();
  if (pos_ >= n) return fail_peek(kEofObject);
  if (s[pos_] != ':') return fail_peek(kExpectedColon);
  ++pos_;
  goto value;
}

after:
  // Depth 0 means the outermost value is done; any text after it is left for the caller.
  if (depth == 0) return true;
  skip_ws();
  if (kinds[depth - 1] == '[') {
    if (pos_ >= n) return fail_peek(kEofList);
    const char c = s[pos_];
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (pos_ >= n) return fail_peek(kEofValue);
      // "[1,]" is refused as a trailing comma rather than read as a missing value.
      if (s[pos_] == ']') return fail_peek(kTrailingComma);
      goto value;
    }
    if (c == ']') {
      ++pos_;
      b.end();
      --depth;
      goto after;
    }
    return fail_peek(kExpectedListCommaOrEnd);
  }
  // Here the innermost container is an object.
  if (pos_ >= n) return fail_peek(kEofObject);
  if (s[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= n) return fail_peek(kEofValue);
    if (s[pos_] == '"') goto key;
    if (s[pos_] == '}') return fail_peek(kTrailingComma);
    return fail_peek(kKeyMustBeString);
  }
  if (s[pos_] == '}') {
    ++pos_;
    b.end();
    --depth;
    goto after;
  }
  return fail_peek(kExpectedObjectCommaOrEnd);
}

// --- Values ----------------------------------------------------------------------------------------

Status Reader::next(Value& out) {
  // Reads only the head: for a container, only its empty kind.
  if (!colon() || !head(out)) return take_error();
  return ok_status();
}

Result<bool> Reader::take_null() {
  if (!colon()) return take_error();
  skip_ws();
  // Consumes and reports true only for "null"; otherwise pos_ is left at the value (past
  // whitespace) for the next read.
  if (pos_ < text_.size() && text_[pos_] == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return take_error();
    return true;
  }
  return false;
}

Status Reader::read_value(Value& out) {
  if (!colon()) return take_error();
  // The fast reader works on a copy of the position, so when it fails the careful reader starts
  // from the same place; depth() makes its limit count the open containers.
  if (size_t end = pos_; detail::fast_read_value(text_, end, depth(), out)) {
    pos_ = end;
    return ok_status();
  }
  return read_value_carefully(out);
}

Status Reader::read_value_carefully(Value& out) {
  if (!colon()) return take_error();
  detail::TreeBuilder b(out);
  if (!parse_any(b)) return take_error();
  return ok_status();
}

Status Reader::read_buffered(BufferedValue& out) {
  if (!colon()) return take_error();
  BufferedBuilder b(&out);
  if (!parse_any(b)) return take_error();
  return ok_status();
}

Status Reader::skip() {
  if (!colon()) return take_error();
  SkipBuilder b;
  if (!parse_any(b)) return take_error();
  return ok_status();
}

// Reads an unsigned 128-bit integer: digits only, with no fraction or exponent, and whatever
// follows the digits is left in place. A leading '-' is reported as out of range, and "null" is
// accepted only when `nullable` is true.
Status Reader::read_u128(std::optional<u128>& out, bool nullable) {
  if (!colon()) return take_error();
  skip_ws();
  const size_t n = text_.size();
  const char* s = text_.data();
  if (pos_ >= n) return peek_error(kEofValue);
  if (s[pos_] == '-') return peek_error(kNumberOutOfRange);
  if (nullable && s[pos_] == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return take_error();
    out.reset();
    return ok_status();
  }
  const char first = s[pos_++];
  u128 v = 0;
  if (first == '0') {
    if (pos_ < n && is_digit(s[pos_])) return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    v = static_cast<u128>(first - '0');
    bool overflow = false;
    const u128 max = ~static_cast<u128>(0);
    while (pos_ < n && is_digit(s[pos_])) {
      const u128 d = static_cast<u128>(s[pos_] - '0');
      // After an overflow the remaining digits are still consumed, so the error is placed after
      // the whole number.
      if (v > (max - d) / 10) {
        overflow = true;
      } else if (!overflow) {
        v = v * 10 + d;
      }
      ++pos_;
    }
    if (overflow) return error(kNumberOutOfRange);
  } else {
    return error(kInvalidNumber);
  }
  out = v;
  return ok_status();
}

// --- Containers ------------------------------------------------------------------------------------

Status Reader::enter(char open) {
  if (!colon()) return take_error();
  skip_ws();
  if (pos_ >= text_.size()) return peek_error(kEofValue);
  if (text_[pos_] != open) return peek_error(kExpectedValue);
  // Counts the container being opened against the limit, as parse_any does.
  if (depth() + 1 >= kMaxDepth) return peek_error(kRecursionLimit);
  ++pos_;
  // first=true means no comma is expected before the first element or key.
  stack_.push_back(Frame{open, true});
  return ok_status();
}

Status Reader::begin_array() { return enter('['); }
Status Reader::begin_object() { return enter('{'); }

// True when an element follows, which the caller must read next; false after consuming ']', which
// also closes the frame. Before the first element any byte other than ']' passes and is checked by
// the read that follows.
Result<bool> Reader::next_element() {
  skip_ws();
  const size_t n = text_.size();
  if (pos_ >= n) return peek_error(kEofList);
  Frame& top = stack_.back();
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  if (top.first) {
    top.first = false;
    return true;
  }
  if (c != ',') return peek_error(kExpectedListCommaOrEnd);
  ++pos_;
  skip_ws();
  if (pos_ >= n) return peek_error(kEofValue);
  if (text_[pos_] == ']') return peek_error(kTrailingComma);
  return true;
}

// Closes an array whose expected elements have all been read: ']' closes it, ",]" is a trailing
// comma, and any further element is trailing characters.
Status Reader::end_fixed_array() {
  skip_ws();
  const size_t n = text_.size();
  if (pos_ >= n) return peek_error(kEofList);
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    stack_.pop_back();
    return ok_status();
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < n && text_[pos_] == ']') return peek_error(kTrailingComma);
  }
  return peek_error(kTrailingCharacters);
}

// On true, `key` views the text or scratch_ until the next string is scanned, and after_key_ makes
// the next value call consume the ':' first.
Result<bool> Reader::next_key(std::string_view& key) {
  skip_ws();
  const size_t n = text_.size();
  if (pos_ >= n) return peek_error(kEofObject);
  Frame& top = stack_.back();
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  if (top.first) {
    top.first = false;
  } else {
    if (c != ',') return peek_error(kExpectedObjectCommaOrEnd);
    ++pos_;
    skip_ws();
    if (pos_ >= n) return peek_error(kEofValue);
    c = text_[pos_];
    if (c == '}') return peek_error(kTrailingComma);
  }
  if (c != '"') return peek_error(kKeyMustBeString);
  ++pos_;
  if (!scan_string(key)) return take_error();
  after_key_ = true;
  return true;
}

Status Reader::finish() {
  // Only whitespace may remain after the last value.
  skip_ws();
  if (pos_ < text_.size()) return peek_error(kTrailingCharacters);
  return ok_status();
}

// A unit-enum name from text: a string, or {"name": null}. Anything else is "expected value".
Status Reader::read_unit_name(const std::vector<std::string>& names, size_t& index) {
  // Names are compared in order and the first equal one is taken; no match gives the
  // unknown-variant message with every name.
  auto match = [&](std::string_view name) -> Status {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return ok_status();
      }
    }
    return error(unknown_variant(name, names));
  };
  if (!colon()) return take_error();
  skip_ws();
  const size_t n = text_.size();
  if (pos_ >= n) return peek_error(kEofValue);
  if (text_[pos_] == '"') {
    ++pos_;
    std::string_view name;
    if (!scan_string(name)) return take_error();
    return match(name);
  }
  if (text_[pos_] != '{') return peek_error(kExpectedValue);
  // The object form counts against the depth limit, although no frame is pushed for it.
  if (depth() + 1 >= kMaxDepth) return peek_error(kRecursionLimit);
  ++pos_;
  skip_ws();
  if (pos_ >= n) return peek_error(kEofValue);
  if (text_[pos_] != '"') {
    // "{}" names no variant.
    if (text_[pos_] == '}') return peek_error(kExpectedValue);
    Value found;
    if (!head(found)) return take_error();
    // Example: {1:null} gives "invalid type: integer `1`, expected variant identifier".
    return error(invalid_type(found, "variant identifier"));
  }
  ++pos_;
  std::string_view name;
  if (!scan_string(name)) return take_error();
  // The name is matched before the rest is checked, so an unknown name is reported before any
  // later syntax error.
  if (Status s = match(name); !s.ok()) return s;
  skip_ws();
  if (pos_ >= n) return peek_error(kEofObject);
  if (text_[pos_] != ':') return peek_error(kExpectedColon);
  ++pos_;
  skip_ws();
  if (pos_ < n && text_[pos_] == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return take_error();
  } else {
    Value found;
    if (!head(found)) return take_error();
    // Example: {"a":1} with a known name "a" gives "invalid type: integer `1`, expected unit".
    return error(invalid_type(found, "unit"));
  }
  skip_ws();
  if (pos_ >= n) return error(kEofObject);
  // Only one member is allowed: {"a":null,"b":null} fails here at the comma.
  if (text_[pos_] != '}') return error(kExpectedValue);
  ++pos_;
  return ok_status();
}

}  // namespace tovi::json
