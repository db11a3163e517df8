// The reader's message texts, built in one place so every reader words them the same way.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   json::describe(json::Value(uint64_t{5}));          // "integer `5`"
//   json::describe(json::Value("x"));                  // "string \"x\""
//   json::invalid_type(found, "a string");             // "invalid type: integer `5`, expected a string"
//   json::unknown_variant("Task", {"task", "join"});   // "unknown variant `Task`, expected `task` or `join`"
//
// These return the bare message; a reader over text adds " at line {L} column {C}" (see
// Reader::error and Source::error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/buffered.h"
#include "json/value.h"

namespace tovi::json {

// What a reader found, for "invalid type"/"invalid value" texts: null; boolean `true`;
// integer `5` / integer `-1`; floating point `1.5` (the writer's float form); string "text" (quoted
// and escaped like the writer does); sequence (any array); map (any object).
std::string describe(const Value& found);
std::string describe(const BufferedValue& found);
std::string describe_integer(uint64_t n);  // "integer `5`"
std::string describe_integer(int64_t n);   // "integer `-1`"
std::string describe_float(double f);      // "floating point `1.5`"
std::string describe_string(std::string_view s);  // "string \"s\""

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_type(const std::string& found, std::string_view expected);
std::string invalid_type(const char* found, std::string_view expected);
std::string invalid_type(const Value& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(size_t n, std::string_view expected);
// "missing field `{key}`" / "duplicate field `{key}`"
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `{name}`, expected {list}": the names in declaration order, "`a`" for one,
// "`a` or `b`" for two, "one of `a`, `b`, `c`" for more (names inserted as they are).
std::string unknown_variant(std::string_view name, const std::vector<std::string>& names);
std::string expected_variants(const std::vector<std::string>& names);

// Expected-words of records: "struct X" and "struct X with N elements" ("element" for N = 1).
std::string struct_expected(std::string_view name);
std::string struct_length_expected(std::string_view name, size_t fields);
// "adjacently tagged enum X"
std::string tagged_expected(std::string_view name);
// "{n} elements in sequence" / "1 element in sequence" (surplus array elements of a buffered value)
std::string in_sequence_expected(size_t n);

// The syntax messages of the text reader, for hand-written readers that need one.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

}  // namespace tovi::json
