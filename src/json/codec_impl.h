// Template definitions of codec.h. Include codec.h, not this file.
#pragma once

#include "json/codec.h"

namespace tovi::json {

namespace detail {

// list_of into any vector-like container L of M (std::vector<M>, Array).
template <typename L, typename M>
Codec<L> sequence_of(Codec<M> item) {
  // The read and write lambdas capture copies of the item's functions, so the returned codec does
  // not refer back to `item`.
  Codec<L> c;
  // The value is checked to be an array before the array is entered, so a wrong kind is reported
  // with a description of what was found. `out` is cleared only after begin_array succeeds, so a
  // type error leaves it untouched. A failure partway through leaves the elements read so far.
  c.read = [r = item.read](Source& src, L& out) -> Status {
    Value head;
    if (Status s = src.next(head); !s.ok()) return s;
    if (!head.is_array()) return src.error(invalid_type(head, "a sequence"));
    if (Status s = src.begin_array(); !s.ok()) return s;
    out.clear();
    for (;;) {
      // next_element yields false at the end of the array, and that ends the read with success; an
      // empty array leaves `out` empty.
      Result<bool> more = src.next_element();
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) return ok_status();
      // Each element is read into a fresh value-initialised M, so M must be default-constructible.
      // The element is appended only after its own read succeeds.
      M m{};
      if (Status s = r(src, m); !s.ok()) return s;
      out.push_back(std::move(m));
    }
  };
  // Elements are written in container order between the array brackets, each through the item's
  // writer.
  c.write = [w = item.write](Writer& wr, const L& in) {
    wr.begin_array();
    for (const auto& m : in) w(wr, m);
    wr.end_array();
  };
  return c;
}

}  // namespace detail

// For example, list_of(string_codec()) gives a Codec<std::vector<std::string>> that reads
// ["a","b"] into two strings.
template <typename M>
Codec<std::vector<M>> list_of(Codec<M> item) {
  return detail::sequence_of<std::vector<M>>(std::move(item));
}

template <typename M>
Codec<std::map<std::string, M>> map_of(Codec<M> item) {
  Codec<std::map<std::string, M>> c;
  // This mirrors the sequence read over an object. A non-object is refused before anything is
  // entered, and `out` is cleared only once the object is open.
  c.read = [r = item.read](Source& src, std::map<std::string, M>& out) -> Status {
    Value head;
    if (Status s = src.next(head); !s.ok()) return s;
    if (!head.is_object()) return src.error(invalid_type(head, "a map"));
    if (Status s = src.begin_object(); !s.ok()) return s;
    out.clear();
    std::string_view key;
    for (;;) {
      Result<bool> more = src.next_key(key);
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) return ok_status();
      // The key is copied into an owned string before the item is read; the map stores that copy,
      // not the view.
      std::string k(key);
      M m{};
      if (Status s = r(src, m); !s.ok()) return s;
      // insert_or_assign means a key repeated in the input keeps its last value: {"a":1,"a":2}
      // reads as a mapped to 2.
      out.insert_or_assign(std::move(k), std::move(m));
    }
  };
  // std::map iterates in key order, so keys are written sorted whatever order they were read in:
  // {"b":1,"a":2} writes "a" first.
  c.write = [w = item.write](Writer& wr, const std::map<std::string, M>& in) {
    wr.begin_object();
    for (const auto& [k, m] : in) {
      wr.key(k);
      w(wr, m);
    }
    wr.end_object();
  };
  return c;
}

template <typename M>
Codec<std::optional<M>> optional_of(Codec<M> item) {
  Codec<std::optional<M>> c;
  // A null empties `out` without calling the item reader. Any other value is read in full by the
  // item codec into a fresh M, and `out` is assigned only on success.
  c.read = [r = item.read](Source& src, std::optional<M>& out) -> Status {
    Result<bool> null = src.take_null();
    if (!null.ok()) return std::move(null).take_error();
    if (*null) {
      out.reset();
      return ok_status();
    }
    M m{};
    if (Status s = r(src, m); !s.ok()) return s;
    out = std::move(m);
    return ok_status();
  };
  // An empty optional writes null. If M's own writer can emit null, that value reads back as an
  // empty optional, not as M.
  c.write = [w = item.write](Writer& wr, const std::optional<M>& in) {
    if (in) {
      w(wr, *in);
    } else {
      wr.null();
    }
  };
  return c;
}

