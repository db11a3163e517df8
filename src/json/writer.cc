#include "json/writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "json/byte_scan.h"

namespace tovi::json {
namespace {

// Output written straight into a string's memory: room(n) makes n bytes writable at the returned
// pointer (opening the string ahead), done(p) records where the text now ends. The string is
// trimmed to the text when the Out goes away (a shrink, which never allocates; after a failed
// write too, so the string then holds the text written up to the failure). The run opened ahead
// grows with what this Out has written (at least 64 bytes), so a long text is opened in a few
// geometric steps and a short one costs little beyond its own bytes.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), start_(s.size()), n_(s.size()) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { s_.resize(n_); }

  char* room(size_t n) {
    if (s_.size() - n_ < n) grow(n);
    return s_.data() + n_;
  }
  void done(char* p) { n_ = static_cast<size_t>(p - s_.data()); }
  void put(char c) {
    char* p = room(1);
    *p = c;
    done(p + 1);
  }
  void put(std::string_view text) {
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    done(p + text.size());
  }

 private:
  void grow(size_t n) {
    const size_t ahead = std::max({n, n_ - start_, size_t{64}});
    if (n_ + ahead > s_.capacity()) s_.reserve(std::max(n_ + ahead, s_.capacity() * 2));
    s_.resize(n_ + ahead);
  }

  std::string& s_;
  size_t start_;
  size_t n_;
};

// Output for a whole tree: written into blocks that never move (each twice the last, from 4 KiB
// to 1 MiB), then appended to the string at once, reserved to the exact size. No block is copied
// while the text grows and the string is touched once, whatever the tree's size; nothing has to
// measure the tree first. The same interface as Out; it is only made by append, which appends
// once the put has returned: appending may allocate, so it is no destructor's work, and when the
// put throws half way the string is left as it was.
class BlockOut {
 public:
  BlockOut(const BlockOut&) = delete;
  BlockOut& operator=(const BlockOut&) = delete;

  // Runs put(blocks), then appends what it wrote to `s`.
  template <typename Put>
  static void append(std::string& s, Put&& put) {
    BlockOut o;
    put(o);
    o.append_to(s);
  }

  char* room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) next_block(n);
    return p_;
  }
  void done(char* p) { p_ = p; }
  void put(char c) {
    char* p = room(1);
    *p = c;
    p_ = p + 1;
  }
  void put(std::string_view text) {
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    p_ = p + text.size();
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t used;
  };

  BlockOut() = default;

  void append_to(std::string& s) {
    if (blocks_.empty()) return;
    blocks_.back().used = static_cast<size_t>(p_ - blocks_.back().data.get());
    size_t total = 0;
    for (const Block& b : blocks_) total += b.used;
    s.reserve(s.size() + total);
    for (const Block& b : blocks_) s.append(b.data.get(), b.used);
  }

  void next_block(size_t n) {
    if (!blocks_.empty()) blocks_.back().used = static_cast<size_t>(p_ - blocks_.back().data.get());
    next_size_ = std::min(next_size_ * 2, size_t{1} << 20);
    const size_t size = std::max(n, next_size_);
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), 0});
    p_ = blocks_.back().data.get();
    end_ = p_ + size;
  }

  std::vector<Block> blocks_;
  size_t next_size_ = size_t{2} << 10;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// A short token built on the stack and appended to the string in one piece; the same interface
// as Out. It is only made by append, which appends once the put has returned: appending may
// allocate, so it is no destructor's work, and when the put throws nothing is appended.
// Precondition: what is written, word overshoot included, fits kMax bytes (see quoted_bound and
// break_bound); room() and put() assert it.
class Token {
 public:
  static constexpr size_t kMax = 512;

  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Runs put(token), then appends what it wrote to `s`.
  template <typename Put>
  static void append(std::string& s, Put&& put) {
    Token t;
    put(t);
    s.append(t.buf_, static_cast<size_t>(t.p_ - t.buf_));
  }

  char* room([[maybe_unused]] size_t n) {
    assert(n <= static_cast<size_t>(buf_ + kMax - p_) && "token longer than its bound");
    return p_;
  }
  void done(char* p) { p_ = p; }
  void put(char c) {
    *room(1) = c;
    ++p_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    p_ += text.size();
  }

 private:
  Token() = default;

  char* p_ = buf_;
  char buf_[kMax];
};

