#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tovi::json {
namespace {

// 1 for the bytes that need an escape: the quotation mark, the reverse solidus, controls < 0x20.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

struct EscapeTable {
  bool v[256];
  constexpr EscapeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = needs_escape(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscape;

// Lays out shortest scientific digits ("d.ddde±XX" from std::to_chars) the way floats are written:
// plain decimal for 1e-5 <= |x| < 1e16 (integral values with ".0"), exponent form otherwise.
void layout_float(std::string& out, const char* first, const char* last) {
  const char* p = first;
  if (p < last && *p == '-') {
    out.push_back('-');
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
  const int k = exp10 - (n - 1);  // value = digits * 10^k
  const int kk = n + k;           // 10^(kk-1) <= |value| < 10^kk
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

void append_u64(std::string& out, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_u128(std::string& out, u128 n) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void indent(std::string& out, size_t level) { out.append(level * 2, ' '); }

void write_compact_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out.append("null");
      return;
    case Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Kind::Number:
      if (v.is_u64()) {
        append_u64(out, v.as_u64());
      } else if (v.is_i64()) {
        append_i64(out, v.as_i64());
      } else {
        append_f64(out, v.as_f64());
      }
      return;
    case Kind::String:
      append_quoted(out, v.as_string());
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, k);
        out.push_back(':');
        write_compact_value(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_pretty_value(std::string& out, const Value& v, size_t level);

// "[]"/"{}" when empty, else one element per line one level deeper and the closing bracket on a
// line of its own at `level`.
template <typename Container, typename WriteElement>
void write_pretty_container(std::string& out, const Container& c, char open, char close, size_t level,
                            WriteElement write_element) {
  out.push_back(open);
  if (c.empty()) {
    out.push_back(close);
    return;
  }
  bool first = true;
  for (const auto& e : c) {
    out.append(first ? "\n" : ",\n");
    first = false;
    indent(out, level + 1);
    write_element(e);
  }
  out.push_back('\n');
  indent(out, level);
  out.push_back(close);
}

void write_pretty_value(std::string& out, const Value& v, size_t level) {
  switch (v.kind()) {
    case Kind::Array:
      write_pretty_container(out, v.as_array(), '[', ']', level,
                             [&](const Value& e) { write_pretty_value(out, e, level + 1); });
      return;
    case Kind::Object:
      write_pretty_container(out, v.as_object(), '{', '}', level, [&](const Object::value_type& m) {
        append_quoted(out, m.first);
        out.append(": ");
        write_pretty_value(out, m.second, level + 1);
      });
      return;
    default:
      write_compact_value(out, v);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kEscape.v[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

// Non-finite values cannot come from the reader; written as null so the output stays JSON.
template <typename F>
void append_float(std::string& out, F f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  layout_float(out, buf, r.ptr);
}

void append_f64(std::string& out, double f) { append_float(out, f); }
void append_f32(std::string& out, float f) { append_float(out, f); }

std::string format_f64(double f) {
  std::string out;
  append_f64(out, f);
  return out;
}

std::string write_compact(const Value& v) {
  std::string out;
  write_compact_value(out, v);
  return out;
}

std::string write_pretty(const Value& v, int level) {
  std::string out;
  write_pretty_value(out, v, static_cast<size_t>(level < 0 ? 0 : level));
  return out;
}

std::string write(const Value& v, Style style, int level) {
  return style == Style::Pretty ? write_pretty(v, level) : write_compact(v);
}

// --- Writer ----------------------------------------------------------------------------------------

Writer::Writer(std::string& out, Style style, int level)
    : out_(out), style_(style), base_level_(level < 0 ? 0 : level) {}

void Writer::newline_indent(size_t level) {
  out_.push_back('\n');
  indent(out_, level);
}

// Before an element or member of the open container: the separator, and in pretty form the line
// break and indentation.
void Writer::next_item() {
  Frame& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent(static_cast<size_t>(base_level_) + stack_.size());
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
  append_u64(out_, n);
}

void Writer::i64(int64_t n) {
  before_value();
  append_i64(out_, n);
}

void Writer::f64(double f) {
  before_value();
  append_f64(out_, f);
}

void Writer::f32(float f) {
  before_value();
  append_f32(out_, f);
}

void Writer::u128(tovi::u128 n) {
  before_value();
  append_u128(out_, n);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::value(const Value& v) {
  before_value();
  if (style_ == Style::Pretty) {
    write_pretty_value(out_, v, static_cast<size_t>(base_level_) + stack_.size());
  } else {
    write_compact_value(out_, v);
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

void Writer::key(std::string_view k) {
  next_item();
  append_quoted(out_, k);
  if (style_ == Style::Pretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::end_object() {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (style_ == Style::Pretty && !f.empty) newline_indent(static_cast<size_t>(base_level_) + stack_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame{false, true});
}

void Writer::end_array() {
  const Frame f = stack_.back();
  stack_.pop_back();
  if (style_ == Style::Pretty && !f.empty) newline_indent(static_cast<size_t>(base_level_) + stack_.size());
  out_.push_back(']');
}

}  // namespace tovi::json