// The usual codec of a type; specialise for your own types to make codec_for<T>() (and the field
// factories without an explicit codec) work for them.
template <typename T>
struct DefaultCodec;

template <>
struct DefaultCodec<std::string> {
  static Codec<std::string> get() { return string_codec(); }
};
template <>
struct DefaultCodec<bool> {
  static Codec<bool> get() { return bool_codec(); }
};
template <>
struct DefaultCodec<uint64_t> {
  static Codec<uint64_t> get() { return u64_codec(); }
};
template <>
struct DefaultCodec<uint32_t> {
  static Codec<uint32_t> get() { return u32_codec(); }
};
template <>
struct DefaultCodec<int64_t> {
  static Codec<int64_t> get() { return i64_codec(); }
};
template <>
struct DefaultCodec<double> {
  static Codec<double> get() { return f64_codec(); }
};
template <>
struct DefaultCodec<float> {
  static Codec<float> get() { return f32_codec(); }
};
// Every u128 that goes through codec_for is read and written by the time codec.
// std::optional<u128> has its own full specialisation, which is chosen over the generic optional
// one below.
template <>
struct DefaultCodec<u128> {
  static Codec<u128> get() { return time_codec(); }
};
template <>
struct DefaultCodec<std::optional<u128>> {
  static Codec<std::optional<u128>> get() { return optional_time_codec(); }
};
template <>
struct DefaultCodec<Value> {
  static Codec<Value> get() { return value_codec(); }
};
template <>
struct DefaultCodec<Array> {
  static Codec<Array> get() { return array_codec(); }
};
template <>
struct DefaultCodec<BufferedValue> {
  static Codec<BufferedValue> get() { return buffered_codec(); }
};
// The container specialisations recurse on the element type:
// codec_for<std::vector<std::map<std::string, bool>>>() builds list_of(map_of(bool_codec())). A
// type with no specialisation does not compile, since the primary template is only declared.
template <typename M>
struct DefaultCodec<std::vector<M>> {
  static Codec<std::vector<M>> get() { return list_of(DefaultCodec<M>::get()); }
};
template <typename M>
struct DefaultCodec<std::map<std::string, M>> {
  static Codec<std::map<std::string, M>> get() { return map_of(DefaultCodec<M>::get()); }
};
template <typename M>
struct DefaultCodec<std::optional<M>> {
  static Codec<std::optional<M>> get() { return optional_of(DefaultCodec<M>::get()); }
};

template <typename T>
Codec<T> codec_for() {
  return DefaultCodec<T>::get();
}

template <typename E>
Codec<E> EnumTable<E>::codec() const {
  // Both lambdas capture `this`, so the table must outlive every codec it hands out. The i-th
  // entry of names_ reads as static_cast<E>(i).
  return Codec<E>{[this](Source& src, E& out) -> Status {
                    size_t index = 0;
                    if (Status s = read_unit_enum(src, names_, index); !s.ok()) return s;
                    out = static_cast<E>(index);
                    return ok_status();
                  },
                  [this](Writer& w, const E& in) { w.string(name_of(in)); }};
}

// --- TaggedTable ----------------------------------------------------------------------------------

template <typename T>
TaggedTable<T>::TaggedTable(std::string type_name, size_t (*variant_of)(const T&),
                            std::vector<TaggedVariant<T>> variants, std::string tag_key,
                            std::string content_key)
    : type_name_(std::move(type_name)),
      variant_of_(variant_of),
      variants_(std::move(variants)),
      tag_key_(std::move(tag_key)),
      content_key_(std::move(content_key)) {
  // names_ lists the variant names in variant order, so an index that read_variant_identifier
  // finds in names_ also indexes variants_.
  for (const TaggedVariant<T>& v : variants_) names_.push_back(v.name);
}

