// Declarative records: one table of fields per record type drives its reader (from JSON text with
// positions, from a buffered value, from a value tree) and its compact and pretty writers.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   struct WriteFileParams { std::string path; std::string content; };
//   inline const json::RecordTable<WriteFileParams>& write_file_params_table() {
//     static const NoDestructor table(json::RecordTable<WriteFileParams>("WriteFileParams", {
//         json::required("path", &WriteFileParams::path),
//         json::required("content", &WriteFileParams::content)}));
//     return *table;
//   }
//   Result<WriteFileParams> p = json::read_record(args_tree, write_file_params_table());  // no position
//   Result<WriteFileParams> q = json::read_record_text(text, write_file_params_table());  // "... at line L column C"
//   std::string line = json::write_record_compact(*q, write_file_params_table());        // {"path":..,"content":..}
//   std::string doc = json::write_record_pretty(*q, write_file_params_table());          // level 0
//
//   // Field kinds (the codec is picked from the member type unless one is given):
//   json::required("id", &R::id)                                  // missing key: "missing field `id`"
//   json::optional("output_key", &R::output_key)                  // std::optional<M>: missing or null = none
//   json::defaulted("nodes", &R::nodes, json::list_of(node_table().codec()))   // missing = {} / []
//   json::defaulted("input", &R::input, json::Value::object())    // missing = the given value
//   json::required("created_at", &R::created_at)                  // u128 member: a 128-bit time
//   json::optional("retry_policy", &R::retry, retry_table())       // nested record (or EnumTable, TaggedTable)
//   json::defaulted("content", &R::content, std::string()).with_alias("output")   // two keys, one field
//   json::optional("tool_call_id", &R::tool_call_id).omit_when_absent()      // left out when none
//   json::custom<R>("x", json::Presence::Required, read_fn, write_fn)        // hand-written value
//
// Reading (all three sources):
// - An object: members in any order, keys matched byte for byte after unescaping; unknown keys are
//   skipped with their value (or set aside, see set_aside_unknown); a known key (or its alias) seen
//   twice gives "duplicate field `k`" as soon as the key is read. At the closing brace the first
//   missing required field in declaration order gives "missing field `k`"; default fields take
//   their defaults; optional fields stay none.
// - An array (unless object_only()): the field values in declaration order, optional fields given
//   as a value or null. At the first missing element a default field takes its default and the next
//   field is tried; any other field gives "invalid length {p}, expected struct X with N elements"
//   (p the zero-based position; "element" when N = 1). A surplus element: see
//   Source::end_fixed_array ("trailing characters" from text).
// - Anything else: "invalid type: {found}, expected struct X".
// - Errors raised at the end of an object or array carry the closing bracket's position; a type
//   error the position of the value; a duplicate the end of the key.
//
// Writing: every field in declaration order (none as null unless omit_when_absent), compact or
// pretty at a given indentation level. Tables are immutable after construction and may be shared by
// any number of threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/buffered.h"
#include "json/codec.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/source.h"
#include "json/value.h"
#include "json/writer.h"

namespace tovi::json {

enum class Presence : uint8_t {
  Required,  // missing key: "missing field `k`"; missing array element: invalid length
  Optional,  // missing key: left as constructed (none); the array element is still required
  Default,   // missing key or missing array element: the default value
};

template <typename T>
struct Field {
  // What a field does, as plain functions over its binding: the member, codec and default it was
  // made with (immutable, shared by the copies of the field).
  using ReadFn = Status (*)(const void* binding, Source& src, T& out);
  using WriteFn = void (*)(const void* binding, Writer& w, const T& in);
  using DefaultFn = void (*)(const void* binding, T& out);
  using AbsentFn = bool (*)(const void* binding, const T& in);

  std::string key;
  std::string alias;  // a second key for the same field ("" = none); both present = duplicate
  Presence presence = Presence::Required;
  bool omit_if_absent = false;  // writing: leave the member out when is_absent says so
  bool write_only = false;      // not read; write writes its own keys (see write_only())
  ReadFn read_fn = nullptr;
  WriteFn write_fn = nullptr;
  DefaultFn default_fn = nullptr;  // Default presence only
  AbsentFn absent_fn = nullptr;    // optional members only
  std::shared_ptr<const void> binding;

  // Reads the member's value into the record.
  Status read(Source& src, T& out) const { return read_fn(binding.get(), src, out); }
  // Writes the member's value (custom and write-only fields: see custom()/write_only()).
  void write(Writer& w, const T& in) const { write_fn(binding.get(), w, in); }
  // Default presence: stores the default into the record.
  bool has_default() const { return default_fn != nullptr; }
  void set_default(T& out) const { default_fn(binding.get(), out); }
  // Whether the member is absent in this record (never, for fields that are not optional).
  bool is_absent(const T& in) const { return absent_fn != nullptr && absent_fn(binding.get(), in); }

