// Template definitions of record.h. Include record.h, not this file.
#pragma once

#include "json/record.h"

namespace tovi::json {

namespace detail {

// The general case takes any argument with a codec() member, such as a RecordTable, EnumTable or
// TaggedTable, and asks it for its codec.
template <typename M, typename C>
struct CodecOf {
  static Codec<M> get(const C& c) { return c.codec(); }
};
// An argument that already is a Codec<M> is returned as it is, so the factories accept a codec and
// a table through the same C parameter.
template <typename M>
struct CodecOf<M, Codec<M>> {
  static Codec<M> get(const Codec<M>& c) { return c; }
};

// What a member field is bound to: the member, its codec and (Default presence) its default.
template <typename T, typename M>
struct MemberBinding {
  M T::*member;
  Codec<M> codec;
  // Read only through default_member, which value_field installs just for Presence::Default; other
  // fields keep M{} here unused, yet M must still be default-constructible.
  M default_value{};
};

// The cast is sound because value_field always pairs read_member<T, M> with a binding of exactly
// MemberBinding<T, M>; the codec reads straight into the record's member.
template <typename T, typename M>
Status read_member(const void* binding, Source& src, T& out) {
  const auto& b = *static_cast<const MemberBinding<T, M>*>(binding);
  return b.codec.read(src, out.*b.member);
}

template <typename T, typename M>
void write_member(const void* binding, Writer& w, const T& in) {
  const auto& b = *static_cast<const MemberBinding<T, M>*>(binding);
  b.codec.write(w, in.*b.member);
}

// Copies the stored default on each call, so one default object serves every record read with this
// table.
template <typename T, typename M>
void default_member(const void* binding, T& out) {
  const auto& b = *static_cast<const MemberBinding<T, M>*>(binding);
  out.*b.member = b.default_value;
}

// Installed only by the optional() factories, where M is a std::optional; true when the member
// holds none.
template <typename T, typename M>
bool absent_member(const void* binding, const T& in) {
  const auto& b = *static_cast<const MemberBinding<T, M>*>(binding);
  return !(in.*b.member).has_value();
}

// Every member-bound field is built here; the binding is a shared_ptr to const, so copies of the
// Field share one member pointer, codec and default.
template <typename T, typename M>
Field<T> value_field(std::string key, Presence presence, M T::*member, Codec<M> codec, M default_value = M{}) {
  Field<T> f;
  f.key = std::move(key);
  f.presence = presence;
  f.read_fn = &read_member<T, M>;
  f.write_fn = &write_member<T, M>;
  if (presence == Presence::Default) f.default_fn = &default_member<T, M>;
  f.binding = std::make_shared<const MemberBinding<T, M>>(
      MemberBinding<T, M>{member, std::move(codec), std::move(default_value)});
  return f;
}

// The hand-written functions of a custom or write-only field.
template <typename T>
struct CustomBinding {
  // Null for write-only fields; the readers skip those fields before any read.
  Status (*read)(Source&, T&);
  void (*write)(Writer&, const T&);
  // Null unless custom() was given one.
  void (*set_default)(T&);
};

// Calls the stored pointer unchecked; read_object and read_array skip write-only fields, whose
// read pointer is null.
template <typename T>
Status read_custom(const void* binding, Source& src, T& out) {
  return static_cast<const CustomBinding<T>*>(binding)->read(src, out);
}

template <typename T>
void write_custom(const void* binding, Writer& w, const T& in) {
  static_cast<const CustomBinding<T>*>(binding)->write(w, in);
}

// Reachable only when custom() received a non-null set_default, since default_fn is set just then.
template <typename T>
void default_custom(const void* binding, T& out) {
  static_cast<const CustomBinding<T>*>(binding)->set_default(out);
}

}  // namespace detail

template <typename M, typename C>
Codec<M> as_codec(const C& c) {
  return detail::CodecOf<M, C>::get(c);
}

// The codec comes from the member type via codec_for<M>().
template <typename T, typename M>
Field<T> required(std::string key, M T::*member) {
  return detail::value_field<T, M>(std::move(key), Presence::Required, member, codec_for<M>());
}

template <typename T, typename M, typename C>
Field<T> required(std::string key, M T::*member, const C& codec) {
  return detail::value_field<T, M>(std::move(key), Presence::Required, member, as_codec<M>(codec));
}

// optional_of wraps the inner codec so that null reads as none and none writes as null; absent_fn
// lets omit_when_absent and is_absent see the member.
template <typename T, typename M, typename C>
Field<T> optional(std::string key, std::optional<M> T::*member, const C& codec) {
  Codec<std::optional<M>> c = optional_of(as_codec<M>(codec));
  Field<T> f = detail::value_field<T, std::optional<M>>(std::move(key), Presence::Optional, member, std::move(c));
  f.absent_fn = &detail::absent_member<T, std::optional<M>>;
  return f;
}

// Here the codec is looked up for std::optional<M> as a whole rather than wrapped from M's.
template <typename T, typename M>
Field<T> optional(std::string key, std::optional<M> T::*member) {
  Field<T> f = detail::value_field<T, std::optional<M>>(std::move(key), Presence::Optional, member,
                                                        codec_for<std::optional<M>>());
  f.absent_fn = &detail::absent_member<T, std::optional<M>>;
  return f;
}

// Every defaulted overload ends here with an explicit default and codec.
template <typename T, typename M, typename C>
Field<T> defaulted(std::string key, M T::*member, std::type_identity_t<M> default_value, const C& codec) {
  return detail::value_field<T, M>(std::move(key), Presence::Default, member, as_codec<M>(codec),
                                   std::move(default_value));
}

template <typename T, typename M>
Field<T> defaulted(std::string key, M T::*member, std::type_identity_t<M> default_value) {
  return defaulted<T, M>(std::move(key), member, std::move(default_value), codec_for<M>());
}

// The constraint keeps a third argument that converts to M on the default-value overload:
// json::Value::object() for a Value member is a default, while list_of(...) is a codec.
template <typename T, typename M, typename C>
  requires(!std::is_convertible_v<const C&, M>)
Field<T> defaulted(std::string key, M T::*member, const C& codec) {
  return defaulted<T, M>(std::move(key), member, M{}, codec);
}

template <typename T, typename M>
Field<T> defaulted(std::string key, M T::*member) {
  return defaulted<T, M>(std::move(key), member, M{}, codec_for<M>());
}

// With Presence::Default but no set_default, has_default() is false, so a missing key leaves the
// member as T{} left it.
template <typename T>
Field<T> custom(std::string key, Presence presence, Status (*read)(Source&, T&), void (*write)(Writer&, const T&),
                void (*set_default)(T&)) {
  Field<T> f;
  f.key = std::move(key);
  f.presence = presence;
  f.read_fn = &detail::read_custom<T>;
  f.write_fn = &detail::write_custom<T>;
  if (set_default != nullptr) f.default_fn = &detail::default_custom<T>;
  f.binding = std::make_shared<const detail::CustomBinding<T>>(detail::CustomBinding<T>{read, write, set_default});
  return f;
}

// Empty key and no read function; presence stays Required, but every reading path checks
// write_only first.
template <typename T>
Field<T> write_only(void (*write)(Writer&, const T&)) {
  Field<T> f;
  f.write_only = true;
  f.write_fn = &detail::write_custom<T>;
  f.binding = std::make_shared<const detail::CustomBinding<T>>(detail::CustomBinding<T>{nullptr, write, nullptr});
  return f;
}

// --- RecordTable ----------------------------------------------------------------------------------

template <typename T>
RecordTable<T>::RecordTable(std::string name, std::vector<Field<T>> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {
  // readable_ is the array form's length: for three fields of which one is write-only it is 2,
  // giving "with 2 elements".
  for (const Field<T>& f : fields_) {
    if (!f.write_only) ++readable_;
  }
}

// Linear search in declaration order; the index lets read_object mark key and alias in one seen
// slot. Returns -1 for an unknown key.
template <typename T>
int RecordTable<T>::find_field(std::string_view key) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field<T>& f = fields_[i];
    if (f.write_only) continue;
    if (f.key == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
  }
  return -1;
}

// next() consumes scalars but only reports a container's head, so read_object and read_array must
// enter it with begin_object/begin_array; an array under object_only falls through to the type
// error.
template <typename T>
Status RecordTable<T>::read(Source& src, T& out) const {
  Value head;
  if (Status s = src.next(head); !s.ok()) return s;
  if (head.is_object()) return read_object(src, out);
  if (head.is_array() && !object_only_) return read_array(src, out);
  return src.error(invalid_type(head, struct_expected(name_)));
}

template <typename T>
Status RecordTable<T>::read_object(Source& src, T& out) const {
  if (Status s = src.begin_object(); !s.ok()) return s;
  // Indexed by field, not key: reading "content" and then its alias "output" finds the slot
  // already set and fails as a duplicate.
  std::vector<char> seen(fields_.size(), 0);
  BufferedValue::Members rest;
  std::string_view key;
  for (;;) {
    Result<bool> more = src.next_key(key);
    if (!more.ok()) return std::move(more).take_error();
    if (!*more) break;
    int i = find_field(key);
    if (i < 0) {
      // With finish_ set, unknown members are buffered in document order, repeats included;
      // otherwise their values are skipped.
      if (finish_) {
        std::string k(key);
        BufferedValue v;
        if (Status s = src.read_buffered(v); !s.ok()) return s;
        rest.emplace_back(std::move(k), std::move(v));
      } else if (Status s = src.skip(); !s.ok()) {
        return s;
      }
      continue;
    }
    const Field<T>& f = fields_[static_cast<size_t>(i)];
    // Checked after the key is read and before its value, so the error carries the key's end
    // position and names the primary key even when the alias repeated.
    if (seen[static_cast<size_t>(i)]) return src.error(duplicate_field(f.key));
    seen[static_cast<size_t>(i)] = 1;
    if (Status s = f.read(src, out); !s.ok()) return s;
  }
  // Runs after the closing brace, so errors here point at it; the first missing Required field in
  // declaration order wins, and Optional fields stay as constructed.
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field<T>& f = fields_[i];
    if (seen[i] || f.write_only) continue;
    if (f.presence == Presence::Required) return src.error(missing_field(f.key));
    if (f.presence == Presence::Default && f.has_default()) f.set_default(out);
  }
  if (finish_) {
    // finish_ returns a bare message; src.error adds the closing brace's position.
    if (Status s = finish_(rest, out); !s.ok()) return src.error(s.error());
  }
  return ok_status();
}