template <typename T>
Status TaggedTable<T>::read(Source& src, T& out) const {
  Value head;
  if (Status s = src.next(head); !s.ok()) return s;
  if (head.is_object()) return read_object(src, out);
  if (head.is_array()) return read_array(src, out);
  return src.error(invalid_type(head, tagged_expected(type_name_)));
}

template <typename T>
Status TaggedTable<T>::read_content(Source& src, size_t variant, T& out) const {
  const TaggedVariant<T>& v = variants_[variant];
  if (!v.unit_name.empty()) {
    Result<bool> null = src.take_null();
    if (!null.ok()) return std::move(null).take_error();
    if (!*null) {
      Value head;
      if (Status s = src.next(head); !s.ok()) return s;
      return src.error(invalid_type(head, "unit variant " + type_name_ + "::" + v.unit_name));
    }
  }
  return v.read(src, out);
}

template <typename T>
Status TaggedTable<T>::read_buffered_content(Source& src, const BufferedValue& content, size_t variant,
                                             T& out) const {
  // The held content is replayed through a BufferedSource. An error from that replay is reported
  // again through src.error, on the outer source.
  BufferedSource inner(content);
  Status s = read_content(inner, variant, out);
  if (!s.ok()) return src.error(s.error());
  return ok_status();
}

template <typename T>
Status TaggedTable<T>::read_object(Source& src, T& out) const {
  if (Status s = src.begin_object(); !s.ok()) return s;
  std::optional<size_t> tag;
  bool have_content = false;
  std::optional<BufferedValue> held;  // content met before the tag
  std::string_view key;
  for (;;) {
    Result<bool> more = src.next_key(key);
    if (!more.ok()) return std::move(more).take_error();
    if (!*more) break;
    if (key == tag_key_) {
      if (tag) return src.error(duplicate_field(tag_key_));
      size_t index = 0;
      if (Status s = read_variant_identifier(src, names_, index); !s.ok()) return s;
      tag = index;
      if (held) {
        if (Status s = read_buffered_content(src, *held, index, out); !s.ok()) return s;
        held.reset();
      }
    } else if (key == content_key_) {
      if (have_content) return src.error(duplicate_field(content_key_));
      have_content = true;
      if (tag) {
        if (Status s = read_content(src, *tag, out); !s.ok()) return s;
      } else {
        held.emplace();
        if (Status s = src.read_buffered(*held); !s.ok()) return s;
      }
    } else if (Status s = src.skip(); !s.ok()) {
      return s;
    }
  }
  // A missing tag is always an error. Missing content is accepted only for a unit variant; any
  // other variant reports the content key as missing.
  if (!tag) return src.error(missing_field(tag_key_));
  if (!have_content) {
    const TaggedVariant<T>& v = variants_[*tag];
    if (v.unit_name.empty()) return src.error(missing_field(content_key_));
    return v.read(src, out);  // a unit variant reads nothing
  }
  return ok_status();
}

template <typename T>
Status TaggedTable<T>::read_array(Source& src, T& out) const {
  if (Status s = src.begin_array(); !s.ok()) return s;
  Result<bool> more = src.next_element();
  if (!more.ok()) return std::move(more).take_error();
  if (!*more) return src.error(invalid_length(0, tagged_expected(type_name_)));
  size_t index = 0;
  if (Status s = read_variant_identifier(src, names_, index); !s.ok()) return s;
  more = src.next_element();
  if (!more.ok()) return std::move(more).take_error();
  if (!*more) return src.error(invalid_length(1, tagged_expected(type_name_)));
  if (Status s = read_content(src, index, out); !s.ok()) return s;
  return src.end_fixed_array(2);
}

template <typename T>
void TaggedTable<T>::write(Writer& w, const T& in) const {
  const TaggedVariant<T>& v = variants_[variant_of_(in)];
  w.begin_object();
  w.key(tag_key_);
  w.string(v.name);
  if (v.unit_name.empty()) {
    w.key(content_key_);
    v.write(w, in);
  }
  w.end_object();
}

}  // namespace tovi::json
