// The code examples in the header comments marked "(examples compiled in
// tests/json/header_examples_test.cc)", compiled and run. tests/checks/header_examples.py checks
// that every code line of those examples stands here, so an example that stops compiling fails the
// build.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/no_destructor.h"
#include "json/buffered.h"
#include "json/codec.h"
#include "json/messages.h"
#include "json/object.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/source.h"
#include "json/tree_builder.h"
#include "json/value.h"
#include "json/writer.h"

namespace tovi {
namespace {

// --- json/reader.h ---------------------------------------------------------------------------
Status read_by_hand(std::string_view text) {
  Result<json::Value> v = json::parse(R"({"a":[1,2.5,"x"]})");
  // Parses a fixed literal rather than `text`, so this early return only happens if parse()
  // refuses that literal; all the reading below works on `text`.
  if (!v.ok()) return fail(v.error());     // e.g. "expected `,` or `}` at line 1 column 9"

  // Reading by hand with the pull reader (records are usually read with record.h instead):
  json::Reader r(text);
  json::Value head;
  // For "[1]" the head is an array that is only seen, not consumed, which is why the test's
  // refusal reports column 0, where the container starts.
  if (Status s = r.next(head); !s.ok()) return s;          // scalars consumed, containers only seen
  if (!head.is_object()) return r.error(json::invalid_type(head, "a map"));
  // Must follow a next() that saw an object; it consumes the opening brace so that next_key() can
  // walk the members.
  if (Status s = r.begin_object(); !s.ok()) return s;
  std::string_view key;
  for (;;) {
    // `key` is only meaningful when the result holds true; an error (for example a malformed
    // member) comes back through the Result instead.
    Result<bool> more = r.next_key(key);                    // false once `}` is consumed
    if (!more.ok()) return std::move(more).take_error();
    if (!*more) break;
    // Every key but "name" has its value skipped whole, so nested values such as [1,{"x":2}] in
    // the test are passed over without being built.
    if (key == "name") { /* r.next(...) reads the value */ } else if (Status s = r.skip(); !s.ok()) return s;
  }
  if (Status s = r.finish(); !s.ok()) return s;             // "trailing characters"
  return ok_status();
}

// One accepted object, one refused head type and one text with trailing bytes, matching the three
// failure points of read_by_hand().
TEST(HeaderExamples, ReaderReadsByHand) {
  EXPECT_TRUE(read_by_hand(R"({"other":[1,{"x":2}],"more":null})").ok());
  Status refused = read_by_hand("[1]");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: sequence, expected a map at line 1 column 0");
  Status trailing = read_by_hand("{} x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 4");
}

// --- json/codec.h ----------------------------------------------------------------------------
namespace codec_example {

struct Item {
  std::string name;
};

const json::RecordTable<Item>& item_table() {
  // NoDestructor builds the table once on first call, and the function hands out a reference to
  // that single instance.
  static const NoDestructor table(json::RecordTable<Item>("Item", {json::required("name", &Item::name)}));
  return *table;
}

// Inside this namespace `Status` names this enum, hiding the tovi status type used by
// read_by_hand().
enum class Status : uint8_t { Pending, Resolved };           // values 0..n-1 in this order
const json::EnumTable<Status>& status_table() {
  // Names are matched to enumerators by position: "pending" reads as Pending and "resolved" as
  // Resolved, and writing uses the same names.
  static const NoDestructor table(json::EnumTable<Status>("InterventionStatus", {"pending", "resolved"}));
  return *table;
}

struct Rec {
  Status status = Status::Pending;
};

TEST(HeaderExamples, CodecsAndAUnitEnumField) {
  json::Codec<std::vector<std::string>> c = json::codec_for<std::vector<std::string>>();
  json::Codec<std::map<std::string, Item>> m = json::map_of(item_table().codec());
  // These codecs are only built to show that the declarations compile; the casts below keep them
  // from being reported as unused.
  json::Codec<uint64_t> attempts = json::u64_codec("usize");
  (void)c;
  (void)m;
  (void)attempts;
  // Passing the enum table makes the field read and write the variant name as a string rather than
  // a number.
  const json::RecordTable<Rec> rec_table("Rec", {
      json::required("status", &Rec::status, status_table())       // a unit-enum field
  });
  Result<Rec> rec = json::read_record_text(R"({"status":"resolved"})", rec_table);
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(rec->status, Status::Resolved);
  // Writing back gives the same text, so the enum table maps both ways.
  EXPECT_EQ(json::write_record_compact(*rec, rec_table), R"({"status":"resolved"})");
}

}  // namespace codec_example

// --- json/record.h ---------------------------------------------------------------------------
namespace record_example {

struct WriteFileParams { std::string path; std::string content; };
inline const json::RecordTable<WriteFileParams>& write_file_params_table() {
  static const NoDestructor table(json::RecordTable<WriteFileParams>("WriteFileParams", {
      json::required("path", &WriteFileParams::path),
      json::required("content", &WriteFileParams::content)}));
  return *table;
}

TEST(HeaderExamples, ARecordTableReadsAndWrites) {
  const std::string text = R"({"content":"hi","path":"a.txt"})";
  json::Value args_tree = *json::parse(text);
  // Reading from a tree means error messages carry no line and column suffix.
  Result<WriteFileParams> p = json::read_record(args_tree, write_file_params_table());  // no position
  Result<WriteFileParams> q = json::read_record_text(text, write_file_params_table());  // "... at line L column C"
  std::string line = json::write_record_compact(*q, write_file_params_table());        // {"path":..,"content":..}
  std::string doc = json::write_record_pretty(*q, write_file_params_table());          // level 0
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->path, "a.txt");
  EXPECT_EQ(line, R"({"path":"a.txt","content":"hi"})");
  EXPECT_EQ(doc, "{\n  \"path\": \"a.txt\",\n  \"content\": \"hi\"\n}");
}

struct Node {
  std::string id;
};
const json::RecordTable<Node>& node_table() {
  static const NoDestructor table(json::RecordTable<Node>("Node", {json::required("id", &Node::id)}));
  return *table;
}
struct Retry {
  uint32_t max_attempts = 0;
};
const json::RecordTable<Retry>& retry_table() {
  static const NoDestructor table(json::RecordTable<Retry>("Retry", {json::required("max_attempts", &Retry::max_attempts)}));
  return *table;
}

// One member for each field kind that the table below exercises.
struct R {
  std::string id;
  std::optional<std::string> output_key;
  std::vector<Node> nodes;
  json::Value input;
  u128 created_at = 0;
  std::optional<Retry> retry;
  std::string content;
  std::optional<std::string> tool_call_id;
  std::string x;
};
// Reads `x` as a plain string through the shared string codec; read_fn and write_fn must agree on
// the shape of the value.
Status read_fn(json::Source& src, R& r) { return json::string_codec().read(src, r.x); }
void write_fn(json::Writer& w, const R& r) { w.string(r.x); }

TEST(HeaderExamples, EveryFieldKindOfRecordH) {
  const json::RecordTable<R> table("R", {
      json::required("id", &R::id),                                  // missing key: "missing field `id`"
      json::optional("output_key", &R::output_key),                  // std::optional<M>: missing or null = none
      json::defaulted("nodes", &R::nodes, json::list_of(node_table().codec())),   // missing = {} / []
      json::defaulted("input", &R::input, json::Value::object()),    // missing = the given value
      json::required("created_at", &R::created_at),                  // u128 member: a 128-bit time
      json::optional("retry_policy", &R::retry, retry_table()),       // nested record (or EnumTable, TaggedTable)
      json::defaulted("content", &R::content, std::string()).with_alias("output"),   // two keys, one field
      json::optional("tool_call_id", &R::tool_call_id).omit_when_absent(),      // left out when none
      json::custom<R>("x", json::Presence::Required, read_fn, write_fn),        // hand-written value
  });
  // "output" is the alias of `content`; `nodes` and `input` are absent and so take their defaults,
  // [] and {}.
  Result<R> r = json::read_record_text(R"({"id":"a","created_at":7,"output":"c","x":"y"})", table);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "c");
  EXPECT_EQ(r->x, "y");
  EXPECT_TRUE(r->input.is_object());
  // Absent optional fields are written as null except `tool_call_id`, which is left out; the alias
  // is not used on writing, so the key is "content".
  EXPECT_EQ(json::write_record_compact(*r, table),
            R"({"id":"a","output_key":null,"nodes":[],"input":{},"created_at":7,"retry_policy":null,)"
            R"("content":"c","x":"y"})");
  // With `id` missing, the error is reported where the record closes: the text is 24 bytes long
  // and ends at column 24.
  Result<R> missing = json::read_record_text(R"({"created_at":7,"x":"y"})", table);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `id` at line 1 column 24");
}

}  // namespace record_example