template <typename T>
Status RecordTable<T>::read_array(Source& src, T& out) const {
  if (Status s = src.begin_array(); !s.ok()) return s;
  // Once next_element returns false the array is closed, and each later readable field must be
  // Default.
  bool ended = false;
  size_t position = 0;
  for (const Field<T>& f : fields_) {
    if (f.write_only) continue;
    if (!ended) {
      Result<bool> more = src.next_element();
      if (!more.ok()) return std::move(more).take_error();
      if (*more) {
        if (Status s = f.read(src, out); !s.ok()) return s;
        ++position;
        continue;
      }
      ended = true;
    }
    // Example: fields a Required, b Default, c Required and text [1]: a is read (position 1), the
    // array ends, b takes its default (position 2), c fails with "invalid length 2".
    if (f.presence != Presence::Default) {
      return src.error(invalid_length(position, struct_length_expected(name_, readable_)));
    }
    if (f.has_default()) f.set_default(out);
    ++position;
  }
  // When every readable field got an element the array is still open, so end_fixed_array must see
  // `]`; after an early end it was already consumed.
  if (!ended) {
    if (Status s = src.end_fixed_array(readable_); !s.ok()) return s;
  }
  if (finish_) {
    BufferedValue::Members none;
    // The array form hands finish_ an empty member list, but finish_ still runs and may fail.
    if (Status s = finish_(none, out); !s.ok()) return src.error(s.error());
  }
  return ok_status();
}

