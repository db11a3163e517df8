// Codecs: how one C++ type is read from a Source and written to a Writer. Record fields, lists,
// maps and enums are built from them; codec_for<T>() picks the usual one for a type.
// (examples compiled in tests/json/header_examples_test.cc)
//
//   json::Codec<std::vector<std::string>> c = json::codec_for<std::vector<std::string>>();
//   json::Codec<std::map<std::string, Item>> m = json::map_of(item_table().codec());
//   json::Codec<uint64_t> attempts = json::u64_codec("usize");
//
//   enum class Status : uint8_t { Pending, Resolved };           // values 0..n-1 in this order
//   const json::EnumTable<Status>& status_table() {
//     static const NoDestructor table(json::EnumTable<Status>("InterventionStatus", {"pending", "resolved"}));
//     return *table;
//   }
//   json::required("status", &Rec::status, status_table())       // a unit-enum field
//
// Expected words in "invalid type" texts: "a string", "a boolean", "usize"/"u64" (as given),
// "u32", "i64", "f64", "f32", "u128", "a sequence" (lists), "a map" (maps), "struct X" (records),
// "adjacently tagged enum X" (tagged enums). Integer readers refuse numbers out of their range with
// "invalid value: integer `n`, expected {word}" (negative for unsigned, too large for u32) and
// fractions/exponents/integers beyond 64 bits (floats) with "invalid type: floating point ...".
// Float readers take any number.
//
// A codec that refers to a table (records, enums) borrows it: keep tables in function-local statics
// that are never destroyed (`NoDestructor`, base/no_destructor.h), as worker threads may still use
// them while the process exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time_ns.h"
#include "json/buffered.h"
#include "json/messages.h"
#include "json/source.h"
#include "json/value.h"
#include "json/writer.h"

namespace tovi::json {

template <typename T>
struct Codec {
  std::function<Status(Source&, T&)> read;
  std::function<void(Writer&, const T&)> write;
};

// --- Scalars ---------------------------------------------------------------------------------
Codec<std::string> string_codec();                       // "a string"
Codec<bool> bool_codec();                                // "a boolean"
Codec<uint64_t> u64_codec(std::string expected = "usize");
Codec<uint32_t> u32_codec(std::string expected = "u32");
Codec<int64_t> i64_codec(std::string expected = "i64");
Codec<double> f64_codec(std::string expected = "f64");   // any number; written as a float
Codec<float> f32_codec(std::string expected = "f32");    // written in the shortest f32 form
// 128-bit times (see Reader::read_u128): a plain integer literal; written as digits.
Codec<u128> time_codec();
// The same, or null (none); none is written as null.
Codec<std::optional<u128>> optional_time_codec();
// Any JSON value (null included, a value like any other).
Codec<Value> value_codec();
// An array of any values ("a sequence"), as list_of(value_codec()) reads and writes one.
Codec<Array> array_codec();
Codec<BufferedValue> buffered_codec();

// Field-level value readers, usable from hand-written readers (same texts as the codecs).
Status read_string(Source& src, std::string& out);
Status read_bool(Source& src, bool& out);
Status read_u64(Source& src, uint64_t& out, std::string_view expected = "usize");

// --- Containers ------------------------------------------------------------------------------
// A JSON array ("a sequence"); null is refused like any other non-array.
template <typename M>
Codec<std::vector<M>> list_of(Codec<M> item);
// A JSON object whose values are read by `item` ("a map"); a repeated key keeps its last value.
// Written in ascending byte order of the keys.
template <typename M>
Codec<std::map<std::string, M>> map_of(Codec<M> item);
// null or the value; none is written as null.
template <typename M>
Codec<std::optional<M>> optional_of(Codec<M> item);

// --- The usual codec of a type -----------------------------------------------------------------
// std::string, bool, uint64_t ("usize"), uint32_t, int64_t, double, float, u128 (time), Value,
// Array, BufferedValue, std::vector<M>, std::map<std::string, M>, std::optional<M>
// (std::optional<u128> is the optional time) for any M that has one.
template <typename T>
Codec<T> codec_for();

// --- Unit enums ------------------------------------------------------------------------------
// An enumeration written as its name. E's values are 0..n-1 in declaration order.
// From text: a string matched exactly ("unknown variant `x`, expected ..." otherwise), or an object
// whose only member is a name with the value null ("invalid type: {found}, expected unit" for
// another value; `{}` and anything after the null other than `}` give "expected value"); any other
// value (number, array, boolean, null) gives "expected value".
// From a buffered value: a string, or an object with exactly one member (name: null or {});
// otherwise "invalid value: map, expected map with a single key" or "invalid type: {found},
// expected string or map". From a tree: the same, the member value must be null.
template <typename E>
class EnumTable {
 public:
  EnumTable(std::string type_name, std::vector<std::string> names)
      : type_name_(std::move(type_name)), names_(std::move(names)) {}

