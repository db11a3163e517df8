/*
 * Renders one LogEvent as one line of text: time stamp, padded level, target, escaped message and
 * fields, with terminal escape styling when colour is on. format_log_line builds the line piece by
 * piece; styled wraps a piece in a style code and the reset code, and append_escaped keeps every
 * text on one line.
 */
#include "bindings/log_line.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace tovi::bindings {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each listed level gets its own code; any other value gets an empty code, so only the reset
// follows.
std::string_view level_color(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "\x1b[31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Trace: return "\x1b[35m";
  }
  return "";
}

// Appends `text` with control characters escaped (and, when quoting, '"' and '\\' too).
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (quoted && (c == '"' || c == '\\')) (out += '\\') += c;
    else if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u{%x}", byte);
      out += hex;
    } else {
      out += c;
    }
  }
}

void append_value(std::string& out, const LogValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::string_view text) const {
      out += '"';
      append_escaped(out, text, true);
      out += '"';
    }
    void operator()(int64_t n) const { out += std::to_string(n); }
    void operator()(uint64_t n) const { out += std::to_string(n); }
    void operator()(double x) const {
      char digits[32];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x);
      // When to_chars fails, nothing is appended after the field's '='.
      out.append(digits, ec == std::errc() ? end : digits);
    }
    void operator()(bool flag) const { out += flag ? "true" : "false"; }
  };
  std::visit(Visitor{out}, value.get());
}

void styled(std::string& out, bool color, std::string_view style, std::string_view text) {
  if (color) out += style;
  out += text;
  if (color) out += kReset;
}

}  // namespace

std::string format_log_time(u128 time_ns) {
  // Whole seconds go to gmtime_r and the remainder is truncated to microseconds: 1500000123456 ns
  // gives 1500 s and 123 µs, printed as ".000123".
  auto seconds = static_cast<time_t>(time_ns / 1000000000u);
  auto micros = static_cast<unsigned>((time_ns % 1000000000u) / 1000u);
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
  return text;
}

std::string format_log_line(const LogEvent& event, u128 time_ns, bool color) {
  std::string line;
  styled(line, color, kDim, format_log_time(time_ns));
  line += ' ';
  std::string_view name = log_level_name(event.level);
  // Right-aligns the level in five columns: a four-letter name gets one leading space.
  line.append(5 - name.size(), ' ');
  styled(line, color, level_color(event.level), name);
  line += ' ';
  // The colon after the target sits inside the dimmed span.
  styled(line, color, kDim, std::string(event.target) + ":");
  if (!event.message.empty()) {
    line += ' ';
    append_escaped(line, event.message, false);
  }
  for (const LogField& field : event.fields) {
    line += ' ';
    styled(line, color, kItalic, field.name);
    styled(line, color, kDim, "=");
    append_value(line, field.value);
  }
  line += '\n';
  return line;
}

}  // namespace tovi::bindings