template <typename T>
void RecordTable<T>::write(Writer& w, const T& in) const {
  // The own_value callback always answers false, so every field writes its own value.
  write(w, in, [](std::string_view) { return false; });
}

template <typename T>
template <typename OwnValue>
void RecordTable<T>::write(Writer& w, const T& in, OwnValue&& own_value) const {
  w.begin_object();
  for (const Field<T>& f : fields_) {
    // Write-only fields write their own keys and are never omitted.
    if (f.write_only) {
      f.write(w, in);
      continue;
    }
    if (f.omit_if_absent && f.is_absent(in)) continue;
    w.key(f.key);
    // The key is already written when own_value is asked, so it writes the value only.
    if (!own_value(std::string_view(f.key))) f.write(w, in);
  }
  w.end_object();
}

// --- Whole texts and values ----------------------------------------------------------------------

template <typename T>
Result<T> read_text(std::string_view text, const Codec<T>& codec) {
  Reader reader(text);
  TextSource src(reader);
  // Read starts from a value-initialized T, so unset optional members are none.
  T out{};
  if (Status s = codec.read(src, out); !s.ok()) return std::move(s).take_error();
  // Runs after the codec read, so text after the value fails with "trailing characters".
  if (Status s = reader.finish(); !s.ok()) return std::move(s).take_error();
  return out;
}

