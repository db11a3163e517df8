/*
 * Reads and writes the scalar codecs and reads enum and variant names from a Source. Each reader
 * takes one Value with src.next, checks its kind, and reports a mismatch through src.error.
 * Writers forward to the matching Writer method. The u32 codec narrows what read_u64 returns. The
 * i64 codec accepts a value held as either signed or unsigned if it fits. read_unit_enum picks its
 * path by src.origin(): text goes to the reader's own name parser, and other sources are read
 * whole as a BufferedValue.
 */
#include "json/codec.h"

#include <limits>

namespace tovi::json {

Status read_string(Source& src, std::string& out) {
  Value head;
  if (Status s = src.next(head); !s.ok()) return s;
  if (!head.is_string()) return src.error(invalid_type(head, "a string"));
  // head is local, so its string is moved out rather than copied.
  out = std::move(head.as_string());
  return ok_status();
}

Status read_bool(Source& src, bool& out) {
  Value head;
  if (Status s = src.next(head); !s.ok()) return s;
  if (!head.is_bool()) return src.error(invalid_type(head, "a boolean"));
  out = head.as_bool();
  return ok_status();
}

Status read_u64(Source& src, uint64_t& out, std::string_view expected) {
  Value head;
  if (Status s = src.next(head); !s.ok()) return s;
  if (head.is_u64()) {
    out = head.as_u64();
    return ok_status();
  }
  // A negative integer is a number out of range, so it gets invalid_value. Fractions and
  // non-numbers get invalid_type.
  if (head.is_i64()) return src.error(invalid_value(describe(head), expected));
  return src.error(invalid_type(head, expected));
}

Codec<std::string> string_codec() {
  return Codec<std::string>{read_string, [](Writer& w, const std::string& s) { w.string(s); }};
}

Codec<bool> bool_codec() { return Codec<bool>{read_bool, [](Writer& w, const bool& b) { w.boolean(b); }}; }

// expected is captured by value, so the codec keeps its own copy of the word.
Codec<uint64_t> u64_codec(std::string expected) {
  return Codec<uint64_t>{
      [expected](Source& src, uint64_t& out) { return read_u64(src, out, expected); },
      [](Writer& w, const uint64_t& n) { w.u64(n); }};
}

Codec<uint32_t> u32_codec(std::string expected) {
  return Codec<uint32_t>{[expected](Source& src, uint32_t& out) -> Status {
                           uint64_t n = 0;
                           if (Status s = read_u64(src, n, expected); !s.ok()) return s;
                           // For example 4294967296 passes read_u64 but exceeds 4294967295. head
                           // is gone at this point, so the message is built from n.
                           if (n > std::numeric_limits<uint32_t>::max()) {
                             return src.error(invalid_value(describe_integer(n), expected));
                           }
                           out = static_cast<uint32_t>(n);
                           return ok_status();
                         },
                         [](Writer& w, const uint32_t& n) { w.u64(n); }};
}

Codec<int64_t> i64_codec(std::string expected) {
  return Codec<int64_t>{[expected](Source& src, int64_t& out) -> Status {
                          Value head;
                          if (Status s = src.next(head); !s.ok()) return s;
                          if (head.is_i64()) {
                            out = head.as_i64();
                            return ok_status();
                          }
                          if (head.is_u64()) {
                            // An unsigned value above the int64 maximum, e.g. 9223372036854775808,
                            // is refused. Smaller ones convert unchanged.
                            if (head.as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                              return src.error(invalid_value(describe(head), expected));
                            }
                            out = static_cast<int64_t>(head.as_u64());
                            return ok_status();
                          }
                          return src.error(invalid_type(head, expected));
                        },
                        [](Writer& w, const int64_t& n) { w.i64(n); }};
}

Codec<double> f64_codec(std::string expected) {
  return Codec<double>{[expected](Source& src, double& out) -> Status {
                         Value head;
                         if (Status s = src.next(head); !s.ok()) return s;
                         // get_f64 yields a double for a number of any kind and none for every
                         // other kind, which then becomes invalid_type.
                         std::optional<double> f = head.get_f64();
                         if (!f) return src.error(invalid_type(head, expected));
                         out = *f;
                         return ok_status();
                       },
                       [](Writer& w, const double& f) { w.f64(f); }};
}

Codec<float> f32_codec(std::string expected) {
  return Codec<float>{[expected](Source& src, float& out) -> Status {
                        Value head;
                        if (Status s = src.next(head); !s.ok()) return s;
                        std::optional<double> f = head.get_f64();
                        if (!f) return src.error(invalid_type(head, expected));
                        out = static_cast<float>(*f);
                        return ok_status();
                      },
                      [](Writer& w, const float& f) { w.f32(f); }};
}

Codec<u128> time_codec() {
  return Codec<u128>{[](Source& src, u128& out) -> Status {
                       std::optional<u128> v;
                       // The false flag here differs from the true that optional_time_codec
                       // passes. If the read succeeds and leaves v empty, out becomes 0.
                       if (Status s = src.read_u128(v, false); !s.ok()) return s;
                       out = v.value_or(0);
                       return ok_status();
                     },
                     [](Writer& w, const u128& n) { w.u128(n); }};
}

Codec<std::optional<u128>> optional_time_codec() {
  return Codec<std::optional<u128>>{
      [](Source& src, std::optional<u128>& out) { return src.read_u128(out, true); },
      [](Writer& w, const std::optional<u128>& n) {
        // None is written as null, which optional_time_codec's reader accepts back as none.
        if (n) {
          w.u128(*n);
        } else {
          w.null();
        }
      }};
}

Codec<Value> value_codec() {
  return Codec<Value>{[](Source& src, Value& out) { return src.read_value(out); },
                      [](Writer& w, const Value& v) { w.value(v); }};
}

// Lists and this codec share sequence_of, so both give the same "a sequence" behaviour.
Codec<Array> array_codec() { return detail::sequence_of<Array>(value_codec()); }

Codec<BufferedValue> buffered_codec() {
  // Writing goes through to_value, so members come out sorted by key and a repeated key keeps only
  // its later value.
  return Codec<BufferedValue>{[](Source& src, BufferedValue& out) { return src.read_buffered(out); },
                              [](Writer& w, const BufferedValue& v) { w.value(v.to_value()); }};
}

namespace {

// A linear scan in names order: if a name appears twice, the lower index wins.
Status match_name(Source& src, std::string_view name, const std::vector<std::string>& names, size_t& index) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return ok_status();
    }
  }
  return src.error(unknown_variant(name, names));
}

}  // namespace