// --- base/no_destructor.h ----------------------------------------------------------------------
namespace no_destructor_example {

const std::vector<std::string>& kind_names() {
  static const NoDestructor names(std::vector<std::string>{"task", "decision", "join"});
  return *names;
}

TEST(HeaderExamples, ANoDestructorStatic) {
  // Equal addresses show that each call returns the same static vector, not a new one.
  EXPECT_EQ(&kind_names(), &kind_names());
  EXPECT_EQ(kind_names().back(), "join");
}

}  // namespace no_destructor_example

// --- json/buffered.h ---------------------------------------------------------------------------
TEST(HeaderExamples, ABufferedValueKeepsRepeats) {
  Result<json::BufferedValue> b = json::parse_buffered(R"({"a":1,"a":2})");
  // The buffered form keeps the members as written, repeats included; only to_value() collapses
  // them.
  size_t n = b->members().size();     // 2: both "a" members are kept, in order
  json::Value tree = b->to_value();   // {"a":2}: in the tree the later member wins
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(json::write_compact(tree), R"({"a":2})");
}

// --- json/messages.h ---------------------------------------------------------------------------
TEST(HeaderExamples, MessageTexts) {
  const json::Value found(uint64_t{5});
  // These calls repeat the header example lines, with their results discarded; the checks below
  // compare the same calls against the quoted texts.
  json::describe(json::Value(uint64_t{5}));          // "integer `5`"
  json::describe(json::Value("x"));                  // "string \"x\""
  json::invalid_type(found, "a string");             // "invalid type: integer `5`, expected a string"
  json::unknown_variant("Task", {"task", "join"});   // "unknown variant `Task`, expected `task` or `join`"
  EXPECT_EQ(json::describe(json::Value(uint64_t{5})), "integer `5`");
  EXPECT_EQ(json::describe(json::Value("x")), "string \"x\"");
  EXPECT_EQ(json::invalid_type(found, "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(json::unknown_variant("Task", {"task", "join"}), "unknown variant `Task`, expected `task` or `join`");
}

// --- json/object.h and json/value.h ------------------------------------------------------------
namespace value_example {

// Global record of what use() received, so a test can check which branch ran; each test clears it
// first.
std::vector<std::string> used;
void use(const json::Value& v) { used.push_back(json::write_compact(v)); }
void use(uint64_t n) { used.push_back(std::to_string(n)); }

TEST(HeaderExamples, AnObjectsMembers) {
  used.clear();
  json::Object o;
  o.insert_or_assign("b", json::Value(1));
  // operator[] inserts the key when it is missing; the object keeps its keys sorted, so iteration
  // starts at "a" even though "b" went in first.
  o["a"] = json::Value("x");                   // members: a, b
  if (auto it = o.find("b"); it != o.end()) use(it->second);
  EXPECT_EQ(used, std::vector<std::string>{"1"});
  EXPECT_EQ(o.begin()->first, "a");
}

TEST(HeaderExamples, AValueTree) {
  used.clear();
  json::Value v = json::Value::object();
  v.set("name", "tovi");                       // objects keep their keys in ascending byte order
  v.set("count", uint64_t{3});
  v.set("ratio", 0.5);
  json::Value list = json::Value::array();
  list.push_back(json::Value(true));
  v.set("flags", std::move(list));
  // find() returns null when the key is absent, and the kind check guards as_u64(), so use() runs
  // only for an unsigned integer.
  if (const json::Value* n = v.find("count"); n && n->is_u64()) use(n->as_u64());
  // The keys come out in byte order (count, flags, name, ratio), whatever order set() was called
  // in.
  std::string text = json::write_compact(v);   // {"count":3,"flags":[true],"name":"tovi","ratio":0.5}
  EXPECT_EQ(used, std::vector<std::string>{"3"});
  EXPECT_EQ(text, R"({"count":3,"flags":[true],"name":"tovi","ratio":0.5})");
}

}  // namespace value_example

// --- json/source.h -----------------------------------------------------------------------------
namespace source_example {

// A field reader for "a string" that works on all three sources:
Status read_name(json::Source& src, std::string& out) {
  json::Value head;
  if (Status s = src.next(head); !s.ok()) return s;
  if (!head.is_string()) return src.error(json::invalid_type(head, "a string"));
  // Moves the string out of the head value instead of copying it.
  out = std::move(head.as_string());
  return ok_status();
}

TEST(HeaderExamples, AFieldReaderOnThreeSources) {
  json::Reader reader(R"("ada")");
  // The result is dereferenced without a check; the literal is a valid string.
  json::BufferedValue b = *json::parse_buffered(R"("bea")");
  json::Value value(uint64_t{7});
  json::TextSource text(reader);          // positions: "... at line L column C"
  json::BufferedSource buffered(b);       // no positions
  json::TreeSource tree(value);           // no positions
  std::string name;
  ASSERT_TRUE(read_name(text, name).ok());
  EXPECT_EQ(name, "ada");
  ASSERT_TRUE(read_name(buffered, name).ok());
  EXPECT_EQ(name, "bea");
  Status refused = read_name(tree, name);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: integer `7`, expected a string");
}

}  // namespace source_example

// --- json/tree_builder.h -----------------------------------------------------------------------
TEST(HeaderExamples, ATreeBuiltStepByStep) {
  using json::detail::TreeBuilder;
  json::Value root;
  TreeBuilder b(root);
  // Each call adds to the container most recently opened, and end() closes it, leaving root as the
  // finished object.
  b.begin_object(); b.key("a"); b.put(uint64_t{1}); b.end();   // root == {"a":1}
  EXPECT_EQ(json::write_compact(root), R"({"a":1})");
}

// --- json/writer.h -----------------------------------------------------------------------------
TEST(HeaderExamples, WritersWholeAndStreaming) {
  const json::Value v = *json::parse(R"({"b":"x","a":[1,2.5]})");
  std::string a = json::write_compact(v);             // {"a":[1,2.5],"b":"x"}
  std::string b = json::write_pretty(v);
  std::string c = json::write_pretty(v, 1);
  EXPECT_EQ(a, R"({"a":[1,2.5],"b":"x"})");
  EXPECT_EQ(b, "{\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"b\": \"x\"\n}");
  EXPECT_EQ(c, "{\n    \"a\": [\n      1,\n      2.5\n    ],\n    \"b\": \"x\"\n  }");

  // 1797303847615574000 times 1000 gives 1797303847615574000000, beyond the 64-bit range, so it
  // needs u128 and is written out as plain digits.
  const u128 now = u128{1797303847615574000} * 1000;
  const json::Value input = *json::parse(R"({"k":[true,null]})");
  // Streaming, e.g. a hand-written record:
  std::string out;
  // The writer appends to `out`; each key() must be followed by exactly one value call before the
  // next key.
  json::Writer w(out, json::Style::Pretty, /*level=*/0);
  w.begin_object();
  w.key("type"); w.string("started");
  w.key("at"); w.u128(now);
  // value() writes a whole tree, nested at the writer's current level, as the indentation of "k"
  // in the expected text shows.
  w.key("input"); w.value(input);
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"type\": \"started\",\n  \"at\": 1797303847615574000000,\n  \"input\": {\n    \"k\": [\n"
            "      true,\n      null\n    ]\n  }\n}");
}

}  // namespace
}  // namespace tovi