template <typename T>
Result<T> read_tree(const Value& value, const Codec<T>& codec) {
  // A tree holds exactly one value, so no finish step follows the read.
  TreeSource src(value);
  T out{};
  if (Status s = codec.read(src, out); !s.ok()) return std::move(s).take_error();
  return out;
}

template <typename T>
Result<T> read_record_text(std::string_view text, const RecordTable<T>& table) {
  Reader reader(text);
  TextSource src(reader);
  T out{};
  // The table's read accepts the object or array form, then finish rejects trailing text.
  if (Status s = table.read(src, out); !s.ok()) return std::move(s).take_error();
  if (Status s = reader.finish(); !s.ok()) return std::move(s).take_error();
  return out;
}

template <typename T>
Result<T> read_record(const BufferedValue& value, const RecordTable<T>& table) {
  // Errors from a buffered value carry no position.
  BufferedSource src(value);
  T out{};
  if (Status s = table.read(src, out); !s.ok()) return std::move(s).take_error();
  return out;
}

template <typename T>
Result<T> read_record(const Value& value, const RecordTable<T>& table) {
  TreeSource src(value);
  T out{};
  if (Status s = table.read(src, out); !s.ok()) return std::move(s).take_error();
  return out;
}

template <typename T>
std::string write_record(const T& in, const RecordTable<T>& table, Style style, int level) {
  std::string out;
  // The writer appends to out, starting at the given indentation level.
  Writer w(out, style, level);
  table.write(w, in);
  return out;
}

template <typename T>
std::string write_record_compact(const T& in, const RecordTable<T>& table) {
  return write_record(in, table, Style::Compact, 0);
}

template <typename T>
std::string write_record_pretty(const T& in, const RecordTable<T>& table, int level) {
  return write_record(in, table, Style::Pretty, level);
}

template <typename T>
std::string write_with(const T& in, const Codec<T>& codec, Style style, int level) {
  std::string out;
  Writer w(out, style, level);
  codec.write(w, in);
  return out;
}

}  // namespace tovi::json
