/*
 * Evaluates the small condition language of workflow decisions against a context object: a dotted
 * path alone, a path with "!" in front, or a path compared with "==" or "!=" to a literal. Paths
 * are followed member by member through nested values; literals read as quoted strings, null,
 * booleans, 64-bit integers, finite decimal floats or else bare text. decision_output wraps the
 * verdict as {"matched": bool}.
 */
#include "core/workflow/conditions.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "base/white_space.h"

namespace tovi::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a condition's path: "context." is dropped once from the front; absent is null.
json::Value path_value(const json::Object& values, std::string_view path) {
  constexpr std::string_view kContextPrefix = "context.";
  // Only one "context." is removed, so "context.context.x" looks up member "context" and then "x".
  if (path.size() >= kContextPrefix.size() && path.substr(0, kContextPrefix.size()) == kContextPrefix) {
    path.remove_prefix(kContextPrefix.size());
  }
  const json::Value* found = find_context_path(values, path);
  return found ? *found : json::Value();
}

// Whether the text is "inf", "infinity" or "nan" in any ASCII case (no sign).
bool is_non_finite_word(std::string_view text) {
  std::string lower = ascii_lowercase(text);
  return lower == "inf" || lower == "infinity" || lower == "nan";
}

// The decimal float form: digits with an optional point (at least one digit in all), then an
// optional exponent with an optional sign and at least one digit. The sign is already removed.
bool is_decimal_float(std::string_view text) {
  size_t i = 0;
  size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Digits before and after the point count together, so "5." and ".5" pass while "." and "e5"
  // fail; "1e" fails for lack of exponent digits and "1x" for leftover text.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

// strtod in the "C" locale, whatever locale the host process has set.
double parse_c_double(const std::string& text) {
  // Made once and shared by every call; under a host locale with a decimal comma, strtod would
  // otherwise stop at the point and read "1.5" as 1.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::optional<json::Value> parse_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+".
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // An out-of-range value such as "9223372036854775808" fails here and falls through to
  // parse_float, becoming a double.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return json::Value(static_cast<long long>(value));
}

std::optional<json::Value> parse_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // Infinity and NaN words, and overflowing values such as "1e999", become null rather than a
  // non-finite number.
  if (is_non_finite_word(body)) return json::Value();
  if (!is_decimal_float(body)) return std::nullopt;
  double value = parse_c_double(std::string(text));
  if (!std::isfinite(value)) return json::Value();
  return json::Value(value);
}

}  // namespace

const json::Value* find_context_path(const json::Object& values, std::string_view path) {
  // "a.b" looks up a in values and then b inside it; an empty segment, as in "a..b", is looked up
  // as the empty member name.
  if (path.empty()) return nullptr;
  size_t dot = path.find('.');
  std::string_view first = path.substr(0, dot);
  auto it = values.find(first);
  if (it == values.end()) return nullptr;
  const json::Value* current = &it->second;
  while (dot != std::string_view::npos) {
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    current = current->find(path.substr(0, dot));
    if (current == nullptr) return nullptr;
  }
  return current;
}

std::optional<json::Value> resolve_context_path(const json::Object& values, std::string_view path) {
  if (const json::Value* found = find_context_path(values, path)) return *found;
  return std::nullopt;
}

bool evaluate_condition(std::string_view condition, const json::Object& values) {
  std::string_view t = trim_white_space(condition);
  // "==" is tried first and its first occurrence splits the text, so "a == b != c" compares path a
  // with the bare-text literal "b != c".
  for (std::string_view op : {std::string_view("=="), std::string_view("!=")}) {
    size_t at = t.find(op);
    if (at == std::string_view::npos) continue;
    // The left side is always a path, never a literal; a missing path gives null, so "x == null"
    // holds when x is absent.
    json::Value left = path_value(values, trim_white_space(t.substr(0, at)));
    json::Value right = parse_literal(trim_white_space(t.substr(at + op.size())));
    return op == "==" ? left == right : left != right;
  }
  // Only one leading "!" negates: "!!x" looks up the path "!x".
  if (!t.empty() && t.front() == '!') return !is_truthy(path_value(values, trim_white_space(t.substr(1))));
  return is_truthy(path_value(values, t));
}

json::Value parse_literal(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // Matching quotes of either kind are stripped with no unescaping; mismatched ones, as in 'a",
  // leave the whole text as a bare string.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    return json::Value(t.substr(1, t.size() - 2));
  }
  // Keywords match in any ASCII case, so "TRUE" and "Null" count, while a quoted "true" stays a
  // string.
  std::string lower = ascii_lowercase(t);
  if (lower == "null") return json::Value();
  if (lower == "true") return json::Value(true);
  if (lower == "false") return json::Value(false);
  if (std::optional<json::Value> integer = parse_integer(t)) return *std::move(integer);
  if (std::optional<json::Value> number = parse_float(t)) return *std::move(number);
  // Everything else, the empty text included, stays a string.
  return json::Value(t);
}

bool is_truthy(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      return false;
    case json::Kind::Bool:
      return value.as_bool();
    case json::Kind::Number:
      switch (value.number_kind()) {
        case json::NumberKind::U64:
          return value.as_u64() != 0;
        case json::NumberKind::I64:
          return value.as_i64() != 0;
        case json::NumberKind::F64:
          return value.as_f64() != 0.0;
      }
      return true;
    case json::Kind::String: {
      // Strings are trimmed and compared in any case, so " No " and "FALSE" are false while "off"
      // and "0.0" are true.
      std::string word = ascii_lowercase(trim_white_space(value.as_string()));
      return !(word.empty() || word == "0" || word == "no" || word == "false");
    }
    case json::Kind::Array:
    case json::Kind::Object:
      return value.size() > 0;
  }
  return false;
}

json::Value decision_output(const json::Object& values, std::string_view condition) {
  json::Value output = json::Value::object();
  output.set("matched", json::Value(evaluate_condition(condition, values)));
  return output;
}

}  // namespace tovi::core
