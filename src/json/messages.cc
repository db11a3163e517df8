/*
 * Builds the human-readable error texts that the readers return. A found value is first turned
 * into a short description (its kind, plus the literal text for scalars), then joined into fixed
 * phrasings such as "invalid type: X, expected Y" or "missing field `k`". Containers are described
 * only by kind, never by content. Integers and floats go through different formatters.
 */
#include "json/messages.h"

#include "json/writer.h"

namespace tovi::json {

std::string describe_integer(uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_integer(int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_float(double f) { return "floating point `" + format_f64(f) + "`"; }

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_quoted(out, s);
  return out;
}

// Numbers are tested as u64 first, then i64. Only a number that neither test accepts is described
// in the floating point form. The trailing return covers a kind value outside the listed cases.
std::string describe(const Value& found) {
  switch (found.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      if (found.is_u64()) return describe_integer(found.as_u64());
      if (found.is_i64()) return describe_integer(found.as_i64());
      return describe_float(found.as_f64());
    case Kind::String:
      return describe_string(found.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

// A buffered array or object is named by kind alone; anything else is described through its
// scalar, so both describe overloads give the same words for the same value.
std::string describe(const BufferedValue& found) {
  if (found.is_array()) return "sequence";
  if (found.is_object()) return "map";
  return describe(found.scalar());
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

// Both of these forward to the string_view form, so a std::string or a literal gets an exact match
// beside the Value overload.
std::string invalid_type(const std::string& found, std::string_view expected) {
  return invalid_type(std::string_view(found), expected);
}

std::string invalid_type(const char* found, std::string_view expected) {
  return invalid_type(std::string_view(found), expected);
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return invalid_type(describe(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_length(size_t n, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(n) + ", expected ";
  out.append(expected);
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out.append(key).append("`");
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out.append(key).append("`");
  return out;
}

// Worked cases: {} gives "no variants", {"A"} gives "`A`", {"A","B"} gives "`A` or `B`", and
// {"A","B","C"} gives "one of `A`, `B`, `C`".
std::string expected_variants(const std::vector<std::string>& names) {
  std::string out;
  if (names.empty()) return "no variants";
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

std::string unknown_variant(std::string_view name, const std::vector<std::string>& names) {
  std::string out = "unknown variant `";
  out.append(name).append("`, expected ").append(expected_variants(names));
  return out;
}

std::string struct_expected(std::string_view name) {
  std::string out = "struct ";
  out.append(name);
  return out;
}

// The noun follows the count: ("P", 1) gives "struct P with 1 element", while ("P", 2) gives
// "struct P with 2 elements".
std::string struct_length_expected(std::string_view name, size_t fields) {
  std::string out = "struct ";
  out.append(name).append(" with ").append(std::to_string(fields));
  out.append(fields == 1 ? " element" : " elements");
  return out;
}

std::string tagged_expected(std::string_view name) {
  std::string out = "adjacently tagged enum ";
  out.append(name);
  return out;
}

// The same singular rule applies here: 1 gives "1 element in sequence", and 0 or 2 give
// "elements".
std::string in_sequence_expected(size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace tovi::json