Status read_unit_enum(Source& src, const std::vector<std::string>& names, size_t& index) {
  if (src.origin() == Origin::Text) {
    // The downcast relies on Origin::Text meaning the source is a TextSource.
    return static_cast<TextSource&>(src).reader().read_unit_name(names, index);
  }
  BufferedValue v;
  if (Status s = src.read_buffered(v); !s.ok()) return s;
  if (!v.is_array() && !v.is_object() && v.scalar().is_string()) {
    return match_name(src, v.scalar().as_string(), names, index);
  }
  if (v.is_object()) {
    const BufferedValue::Members& members = v.members();
    // An object with zero or several members is refused before any name is matched.
    if (members.size() != 1) return src.error(invalid_value("map", "map with a single key"));
    if (Status s = match_name(src, members[0].first, names, index); !s.ok()) return s;
    const BufferedValue& content = members[0].second;
    const bool empty_map = content.is_object() && content.members().empty();
    // Null content is accepted from any non-text source. An empty object is accepted only from a
    // buffered source, so {"pending":{}} passes there but a tree source needs null.
    if (content.is_null() || (empty_map && src.origin() == Origin::Buffered)) return ok_status();
    return src.error(invalid_type(describe(content), "unit"));
  }
  // Numbers, booleans, null and arrays all fail here.
  return src.error(invalid_type(describe(v), "string or map"));
}

Status read_variant_identifier(Source& src, const std::vector<std::string>& names, size_t& index) {
  Value head;
  if (Status s = src.next(head); !s.ok()) return s;
  if (head.is_string()) return match_name(src, head.as_string(), names, index);
  // A numeric index is accepted only from non-text sources. With two names, 1 gives index 1 and 2
  // is refused as too large.
  if (src.origin() != Origin::Text && head.is_u64()) {
    if (head.as_u64() >= names.size()) {
      return src.error(invalid_value(describe(head),
                                     "variant index 0 <= i < " + std::to_string(names.size())));
    }
    index = static_cast<size_t>(head.as_u64());
    return ok_status();
  }
  // Negative integers and other kinds end here.
  return src.error(invalid_type(head, "variant identifier"));
}

}  // namespace tovi::json