  const std::string& type_name() const { return type_name_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& name_of(E e) const { return names_[static_cast<size_t>(e)]; }
  std::optional<E> from_name(std::string_view name) const {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  Codec<E> codec() const;

 private:
  std::string type_name_;
  std::vector<std::string> names_;
};

// Reads a unit-enum name by the rules above; the index in `names`.
Status read_unit_enum(Source& src, const std::vector<std::string>& names, size_t& index);

// Reads a variant identifier (a "type" or "kind" tag): a string matched exactly against `names`
// ("unknown variant ..." otherwise). From a buffered value or tree a non-negative integer is also an
// index ("invalid value: integer `n`, expected variant index 0 <= i < {count}" when too large).
// Anything else: "invalid type: {found}, expected variant identifier".
Status read_variant_identifier(Source& src, const std::vector<std::string>& names, size_t& index);

// --- Adjacently tagged enums -------------------------------------------------------------------
// {"type": name, "value": content}, or the array [name, content]. Variants without content take null
// or no "value" at all ("invalid type: {found}, expected unit variant {Type}::{unit_name}"
// otherwise) and are written without "value". "value" may come before "type" (it is buffered and
// read once the name is known). Missing "type": "missing field `type`"; content variant without
// "value": "missing field `value`"; a second "type"/"value": "duplicate field ..."; other keys are
// skipped. Arrays: both elements required ("invalid length {n}, expected adjacently tagged enum X"),
// a surplus element is refused as for records. Other kinds: "invalid type: {found}, expected
// adjacently tagged enum X".
template <typename T>
struct TaggedVariant {
  // What a variant does, as plain functions over its binding (the codec and accessors it was made
  // with; immutable, shared by the copies of the variant).
  using ReadFn = Status (*)(const void* binding, Source& src, T& out);
  using WriteFn = void (*)(const void* binding, Writer& w, const T& in);

  std::string name;       // the tag value, e.g. "agent_id"
  std::string unit_name;  // variants without content: the name in "unit variant X::{unit_name}"
  ReadFn read_fn = nullptr;
  WriteFn write_fn = nullptr;  // content variants only
  std::shared_ptr<const void> binding;

  // Content variants: reads the content into `out` (setting the variant). Unit variants: sets it.
  Status read(Source& src, T& out) const { return read_fn(binding.get(), src, out); }
  // Content variants: writes the content value.
  void write(Writer& w, const T& in) const { write_fn(binding.get(), w, in); }
};

namespace detail {

template <typename T>
Status read_unit_variant(const void* binding, Source&, T& out) {
  (*static_cast<void (*const*)(T&)>(binding))(out);
  return ok_status();
}

template <typename T, typename M>
struct ContentBinding {
  Codec<M> codec;
  void (*set)(T&, M&&);
  const M& (*get)(const T&);
};

template <typename T, typename M>
Status read_content_variant(const void* binding, Source& src, T& out) {
  const auto& b = *static_cast<const ContentBinding<T, M>*>(binding);
  M m{};
  if (Status s = b.codec.read(src, m); !s.ok()) return s;
  b.set(out, std::move(m));
  return ok_status();
}

template <typename T, typename M>
void write_content_variant(const void* binding, Writer& w, const T& in) {
  const auto& b = *static_cast<const ContentBinding<T, M>*>(binding);
  b.codec.write(w, b.get(in));
}

}  // namespace detail

template <typename T>
TaggedVariant<T> unit_variant(std::string name, std::string unit_name, void (*make)(T&)) {
  TaggedVariant<T> v;
  v.name = std::move(name);
  v.unit_name = std::move(unit_name);
  v.read_fn = &detail::read_unit_variant<T>;
  v.binding = std::make_shared<void (*const)(T&)>(make);
  return v;
}

// A variant holding an M: `set` stores the read content into the enum, `get` gives it back for
// writing.
template <typename T, typename M>
TaggedVariant<T> content_variant(std::string name, Codec<M> codec, void (*set)(T&, M&&),
                                 const M& (*get)(const T&)) {
  TaggedVariant<T> v;
  v.name = std::move(name);
  v.read_fn = &detail::read_content_variant<T, M>;
  v.write_fn = &detail::write_content_variant<T, M>;
  v.binding =
      std::make_shared<const detail::ContentBinding<T, M>>(detail::ContentBinding<T, M>{std::move(codec), set, get});
  return v;
}

template <typename T>
class TaggedTable {
 public:
  // `variant_of` gives the index (into `variants`) of the variant a value holds, for writing.
  TaggedTable(std::string type_name, size_t (*variant_of)(const T&),
              std::vector<TaggedVariant<T>> variants, std::string tag_key = "type",
              std::string content_key = "value");

  const std::string& type_name() const { return type_name_; }
  Status read(Source& src, T& out) const;
  void write(Writer& w, const T& in) const;
  Codec<T> codec() const {
    return Codec<T>{[this](Source& s, T& o) { return read(s, o); },
                    [this](Writer& w, const T& i) { write(w, i); }};
  }

 private:
  Status read_object(Source& src, T& out) const;
  Status read_array(Source& src, T& out) const;
  Status read_content(Source& src, size_t variant, T& out) const;
  Status read_buffered_content(Source& src, const BufferedValue& content, size_t variant, T& out) const;

  std::string type_name_;
  size_t (*variant_of_)(const T&);
  std::vector<TaggedVariant<T>> variants_;
  std::vector<std::string> names_;
  std::string tag_key_;
  std::string content_key_;
};

}  // namespace tovi::json

#include "json/codec_impl.h"