  // A second key naming the same field (e.g. "output" beside "content").
  Field& with_alias(std::string second_key) & {
    alias = std::move(second_key);
    return *this;
  }
  Field&& with_alias(std::string second_key) && {
    alias = std::move(second_key);
    return std::move(*this);
  }
  // The member is left out of written JSON when absent (std::optional members only).
  Field& omit_when_absent() & {
    omit_if_absent = true;
    return *this;
  }
  Field&& omit_when_absent() && {
    omit_if_absent = true;
    return std::move(*this);
  }
};

// Anything that yields a Codec<M>: a Codec<M> itself, or a table with codec() (RecordTable<M>,
// EnumTable<M>, TaggedTable<M>).
template <typename M, typename C>
Codec<M> as_codec(const C& c);

// --- Field factories ------------------------------------------------------------------------------
template <typename T, typename M>
Field<T> required(std::string key, M T::*member);
template <typename T, typename M, typename C>
Field<T> required(std::string key, M T::*member, const C& codec);

// The member is a std::optional<M>: missing key or null gives none; none is written as null.
template <typename T, typename M>
Field<T> optional(std::string key, std::optional<M> T::*member);
template <typename T, typename M, typename C>
Field<T> optional(std::string key, std::optional<M> T::*member, const C& codec);

// Missing key (or missing array element) gives `M{}` / the given default; a present value is read
// by the member's codec (so null is refused for lists and maps, and kept for a Value). The third
// argument is the default when it converts to M, otherwise the codec.
template <typename T, typename M>
Field<T> defaulted(std::string key, M T::*member);
template <typename T, typename M>
Field<T> defaulted(std::string key, M T::*member, std::type_identity_t<M> default_value);
template <typename T, typename M, typename C>
  requires(!std::is_convertible_v<const C&, M>)
Field<T> defaulted(std::string key, M T::*member, const C& codec);
template <typename T, typename M, typename C>
Field<T> defaulted(std::string key, M T::*member, std::type_identity_t<M> default_value, const C& codec);

// A field read and written by hand: `read` reads the member's value (the key has been matched);
// `write` writes the value only (the key is written before it). For Presence::Default give
// `set_default`.
template <typename T>
Field<T> custom(std::string key, Presence presence, Status (*read)(Source&, T&), void (*write)(Writer&, const T&),
                void (*set_default)(T&) = nullptr);

// Written only, never read or counted in the array form: `write` writes its own key(s) and values
// at this point of the member order, e.g. a node's flattened kind fields.
template <typename T>
Field<T> write_only(void (*write)(Writer&, const T&));

// --- Record tables ------------------------------------------------------------------------------
template <typename T>
class RecordTable {
 public:
  // `name` is the record's name in "struct X" texts. T must be default-constructible; fields start
  // from T{} (so optional members start as none).
  RecordTable(std::string name, std::vector<Field<T>> fields);

  // No array form: an array gives "invalid type: sequence, expected struct X".
  RecordTable&& object_only() && {
    object_only_ = true;
    return std::move(*this);
  }
  // Members with unknown keys are kept (document order, repeats kept) instead of skipped, and
  // handed to `finish` at the closing brace after the missing-field check. A failure of `finish`
  // (a bare message) is reported at the closing brace's position. Used for flattened content such
  // as a node's kind. With the array form, `finish` gets no members.
  using FinishFn = Status (*)(BufferedValue::Members& rest, T& out);
  RecordTable&& set_aside_unknown(FinishFn finish) && {
    finish_ = std::move(finish);
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const std::vector<Field<T>>& fields() const { return fields_; }
  // Number of readable fields (the array form's length).
  size_t length() const { return readable_; }

  // Reads one record from the next value of the source.
  Status read(Source& src, T& out) const;
  // Writes the record as an object.
  void write(Writer& w, const T& in) const;
  // The same, except that `own_value(key)` (a std::string_view) is called after each member's key
  // is written and may write that member's value itself, returning true, in place of the field's:
  // for a writer that keeps the texts of some members and places them as they are.
  template <typename OwnValue>
  void write(Writer& w, const T& in, OwnValue&& own_value) const;
  Codec<T> codec() const {
    return Codec<T>{[this](Source& s, T& o) { return read(s, o); },
                    [this](Writer& w, const T& i) { write(w, i); }};
  }

 private:
  Status read_object(Source& src, T& out) const;
  Status read_array(Source& src, T& out) const;
  int find_field(std::string_view key) const;

  std::string name_;
  std::vector<Field<T>> fields_;
  size_t readable_ = 0;
  bool object_only_ = false;
  FinishFn finish_ = nullptr;
};

// --- Whole texts and values ------------------------------------------------------------------------
// One record from a whole text (only whitespace around it), errors with position.
template <typename T>
Result<T> read_record_text(std::string_view text, const RecordTable<T>& table);
// From a buffered value / a value tree: errors without position.
template <typename T>
Result<T> read_record(const BufferedValue& value, const RecordTable<T>& table);
template <typename T>
Result<T> read_record(const Value& value, const RecordTable<T>& table);

// Any codec over a whole text / a value tree (e.g. a top-level map of records).
template <typename T>
Result<T> read_text(std::string_view text, const Codec<T>& codec);
template <typename T>
Result<T> read_tree(const Value& value, const Codec<T>& codec);

template <typename T>
std::string write_record_compact(const T& in, const RecordTable<T>& table);
template <typename T>
std::string write_record_pretty(const T& in, const RecordTable<T>& table, int level = 0);
template <typename T>
std::string write_record(const T& in, const RecordTable<T>& table, Style style, int level = 0);
// Any codec.
template <typename T>
std::string write_with(const T& in, const Codec<T>& codec, Style style, int level = 0);

}  // namespace tovi::json

#include "json/record_impl.h"