// Bound of what a quoted string (every byte a six-byte escape) may take, word overshoot included.
constexpr size_t quoted_bound(size_t n) { return n * 6 + 2 + 8; }

// Writes a token of at most `bound` bytes through a Token when it fits one, else through an Out.
template <typename Write>
void write_token(std::string& s, size_t bound, Write write) {
  if (bound <= Token::kMax) {
    Token::append(s, write);
  } else {
    Out o(s);
    write(o);
  }
}

// Lays out shortest scientific digits ("d.ddde±XX" from std::to_chars) the way floats are written:
// plain decimal for 1e-5 <= |x| < 1e16 (integral values with ".0"), exponent form otherwise.
// Writes at most 32 bytes at `out`; returns the end.
char* layout_float(char* out, const char* first, const char* last) {
  const char* p = first;
  if (p < last && *p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  while (p < last && *p != 'e') {
    if (*p != '.' && n < 32) digits[n++] = *p;
    ++p;
  }
  int exp10 = 0;
  if (p < last && *p == 'e') {
    ++p;
    bool neg = false;
    if (p < last && (*p == '+' || *p == '-')) {
      neg = *p == '-';
      ++p;
    }
    while (p < last) exp10 = exp10 * 10 + (*p++ - '0');
    if (neg) exp10 = -exp10;
  }
  auto copy = [&out](const char* from, int count) {
    std::memcpy(out, from, static_cast<size_t>(count));
    out += count;
  };
  auto zeros = [&out](int count) {
    std::memset(out, '0', static_cast<size_t>(count));
    out += count;
  };
  const int k = exp10 - (n - 1);  // value = digits * 10^k
  const int kk = n + k;           // 10^(kk-1) <= |value| < 10^kk
  if (k >= 0 && kk <= 16) {
    copy(digits, n);
    zeros(k);
    copy(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    copy(digits, kk);
    *out++ = '.';
    copy(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    copy("0.", 2);
    zeros(-kk);
    copy(digits, n);
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      copy(digits + 1, n - 1);
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return out;
}

// Non-finite values cannot come from the reader; written as null so the output stays JSON.
template <typename O, typename F>
void put_float(O& o, F f) {
  if (!std::isfinite(f)) {
    o.put("null");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  char* p = o.room(40);
  o.done(layout_float(p, buf, r.ptr));
}

template <typename O, typename N>
void put_integer(O& o, N n) {
  char* p = o.room(24);
  o.done(std::to_chars(p, p + 24, n).ptr);
}

template <typename O>
void put_u128(O& o, u128 n) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  o.put(std::string_view(p, static_cast<size_t>(buf + sizeof buf - p)));
}

// The escape of one byte that needs one; returns the end.
char* put_escape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"':
      *p++ = '"';
      break;
    case '\\':
      *p++ = '\\';
      break;
    case '\b':
      *p++ = 'b';
      break;
    case '\t':
      *p++ = 't';
      break;
    case '\n':
      *p++ = 'n';
      break;
    case '\f':
      *p++ = 'f';
      break;
    case '\r':
      *p++ = 'r';
      break;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
  }
  return p;
}

// Bytes that need an escape in a JSON string.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// `s` quoted and escaped. Eight bytes at a time are stored and then tested, so plain text is
// copied by words; the room asked for covers the last word's overshoot.
template <typename O>
void put_quoted(O& o, std::string_view s) {
  const char* in = s.data();
  const char* end = in + s.size();
  char* p = o.room(s.size() + 2 + 8);
  *p++ = '"';
  for (;;) {
    while (end - in >= 8) {
      const uint64_t w = detail::load_word(in);
      std::memcpy(p, &w, 8);
      const uint64_t m = detail::escape_bytes(w);
      if (m != 0) {
        const size_t k = detail::first_flagged(m);
        in += k;
        p += k;
        break;
      }
      in += 8;
      p += 8;
    }
    while (in < end && !needs_escape(static_cast<unsigned char>(*in))) *p++ = *in++;
    if (in == end) break;
    o.done(p);
    p = o.room(static_cast<size_t>(end - in) + 6 + 1 + 8);  // this escape, the rest, the quote
    p = put_escape(p, static_cast<unsigned char>(*in++));
  }
  *p++ = '"';
  o.done(p);
}

// Spaces to copy indentation from, 32 bytes at a time.
constexpr std::string_view kSpaces = "                                ";
static_assert(kSpaces.size() == 32);

// Bound of what a line break with its comma and indentation may take, the last block's overshoot
// included.
constexpr size_t break_bound(size_t level) { return level * 2 + 2 + kSpaces.size(); }

// An optional comma, a line feed and `level` * 2 spaces (copied by fixed blocks from a constant
// run; the room asked for covers the last block's overshoot).
template <typename O>
void put_break(O& o, bool comma, size_t level) {
  const size_t n = level * 2;
  char* p = o.room(break_bound(level));
  if (comma) *p++ = ',';
  *p++ = '\n';
  for (size_t i = 0; i < n; i += kSpaces.size()) std::memcpy(p + i, kSpaces.data(), kSpaces.size());
  o.done(p + n);
}

// What goes before an element or member of a container: a comma unless it is the first, and in
// pretty form a line break and the indentation of `level`.
template <typename O>
void put_separator(O& o, bool pretty, bool first, size_t level) {
  if (pretty) {
    put_break(o, !first, level);
  } else if (!first) {
    o.put(',');
  }
}
constexpr size_t separator_bound(bool pretty, size_t level) { return pretty ? break_bound(level) : 1; }

template <typename O>
void put_scalar(O& o, const Value& v) {
  if (v.is_string()) {
    put_quoted(o, v.as_string());
  } else if (v.is_u64()) {
    put_integer(o, v.as_u64());
  } else if (v.is_i64()) {
    put_integer(o, v.as_i64());
  } else if (v.is_f64()) {
    put_float(o, v.as_f64());
  } else if (v.is_bool()) {
    o.put(v.as_bool() ? std::string_view("true") : std::string_view("false"));
  } else {
    o.put("null");
  }
}

template <typename O>
void put_compact(O& o, const Value& v) {
  if (v.is_array()) {
    o.put('[');
    bool first = true;
    for (const Value& e : v.as_array()) {
      if (!first) o.put(',');
      first = false;
      put_compact(o, e);
    }
    o.put(']');
  } else if (v.is_object()) {
    o.put('{');
    bool first = true;
    for (const auto& [k, e] : v.as_object()) {
      if (!first) o.put(',');
      first = false;
      put_quoted(o, k);
      o.put(':');
      put_compact(o, e);
    }
    o.put('}');
  } else {
    put_scalar(o, v);
  }
}

// "[]"/"{}" when empty, else one element per line one level deeper and the closing bracket on a
// line of its own at `level`.
template <typename O>
void put_pretty(O& o, const Value& v, size_t level) {
  if (v.is_array()) {
    const Array& items = v.as_array();
    if (items.empty()) {
      o.put("[]");
      return;
    }
    o.put('[');
    bool first = true;
    for (const Value& e : items) {
      put_break(o, !first, level + 1);
      first = false;
      put_pretty(o, e, level + 1);
    }
    put_break(o, false, level);
    o.put(']');
  } else if (v.is_object()) {
    const Object& members = v.as_object();
    if (members.empty()) {
      o.put("{}");
      return;
    }
    o.put('{');
    bool first = true;
    for (const auto& [k, e] : members) {
      put_break(o, !first, level + 1);
      first = false;
      put_quoted(o, k);
      o.put(": ");
      put_pretty(o, e, level + 1);
    }
    put_break(o, false, level);
    o.put('}');
  } else {
    put_scalar(o, v);
  }
}

size_t decimal_digits(uint64_t n) {
  size_t count = 1;
  for (; n >= 10000; n /= 10000) count += 4;
  for (; n >= 10; n /= 10) ++count;
  return count;
}

// The bytes a tree takes written, counting strings as if nothing needed an escape and floats at
// their longest: for most documents a close bound, so the buffer is opened once, ahead.
size_t tree_size(const Value& v, bool pretty, size_t level) {
  if (v.is_string()) return v.as_string().size() + 2;
  if (v.is_u64()) return decimal_digits(v.as_u64());
  if (v.is_i64()) return 1 + decimal_digits(0 - static_cast<uint64_t>(v.as_i64()));
  if (v.is_f64()) return 24;
  if (v.is_bool()) return 5;
  if (v.is_null()) return 4;
  const size_t item_break = pretty ? 2 + (level + 1) * 2 : 1;  // ",\n" and indentation, or ","
  const size_t close_break = pretty ? 1 + level * 2 : 0;
  size_t n = 2 + close_break;
  if (v.is_array()) {
    for (const Value& e : v.as_array()) n += item_break + tree_size(e, pretty, level + 1);
  } else {
    for (const auto& [k, e] : v.as_object()) n += item_break + k.size() + 4 + tree_size(e, pretty, level + 1);
  }
  return n;
}

}  // namespace

size_t written_size(const Value& v, Style style, int level) {
  return tree_size(v, style == Style::Pretty, static_cast<size_t>(level < 0 ? 0 : level));
}

void append_quoted(std::string& out, std::string_view s) {
  Out o(out);
  put_quoted(o, s);
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

void append_f64(std::string& out, double f) {
  Out o(out);
  put_float(o, f);
}

void append_f32(std::string& out, float f) {
  Out o(out);
  put_float(o, f);
}

std::string format_f64(double f) {
  std::string out;
  append_f64(out, f);
  return out;
}

void append_compact(std::string& out, const Value& v) {
  BlockOut::append(out, [&v](BlockOut& o) { put_compact(o, v); });
}

void append_pretty(std::string& out, const Value& v, int level) {
  const size_t at = static_cast<size_t>(level < 0 ? 0 : level);
  BlockOut::append(out, [&v, at](BlockOut& o) { put_pretty(o, v, at); });
}

std::string write_compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string write_pretty(const Value& v, int level) {
  std::string out;
  append_pretty(out, v, level);
  return out;
}

std::string write(const Value& v, Style style, int level) {
  return style == Style::Pretty ? write_pretty(v, level) : write_compact(v);
}

// --- Writer ----------------------------------------------------------------------------------------

Writer::Writer(std::string& out, Style style, int level)
    : out_(out), style_(style), base_level_(level < 0 ? 0 : level) {}

size_t Writer::level() const { return static_cast<size_t>(base_level_) + stack_.size(); }

// The separator before an element of the open container (a member's comes with its key).
void Writer::next_item() {
  Frame& top = stack_.back();
  write_token(out_, separator_bound(pretty(), level()),
              [&](auto& o) { put_separator(o, pretty(), top.empty, level()); });
  top.empty = false;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) next_item();
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::u64(uint64_t n) {
  before_value();
  Token::append(out_, [n](Token& o) { put_integer(o, n); });
}

void Writer::i64(int64_t n) {
  before_value();
  Token::append(out_, [n](Token& o) { put_integer(o, n); });
}

void Writer::f64(double f) {
  before_value();
  Token::append(out_, [f](Token& o) { put_float(o, f); });
}

void Writer::f32(float f) {
  before_value();
  Token::append(out_, [f](Token& o) { put_float(o, f); });
}

void Writer::u128(tovi::u128 n) {
  before_value();
  Token::append(out_, [n](Token& o) { put_u128(o, n); });
}

void Writer::string(std::string_view s) {
  before_value();
  write_token(out_, quoted_bound(s.size()), [&](auto& o) { put_quoted(o, s); });
}

void Writer::value(const Value& v) {
  before_value();
  Out o(out_);
  if (style_ == Style::Pretty) {
    put_pretty(o, v, level());
  } else {
    put_compact(o, v);
  }
}

void Writer::raw_value(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Frame{true, true});
}

// The separator before the member, the key and its colon, as one token.
void Writer::key(std::string_view k) {
  Frame& top = stack_.back();
  write_token(out_, separator_bound(pretty(), level()) + quoted_bound(k.size()) + 2, [&](auto& o) {
    put_separator(o, pretty(), top.empty, level());
    put_quoted(o, k);
    o.put(pretty() ? std::string_view(": ") : std::string_view(":"));
  });
  top.empty = false;
  after_key_ = true;
}

void Writer::end_object() { end_container('}'); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame{false, true});
}

void Writer::end_array() { end_container(']'); }

// In pretty form a container with members or elements closes on a line of its own.
void Writer::end_container(char close) {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (style_ == Style::Pretty && !f.empty) {
    write_token(out_, break_bound(level()) + 1, [&](auto& o) {
      put_break(o, false, level());
      o.put(close);
    });
  } else {
    out_.push_back(close);
  }
}

}  // namespace tovi::json
