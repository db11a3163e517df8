/*
 * Exercises record tables, which tie each struct field to a JSON key through a member pointer and
 * a codec. The cases cover policies, adjacently tagged targets and transitions, tasks, nodes,
 * edges, definitions, interventions, replies, requests, tool arguments and messages. Each table is
 * a function-local static that is built on its first call and returned by reference, so nested
 * tables such as task_table are shared wherever they are used. A record reads from an object by
 * key, or from an array in declaration order. It can be read from text, with positions, or from a
 * BufferedValue or Value tree, without them, and it writes back in declaration order, compact or
 * pretty. The node table shows the flattened form: its own keys are read as they arrive, and every
 * other member is set aside for read_node_kind at the closing brace.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::json {
namespace {

// --- Small records in the shapes the system reads ---------------------------------------------------

struct RetryPolicy {
  // Read as an unsigned 64-bit count, so a negative number, a fraction, or a number past 2^64-1 is
  // refused.
  uint64_t max_attempts = 0;
};
// There is one required field, so the array form is exactly `[n]`. An empty array is too short,
// and a second element is trailing characters.
const RecordTable<RetryPolicy>& retry_table() {
  static const RecordTable<RetryPolicy> table("RetryPolicy", {required("max_attempts", &RetryPolicy::max_attempts)});
  return table;
}

// The names are given in enumerator order, so the second name reads as FailWorkflow. From text, a
// variant is either that string or a one-key map whose value is null.
enum class FailurePolicy : uint8_t { ContinueBestEffort, FailWorkflow, PauseForIntervention };
const EnumTable<FailurePolicy>& failure_table() {
  static const EnumTable<FailurePolicy> table("FailurePolicy",
                                            {"continue_best_effort", "fail_workflow", "pause_for_intervention"});
  return table;
}

struct Target {
  // The setters below set this flag, and the selector reads it to choose which variant to write.
  bool by_capabilities = false;
  std::string agent_id;
  std::vector<std::string> capabilities;
};
// The selector returns the index of the variant to write: 0 for agent_id and 1 for capabilities,
// matching the order of the list below. A `type` given as an integer is read against the same
// indices.
const TaggedTable<Target>& target_table() {
  static const TaggedTable<Target> table(
      "TaskTarget", [](const Target& t) -> size_t { return t.by_capabilities ? 1 : 0; },
      {content_variant<Target, std::string>(
           "agent_id", string_codec(),
           [](Target& t, std::string&& v) {
             // Each setter also sets the flag, so the selector writes the variant that was read.
             // Only the chosen member is filled, and the other keeps its default.
             t.by_capabilities = false;
             t.agent_id = std::move(v);
           },
           [](const Target& t) -> const std::string& { return t.agent_id; }),
       content_variant<Target, std::vector<std::string>>(
           "capabilities", codec_for<std::vector<std::string>>(),
           [](Target& t, std::vector<std::string>&& v) {
             t.by_capabilities = true;
             t.capabilities = std::move(v);
           },
           [](const Target& t) -> const std::vector<std::string>& { return t.capabilities; })});
  return table;
}

struct Transition {
  int kind = 0;  // always, on_success, on_failure, condition
  std::string condition;
};
// A unit variant takes a wire name and a second name used in messages such as `expected unit
// variant WorkflowEdgeTransition::Always`. It accepts a null or missing `value`, while condition
// needs a string.
const TaggedTable<Transition>& transition_table() {
  static const TaggedTable<Transition> table(
      "WorkflowEdgeTransition", [](const Transition& t) -> size_t { return static_cast<size_t>(t.kind); },
      {unit_variant<Transition>("always", "Always", [](Transition& t) { t.kind = 0; }),
       unit_variant<Transition>("on_success", "OnSuccess", [](Transition& t) { t.kind = 1; }),
       unit_variant<Transition>("on_failure", "OnFailure", [](Transition& t) { t.kind = 2; }),
       content_variant<Transition, std::string>(
           "condition", string_codec(),
           [](Transition& t, std::string&& v) {
             // kind 3 is the fourth variant, which matches the selector's cast of kind back to an
             // index.
             t.kind = 3;
             t.condition = std::move(v);
           },
           [](const Transition& t) -> const std::string& { return t.condition; })});
  return table;
}

struct Task {
  std::string id;
  Target target;
  std::string prompt;
  std::map<std::string, std::string> input_bindings;
  std::optional<std::string> input_transform;
  std::optional<std::string> output_transform;
  std::optional<std::string> output_key;
  std::optional<RetryPolicy> retry_policy;
  std::optional<FailurePolicy> failure_policy;
};
// The field order fixes the array form at nine positions. input_bindings defaults to an empty map
// when missing but refuses null, while the optional fields take null as absent.
const RecordTable<Task>& task_table() {
  static const RecordTable<Task> table("TaskDefinition", {
                                                           required("id", &Task::id),
                                                           required("target", &Task::target, target_table()),
                                                           required("prompt", &Task::prompt),
                                                           defaulted("input_bindings", &Task::input_bindings),
                                                           optional("input_transform", &Task::input_transform),
                                                           optional("output_transform", &Task::output_transform),
                                                           optional("output_key", &Task::output_key),
                                                           optional("retry_policy", &Task::retry_policy, retry_table()),
                                                           optional("failure_policy", &Task::failure_policy, failure_table()),
                                                       });
  return table;
}

struct Edge {
  std::string from;
  std::string to;
  Transition transition;
};
// Three required fields. The transition is read through the tagged table, in object form or as a
// two-element array.
const RecordTable<Edge>& edge_table() {
  static const RecordTable<Edge> table("WorkflowEdgeDefinition",
                                     {required("from", &Edge::from), required("to", &Edge::to),
                                      required("transition", &Edge::transition, transition_table())});
  return table;
}

// A node: own keys read directly, everything else set aside and read as the kind at the closing brace.
struct Node {
  // Read directly as one of the node's own keys, so a second `id` is reported at that key, unlike
  // a second `kind`.
  std::string id;
  // Index into kind_names, so 0 is task and 1 is decision. It is set from the tag string or from
  // an integer below 5.
  size_t kind = 0;  // task, decision, human_gate, transform, join
  std::string condition;
  std::optional<std::string> task_id;
  std::optional<Task> task;
  std::optional<std::string> output_key;
};
// These per-kind records are read from the set-aside members after the kind is known. Keys they
// don't name, `kind` included, are passed over.
struct DecisionFields {
  std::string condition;
};
struct TaskFields {
  std::optional<std::string> task_id;
  std::optional<Task> task;
};
// This order defines the numeric kind, the integers accepted for `kind`, and the order of names in
// unknown-variant errors.
const std::vector<std::string>& kind_names() {
  static const std::vector<std::string> names = {"task", "decision", "human_gate", "transform", "join"};
  return names;
}
// Runs at the node's closing brace with every member the node's own table didn't take, which is
// why its errors point at that brace. It first finds `kind` and then reads only the fields that
// kind needs. human_gate, transform and join read nothing more, so extra members on them, such as
// a stray condition, are ignored.
Status read_node_kind(BufferedValue::Members& rest, Node& node) {
  const BufferedValue* tag = nullptr;
  for (const BufferedValue::Member& m : rest) {
    if (m.first != "kind") continue;
    // Repeats are found only by this scan, so a duplicate kind is reported at the closing brace
    // rather than at the second key.
    if (tag != nullptr) return Error{duplicate_field("kind")};
    tag = &m.second;
  }
  if (tag == nullptr) return Error{missing_field("kind")};
  // tag points into rest, so the kind has to be read before rest is moved into fields below.
  BufferedSource tag_source(*tag);
  if (Status s = read_variant_identifier(tag_source, kind_names(), node.kind); !s.ok()) return s;
  // Wraps the set-aside members, `kind` still among them, as one object so a per-kind table can
  // read them. After this, rest has been moved from.
  BufferedValue fields = BufferedValue::object(std::move(rest));
  if (node.kind == 1) {
    // Built on the first decision node read and shared after that.
    static const RecordTable<DecisionFields> decision("WorkflowNodeKind",
                                                     {required("condition", &DecisionFields::condition)});
    // A decision without a condition fails here as a missing field.
    Result<DecisionFields> d = read_record(fields, decision);
    if (!d.ok()) return std::move(d).take_error();
    node.condition = std::move(d->condition);
  } else if (node.kind == 0) {
    // Both fields are optional, so a task node with neither is accepted. An inline task is read by
    // the full task table, and its own errors, such as a missing target, fail the node.
    static const RecordTable<TaskFields> task("WorkflowNodeKind", {optional("task_id", &TaskFields::task_id),
                                                                  optional("task", &TaskFields::task, task_table())});
    Result<TaskFields> t = read_record(fields, task);
    if (!t.ok()) return std::move(t).take_error();
    node.task_id = std::move(t->task_id);
    node.task = std::move(t->task);
  }
  return ok_status();
}
const RecordTable<Node>& node_table() {
  // object_only refuses the array form. set_aside_unknown sends every key except id and output_key
  // to read_node_kind.
  static const RecordTable<Node> table =
      RecordTable<Node>("WorkflowNodeDefinition",
                       {required("id", &Node::id), write_only<Node>([](Writer& w, const Node& n) {
                          // Written between id and output_key, at the write_only entry's place in
                          // the list. A write callback is never asked about these keys.
                          w.key("kind");
                          w.string(kind_names()[n.kind]);
                          // Only a decision writes its condition; other kinds write just their
                          // name.
                          if (n.kind == 1) {
                            w.key("condition");
                            w.string(n.condition);
                          }
                        }),
                        optional("output_key", &Node::output_key)})
          .object_only()
          .set_aside_unknown(read_node_kind);
  return table;
}

struct Definition {
  std::string id;
  std::string name;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::optional<RetryPolicy> retry_policy;
  std::optional<FailurePolicy> failure_policy;
};
const RecordTable<Definition>& definition_table() {
  // Six fields, so the array form has six positions. nodes and edges default to empty lists but
  // refuse null, and each list element is read with the nested table's codec.
  static const RecordTable<Definition> table(
      "WorkflowDefinition",
      {required("id", &Definition::id), required("name", &Definition::name),
       defaulted("nodes", &Definition::nodes, list_of(node_table().codec())),
       defaulted("edges", &Definition::edges, list_of(edge_table().codec())),
       optional("retry_policy", &Definition::retry_policy, retry_table()),
       optional("failure_policy", &Definition::failure_policy, failure_table())});
  return table;
}

struct Intervention {
  std::string id;
  // Read as exact decimal digits, so 2^128-1 round-trips. A fraction or an exponent ends the
  // number and fails as a syntax error.
  u128 created_at = 0;
  // Not omit_when_absent, so an empty value is written as null.
  std::optional<u128> resolved_at;
};
const RecordTable<Intervention>& intervention_table() {
  static const RecordTable<Intervention> table(
      "InterventionRequest", {required("id", &Intervention::id), required("created_at", &Intervention::created_at),
                              optional("resolved_at", &Intervention::resolved_at)});
  return table;
}

struct Reply {
  std::string content;
  std::vector<std::string> steps;
  std::optional<std::vector<Value>> messages;
};
const RecordTable<Reply>& reply_table() {
  // `output` is a second name for content, so either key fills the same field. Both keys together,
  // or either one twice, is a duplicate `content`. All three fields are defaulted, so `[]` reads
  // as an empty reply, although a null content is still refused.
  static const RecordTable<Reply> table("CallbackAgentLoopReply",
                                      {defaulted("content", &Reply::content, std::string()).with_alias("output"),
                                       defaulted("steps", &Reply::steps), defaulted("messages", &Reply::messages)});
  return table;
}

struct Request {
  std::string workflow_id;
  Value input;
};
const RecordTable<Request>& request_table() {
  // A missing input becomes an empty object, and a one-element array form also takes that default.
  // An explicit null is kept as a null Value.
  static const RecordTable<Request> table("WorkflowRequest", {required("workflow_id", &Request::workflow_id),
                                                            defaulted("input", &Request::input, Value::object())});
  return table;
}

struct WriteFileParams {
  std::string path;
  std::string content;
};
const RecordTable<WriteFileParams>& write_file_table() {
  static const RecordTable<WriteFileParams> table(
      "WriteFileParams", {required("path", &WriteFileParams::path), required("content", &WriteFileParams::content)});
  return table;
}

struct Message {
  std::string role;
  std::optional<std::string> tool_call_id;
};
const RecordTable<Message>& message_table() {
  // omit_when_absent leaves the key out entirely when tool_call_id is empty, and the write
  // callback is then not asked about it.
  static const RecordTable<Message> table(
      "LlmMessage", {required("role", &Message::role), optional("tool_call_id", &Message::tool_call_id).omit_when_absent()});
  return table;
}

struct Case {
  std::string text;
  std::string error;  // "" = reads fine
};

// Reads fine when `error` is empty, else fails with exactly `error`.
template <typename T>
void expect_outcome(const Result<T>& r, const std::string& error, const std::string& input) {
  if (error.empty()) {
    EXPECT_TRUE(r.ok()) << input << ": " << r.error();
  } else {
    // ASSERT_FALSE returns only from this helper, so a caller's loop goes on to its next case.
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), error) << input;
  }
}

template <typename T>
void check_text_cases(const RecordTable<T>& table, const std::vector<Case>& cases) {
  // read_record_text reads the whole text, so errors carry a line and column, and anything after
  // the record counts as trailing characters.
  for (const Case& c : cases) expect_outcome(read_record_text(c.text, table), c.error, c.text);
}

// --- Records from text ---------------------------------------------------------------------------------

TEST(RecordTest, DefinitionObjectAndArrayForms) {
  // In the array form, the reported length counts the defaulted nodes and edges as present once
  // the required fields are given. `["w","n"]` is 2 elements plus 2 defaults, so 4, while the
  // optional policies still need their positions. Missing fields point at the closing brace. Type
  // errors point at a scalar's last byte, or at the byte before a container. A seventh element is
  // trailing characters at its first byte, column 26.
  check_text_cases(definition_table(),
                   {
                       {"{\"id\":\"w\",\"name\":\"n\"}", ""},
                       {"{\"name\":\"n\",\"extra\":{\"deep\":[1,{\"x\":null}]},\"id\":\"w\"}", ""},
                       {"{\"id\":\"w\"}", "missing field `name` at line 1 column 10"},
                       {"{}", "missing field `id` at line 1 column 2"},
                       {"{\n}", "missing field `id` at line 2 column 1"},
                       {"{\"id\":\"w\",\"id\":\"w\"}", "duplicate field `id` at line 1 column 14"},
                       {"{\"retry_policy\":null,\"retry_policy\":{}}", "duplicate field `retry_policy` at line 1 column 35"},
                       {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
                       {"{\"id\":1}", "invalid type: integer `1`, expected a string at line 1 column 7"},
                       {"{\"id\":\"w\",\"name\":\"n\",\"nodes\":null}",
                        "invalid type: null, expected a sequence at line 1 column 33"},
                       {"{\"id\":\"w\",\"name\":\"n\",\"edges\":{}}",
                        "invalid type: map, expected a sequence at line 1 column 29"},
                       {"\"w\"", "invalid type: string \"w\", expected struct WorkflowDefinition at line 1 column 3"},
                       {"5", "invalid type: integer `5`, expected struct WorkflowDefinition at line 1 column 1"},
                       {"", "EOF while parsing a value at line 1 column 0"},
                       {"x", "expected value at line 1 column 1"},
                       {"{\"id\":\"w\",\"name\":\"n\"} {}", "trailing characters at line 1 column 23"},
                       {"[\"w\",\"n\",[],[],null,null]", ""},
                       {"[]", "invalid length 0, expected struct WorkflowDefinition with 6 elements at line 1 column 2"},
                       {"[\"w\"]", "invalid length 1, expected struct WorkflowDefinition with 6 elements at line 1 column 5"},
                       {"[\"w\",\"n\"]", "invalid length 4, expected struct WorkflowDefinition with 6 elements at line 1 column 9"},
                       {"[\"w\",\"n\",[],[]]", "invalid length 4, expected struct WorkflowDefinition with 6 elements at line 1 column 15"},
                       {"[\"w\",\"n\",[],[],null]", "invalid length 5, expected struct WorkflowDefinition with 6 elements at line 1 column 20"},
                       {"[\"w\",\"n\",[],[],null,null,1]", "trailing characters at line 1 column 26"},
                       {"[\"w\",\"n\",[],[],null,null,]", "trailing comma at line 1 column 26"},
                       {"[\"w\",\"n\",[],[],null,null", "EOF while parsing a list at line 1 column 24"},
                   });
}

TEST(RecordTest, NodesAreFlattenedAndObjectOnly) {
  // Missing-field errors and every set-aside error land on the node's closing brace.
  // `{"kind":"task"}` spans columns 31 to 45, so its missing id is reported at 45. A second `id`
  // is one of the node's own keys, so it is caught at the last byte of that key, column 44.
  auto def = [](const std::string& node) { return "{\"id\":\"w\",\"name\":\"n\",\"nodes\":[" + node + "]}"; };
  // The node opens at column 30 of these texts.
  check_text_cases(definition_table(),
                   {
                       {def("{\"id\":\"a\",\"kind\":\"decision\",\"condition\":\"x\",\"task_id\":5}"), ""},
                       {def("{\"id\":\"a\",\"kind\":\"join\",\"condition\":5}"), ""},
                       {def("{\"id\":\"a\",\"kind\":4}"), ""},
                       {def("{\"kind\":\"task\"}"), "missing field `id` at line 1 column 45"},
                       {def("{\"id\":\"a\",\"condition\":\"x\"}"), "missing field `kind` at line 1 column 56"},
                       {def("{\"id\":\"a\",\"kind\":\"join\",\"kind\":\"join\"}"),
                        "duplicate field `kind` at line 1 column 68"},
                       {def("{\"id\":\"a\",\"kind\":\"decision\",\"prompt\":\"p\"}"),
                        "missing field `condition` at line 1 column 71"},
                       {def("{\"id\":\"a\",\"kind\":\"Task\"}"),
                        "unknown variant `Task`, expected one of `task`, `decision`, `human_gate`, `transform`, "
                        "`join` at line 1 column 54"},
                       {def("{\"id\":\"a\",\"kind\":5}"),
                        "invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 49"},
                       {def("{\"id\":\"a\",\"kind\":null}"),
                        "invalid type: null, expected variant identifier at line 1 column 52"},
                       {def("{\"id\":\"a\",\"id\":\"b\"}"), "duplicate field `id` at line 1 column 44"},
                       {def("[\"a\"]"), "invalid type: sequence, expected struct WorkflowNodeDefinition at line 1 column 30"},
                       {def("{\"id\":\"a\",\"kind\":\"task\",\"task\":{\"id\":\"t\",\"prompt\":\"p\"}}"),
                        "missing field `target` at line 1 column 85"},
                   });
  // A capabilities target chosen by index 1, with value before type, and a failure policy whose
  // unit value is `{}`. Read from set-aside members, this `{}` is accepted. Read straight from
  // text, the same `{}` is refused as a map.
  Result<Definition> d = read_record_text(
      def("{\"id\":\"a\",\"kind\":\"task\",\"task\":{\"id\":\"t\",\"target\":{\"value\":[\"c\"],\"type\":1},"
          "\"prompt\":\"p\",\"failure_policy\":{\"fail_workflow\":{}}}}"),
      definition_table());
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_TRUE(d->nodes[0].task.has_value());
  EXPECT_TRUE(d->nodes[0].task->target.by_capabilities);
  EXPECT_EQ(d->nodes[0].task->failure_policy, FailurePolicy::FailWorkflow);
}

TEST(RecordTest, InlineTaskTextsFromABufferedValue) {
  struct BufferedCase {
    std::string task;
    std::string error;
  };
  // Read from a BufferedValue there are no positions, and some messages differ from the text path.
  // A policy that is neither a string nor a map says `expected string or map`. An array that is
  // too long says `expected 9 elements in sequence` rather than trailing characters.
  const std::vector<BufferedCase> cases = {
      {"{\"id\":\"t\",\"target\":{\"type\":1,\"value\":[]},\"prompt\":\"p\"}", ""},
      {"{\"id\":\"t\",\"target\":{\"type\":2,\"value\":[]},\"prompt\":\"p\"}",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"{\"id\":\"t\",\"target\":{\"type\":-1,\"value\":[]},\"prompt\":\"p\"}",
       "invalid type: integer `-1`, expected variant identifier"},
      {"{\"id\":\"t\",\"target\":[\"agent_id\",\"a\"],\"prompt\":\"p\",\"failure_policy\":1}",
       "invalid type: integer `1`, expected string or map"},
      {"{\"id\":\"t\",\"target\":[\"agent_id\",\"a\"],\"prompt\":\"p\",\"failure_policy\":{}}",
       "invalid value: map, expected map with a single key"},
      {"{\"id\":\"t\",\"target\":[\"agent_id\",\"a\"],\"prompt\":\"p\",\"failure_policy\":{\"fail_workflow\":null,"
       "\"pause_for_intervention\":null}}",
       "invalid value: map, expected map with a single key"},
      {"{\"id\":\"t\",\"target\":[\"agent_id\",\"a\"],\"prompt\":\"p\",\"failure_policy\":{\"fail_workflow\":1}}",
       "invalid type: integer `1`, expected unit"},
      {"{\"id\":\"t\",\"target\":[\"agent_id\",\"a\"],\"prompt\":\"p\",\"failure_policy\":\"nope\"}",
       "unknown variant `nope`, expected one of `continue_best_effort`, `fail_workflow`, `pause_for_intervention`"},
      {"[\"t\",[\"agent_id\",\"a\"],\"p\",{},null,null,null,null,null,1]", "invalid length 10, expected 9 elements in sequence"},
      {"[\"t\",[\"agent_id\",\"a\"],\"p\"]", "invalid length 4, expected struct TaskDefinition with 9 elements"},
      {"{\"id\":\"t\",\"target\":[\"agent_id\",\"a\"],\"prompt\":\"p\",\"retry_policy\":[1,2]}",
       "invalid length 2, expected 1 element in sequence"},
      {"{\"id\":\"t\",\"id\":\"t\"}", "duplicate field `id`"},
      {"{\"id\":\"t\",\"target\":[\"agent_id\",\"a\",\"b\"],\"prompt\":\"p\"}", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const BufferedCase& c : cases) {
    Result<BufferedValue> b = parse_buffered(c.task);
    ASSERT_TRUE(b.ok()) << c.task << ": " << b.error();
    expect_outcome(read_record(*b, task_table()), c.error, c.task);
  }
}

TEST(RecordTest, TaskFromTextWithPolicies) {
  const std::string head = "{\"id\":\"t\",\"target\":{\"type\":\"agent_id\",\"value\":\"a\"},\"prompt\":\"p\",";  // 66 bytes
  // A retry policy may be an object or a one-element array. From text, a failure policy that is
  // neither a string nor an object is `expected value` at its first byte, and an object must hold
  // exactly one known key with a null value. An empty retry-policy object reports its missing
  // field at its own closing brace.
  check_text_cases(task_table(),
                   {
                       {head + "\"retry_policy\":[3]}", ""},
                       {head + "\"retry_policy\":{}}", "missing field `max_attempts` at line 1 column 81"},
                       {head + "\"retry_policy\":{\"max_attempts\":-1}}",
                        "invalid value: integer `-1`, expected usize at line 1 column 97"},
                       {head + "\"retry_policy\":{\"max_attempts\":2.5}}",
                        "invalid type: floating point `2.5`, expected usize at line 1 column 98"},
                       {head + "\"retry_policy\":{\"max_attempts\":18446744073709551616}}",
                        "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 115"},
                       {head + "\"retry_policy\":[]}",
                        "invalid length 0, expected struct RetryPolicy with 1 element at line 1 column 81"},
                       {head + "\"retry_policy\":[1,2]}", "trailing characters at line 1 column 83"},
                       {head + "\"retry_policy\":\"x\"}",
                        "invalid type: string \"x\", expected struct RetryPolicy at line 1 column 82"},
                       {head + "\"failure_policy\":\"fail_workflow\"}", ""},
                       {head + "\"failure_policy\":{\"fail_workflow\":null}}", ""},
                       {head + "\"failure_policy\":{ \"fail_workflow\" : null }}", ""},
                       {head + "\"failure_policy\":null}", ""},
                       {head + "\"failure_policy\":\"Fail_workflow\"}",
                        "unknown variant `Fail_workflow`, expected one of `continue_best_effort`, `fail_workflow`, "
                        "`pause_for_intervention` at line 1 column 96"},
                       {head + "\"failure_policy\":1}", "expected value at line 1 column 82"},
                       {head + "\"failure_policy\":[]}", "expected value at line 1 column 82"},
                       {head + "\"failure_policy\":{}}", "expected value at line 1 column 83"},
                       {head + "\"failure_policy\":{\"fail_workflow\":1}}",
                        "invalid type: integer `1`, expected unit at line 1 column 99"},
                       {head + "\"failure_policy\":{\"fail_workflow\":{}}}",
                        "invalid type: map, expected unit at line 1 column 98"},
                       {head + "\"failure_policy\":{\"fail_workflow\":null,\"x\":1}}",
                        "expected value at line 1 column 102"},
                       {head + "\"failure_policy\":{\"nope\":null}}",
                        "unknown variant `nope`, expected one of `continue_best_effort`, `fail_workflow`, "
                        "`pause_for_intervention` at line 1 column 88"},
                       {head + "\"input_bindings\":null}", "invalid type: null, expected a map at line 1 column 85"},
                       {head + "\"input_bindings\":{\"a\":5}}",
                        "invalid type: integer `5`, expected a string at line 1 column 87"},
                       {"{\"prompt\":\"p\"}", "missing field `id` at line 1 column 14"},
                       {"[\"t\",[\"agent_id\",\"a\"],\"p\"]",
                        "invalid length 4, expected struct TaskDefinition with 9 elements at line 1 column 26"},
                       {"[{\"id\":\"t\"}]", "invalid type: map, expected a string at line 1 column 1"},
                   });
  // A missing input_bindings is the empty map; the array form's fourth element may be missing too.
  Result<Task> t = read_record_text(head + "\"input_bindings\":{\"b\":\"1\",\"a\":\"2\",\"b\":\"3\"}}", task_table());
  // Repeated keys in a map field keep the last value, and std::map sorts the keys, so `b` is `3`.
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->input_bindings, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

TEST(RecordTest, AdjacentlyTaggedTargetsAndTransitions) {
  // The tag may come before or after `value`, unknown keys are ignored, and a bare string is
  // refused. The array form must be exactly tag and value: one element is too short, and a third
  // is trailing characters.
  auto edge = [](const std::string& transition) { return "{\"from\":\"a\",\"to\":\"b\",\"transition\":" + transition + "}"; };
  // The transition value starts at column 32.
  check_text_cases(edge_table(),
                   {
                       {edge("{\"type\":\"always\"}"), ""},
                       {edge("{\"type\":\"always\",\"value\":null}"), ""},
                       {edge("{\"value\":null,\"type\":\"always\"}"), ""},
                       {edge("{\"type\":\"always\",\"note\":1}"), ""},
                       {edge("[\"always\",null]"), ""},
                       {edge("{\"value\":\"x > 1\",\"type\":\"condition\"}"), ""},
                       {edge("[\"always\"]"),
                        "invalid length 1, expected adjacently tagged enum WorkflowEdgeTransition at line 1 column 44"},
                       {edge("[]"), "invalid length 0, expected adjacently tagged enum WorkflowEdgeTransition at line 1 column 36"},
                       {edge("[\"always\",null,1]"), "trailing characters at line 1 column 50"},
                       {edge("{\"type\":\"condition\"}"), "missing field `value` at line 1 column 54"},
                       {edge("{\"value\":\"x\"}"), "missing field `type` at line 1 column 47"},
                       {edge("{}"), "missing field `type` at line 1 column 36"},
                       {edge("{\"type\":\"condition\",\"value\":null}"),
                        "invalid type: null, expected a string at line 1 column 66"},
                       {edge("{\"type\":\"always\",\"value\":\"x\"}"),
                        "invalid type: string \"x\", expected unit variant WorkflowEdgeTransition::Always at line 1 column 62"},
                       {edge("{\"value\":\"x\",\"type\":\"on_failure\"}"),
                        "invalid type: string \"x\", expected unit variant WorkflowEdgeTransition::OnFailure at line 1 column 66"},
                       {edge("{\"type\":\"Always\"}"),
                        "unknown variant `Always`, expected one of `always`, `on_success`, `on_failure`, `condition` at "
                        "line 1 column 50"},
                       {edge("{\"type\":1}"), "invalid type: integer `1`, expected variant identifier at line 1 column 43"},
                       {edge("{\"type\":\"always\",\"type\":\"always\"}"), "duplicate field `type` at line 1 column 57"},
                       {edge("{\"value\":1,\"value\":2}"), "duplicate field `value` at line 1 column 52"},
                       {edge("{\"type\":\"condition\",\"value\":\"x\",\"type\":\"always\"}"),
                        "duplicate field `type` at line 1 column 72"},
                       {edge("\"always\""),
                        "invalid type: string \"always\", expected adjacently tagged enum WorkflowEdgeTransition at line 1 "
                        "column 42"},
                       {"{\"from\":\"a\",\"to\":\"b\"}", "missing field `transition` at line 1 column 21"},
                       {"[\"a\",\"b\"]", "invalid length 2, expected struct WorkflowEdgeDefinition with 3 elements at line 1 column 9"},
                   });
  // With two variants, the unknown-variant message names both joined by `or` instead of listing
  // them. A capabilities value must be a list of strings.
  auto task = [](const std::string& target) { return "{\"id\":\"t\",\"prompt\":\"p\",\"target\":" + target + "}"; };
  // The target value starts at column 32.
  check_text_cases(task_table(),
                   {
                       {task("{\"value\":[\"a\",\"b\"],\"type\":\"capabilities\"}"), ""},
                       {task("[\"capabilities\",[\"a\"]]"), ""},
                       {task("{\"type\":\"agent\"}"),
                        "unknown variant `agent`, expected `agent_id` or `capabilities` at line 1 column 47"},
                       {task("{\"type\":\"capabilities\",\"value\":\"x\"}"),
                        "invalid type: string \"x\", expected a sequence at line 1 column 66"},
                       {task("{\"type\":\"capabilities\",\"value\":[1]}"),
                        "invalid type: integer `1`, expected a string at line 1 column 65"},
                       {task("{\"type\":1,\"value\":[]}"), "invalid type: integer `1`, expected variant identifier at line 1 column 41"},
                       {task("[\"agent_id\"]"), "invalid length 1, expected adjacently tagged enum TaskTarget at line 1 column 44"},
                       {task("[\"agent_id\",\"a\",\"b\"]"), "trailing characters at line 1 column 49"},
                       {task("null"), "invalid type: null, expected adjacently tagged enum TaskTarget at line 1 column 36"},
                   });
}

TEST(RecordTest, TimesReadAndWriteExactly) {
  // 2^128-1, the largest u128, is written back as the same 39 digits, and 2^64 for resolved_at
  // round-trips the same way.
  const std::string max = "340282366920938463463374607431768211455";
  Result<Intervention> i =
      read_record_text("{\"id\":\"i\",\"created_at\":" + max + ",\"resolved_at\":18446744073709551616}", intervention_table());
  ASSERT_TRUE(i.ok()) << i.error();
  EXPECT_EQ(write_record_compact(*i, intervention_table()),
            "{\"id\":\"i\",\"created_at\":" + max + ",\"resolved_at\":18446744073709551616}");
  // A fraction or exponent is a syntax error at the `.` or `e`: the u128 reader stops before it,
  // and the record reader then expects `,` or a closer.
  check_text_cases(intervention_table(),
                   {
                       {"{\"id\":\"i\",\"created_at\":0,\"resolved_at\":null}", ""},
                       {"[\"i\",5,null]", ""},
                       {"{\"id\":\"i\",\"created_at\":1.5}", "expected `,` or `}` at line 1 column 25"},
                       {"[\"i\",1e5,null]", "expected `,` or `]` at line 1 column 7"},
                       {"{\"id\":\"i\",\"created_at\":-1}", "number out of range at line 1 column 24"},
                       {"{\"id\":\"i\",\"created_at\":" + max + "0}", "number out of range at line 1 column 63"},
                       {"{\"id\":\"i\",\"created_at\":01}", "invalid number at line 1 column 25"},
                       {"{\"id\":\"i\",\"created_at\":\"1\"}", "invalid number at line 1 column 24"},
                       {"{\"id\":\"i\",\"created_at\":null}", "invalid number at line 1 column 24"},
                       {"{\"id\":\"i\",\"created_at\":1,\"resolved_at\":nul}", "expected ident at line 1 column 43"},
                       {"{\"id\":\"i\",\"created_at\":1,\"resolved_at\":x}", "invalid number at line 1 column 40"},
                       {"{\"id\":\"i\"}", "missing field `created_at` at line 1 column 10"},
                   });
  // With resolved_at empty, the compact text still carries `"resolved_at":null`.
  Intervention none{"j", 7, std::nullopt};
  EXPECT_EQ(write_record_compact(none, intervention_table()), "{\"id\":\"j\",\"created_at\":7,\"resolved_at\":null}");
}

TEST(RecordTest, AliasDefaultsAndCustomDefaults) {
  // The array form has three positions, so a fourth element is trailing characters. A duplicate is
  // always reported under the field's own name, `content`.
  check_text_cases(reply_table(),
                   {
                       {"{\"content\":\"a\",\"output\":\"b\"}", "duplicate field `content` at line 1 column 23"},
                       {"{\"output\":\"a\",\"output\":\"b\"}", "duplicate field `content` at line 1 column 22"},
                       {"{\"content\":null}", "invalid type: null, expected a string at line 1 column 15"},
                       {"[\"a\",[],null,1]", "trailing characters at line 1 column 14"},
                       {"{\"steps\":[[\"a\"]]}", "invalid type: sequence, expected a string at line 1 column 10"},
                   });
  // `output` on its own fills content, and a null messages leaves the optional empty.
  Result<Reply> r = read_record_text("{\"output\":\"x\",\"messages\":null}", reply_table());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "x");
  EXPECT_FALSE(r->messages.has_value());
  // An empty array form takes the default for every field.
  Result<Reply> empty = read_record_text("[]", reply_table());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->content, "");
  EXPECT_TRUE(empty->steps.empty());
  EXPECT_FALSE(empty->messages.has_value());

  Result<Request> missing = read_record_text("{\"workflow_id\":\"w\"}", request_table());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->input, Value::object());
  // An explicit null is not replaced by the default; it reads as a null Value.
  Result<Request> null_input = read_record_text("{\"workflow_id\":\"w\",\"input\":null}", request_table());
  ASSERT_TRUE(null_input.ok());
  EXPECT_TRUE(null_input->input.is_null());
  Result<Request> short_array = read_record_text("[\"w\"]", request_table());
  ASSERT_TRUE(short_array.ok());
  EXPECT_EQ(short_array->input, Value::object());
}

// --- Records from a value tree (tool arguments) -------------------------------------------------------

TEST(RecordTest, FromAValueTreeWithoutPositions) {
  struct TreeCase {
    std::string args;
    std::string error;
  };
  // Read from a Value tree there are no positions, and unknown members are ignored. An array
  // longer than the field count fails with `expected fewer elements in array`, where the text path
  // reports trailing characters.
  const std::vector<TreeCase> cases = {
      {"{\"path\":\"a\",\"content\":\"b\",\"other\":[1]}", ""},
      {"[\"a\",\"b\"]", ""},
      {"{}", "missing field `path`"},
      {"{\"path\":\"a\"}", "missing field `content`"},
      {"{\"path\":5,\"content\":\"b\"}", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected struct WriteFileParams"},
      {"\"a\"", "invalid type: string \"a\", expected struct WriteFileParams"},
      {"[\"a\"]", "invalid length 1, expected struct WriteFileParams with 2 elements"},
      {"[\"a\",\"b\",\"c\"]", "invalid length 3, expected fewer elements in array"},
  };
  for (const TreeCase& c : cases) {
    Result<Value> args = parse(c.args);
    ASSERT_TRUE(args.ok());
    Result<WriteFileParams> p = read_record(*args, write_file_table());
    expect_outcome(p, c.error, c.args);
    // The fields are checked only after a successful read, so a failed read doesn't also fail on
    // its fields.
    if (c.error.empty() && p.ok()) {
      EXPECT_EQ(p->path, "a");
      EXPECT_EQ(p->content, "b");
    }
  }
}

// --- Writing ---------------------------------------------------------------------------------------------

TEST(RecordTest, WritersFollowDeclarationOrder) {
  // Keys arrive out of declaration order, the node gives kind before id, and one transition uses
  // the array form.
  Result<Definition> d = read_record_text(
      "{\"name\":\"W\",\"id\":\"w\",\"edges\":[{\"from\":\"a\",\"to\":\"b\",\"transition\":{\"type\":\"on_success\"}},"
      "{\"from\":\"b\",\"to\":\"a\",\"transition\":[\"condition\",\"x\"]}],"
      "\"nodes\":[{\"kind\":\"decision\",\"id\":\"b\",\"condition\":\"x\"}],\"failure_policy\":\"fail_workflow\"}",
      definition_table());
  ASSERT_TRUE(d.ok()) << d.error();
  // Written in each table's declaration order. The node's kind and condition come between id and
  // output_key, and an empty output_key or retry_policy appears as null. Both transitions take the
  // object form, and a unit variant writes no value.
  const std::string compact =
      "{\"id\":\"w\",\"name\":\"W\",\"nodes\":[{\"id\":\"b\",\"kind\":\"decision\",\"condition\":\"x\",\"output_key\":null}],"
      "\"edges\":[{\"from\":\"a\",\"to\":\"b\",\"transition\":{\"type\":\"on_success\"}},"
      "{\"from\":\"b\",\"to\":\"a\",\"transition\":{\"type\":\"condition\",\"value\":\"x\"}}],"
      "\"retry_policy\":null,\"failure_policy\":\"fail_workflow\"}";
  EXPECT_EQ(write_record_compact(*d, definition_table()), compact);
  const std::string pretty = write_record_pretty(*d, definition_table());
  EXPECT_EQ(pretty,
            "{\n"
            "  \"id\": \"w\",\n"
            "  \"name\": \"W\",\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"kind\": \"decision\",\n"
            "      \"condition\": \"x\",\n"
            "      \"output_key\": null\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"a\",\n"
            "      \"to\": \"b\",\n"
            "      \"transition\": {\n"
            "        \"type\": \"on_success\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"from\": \"b\",\n"
            "      \"to\": \"a\",\n"
            "      \"transition\": {\n"
            "        \"type\": \"condition\",\n"
            "        \"value\": \"x\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"retry_policy\": null,\n"
            "  \"failure_policy\": \"fail_workflow\"\n"
            "}");
  // Reading either form back gives the same record, and writing it again the same text.
  for (const std::string& text : {compact, pretty}) {
    Result<Definition> again = read_record_text(text, definition_table());
    ASSERT_TRUE(again.ok()) << again.error();
    // Reading either text back and writing it compactly gives the same bytes, so the pretty form
    // loses nothing on a round trip.
    EXPECT_EQ(write_record_compact(*again, definition_table()), compact);
  }
  // Written at level 1 inside another document.
  Definition small{"w", "n", {}, {}, RetryPolicy{3}, std::nullopt};
  // A starting level of 1 indents members by four spaces and the closing brace by two, with no
  // indent before the opening brace, so the text can follow a key in an outer document.
  EXPECT_EQ(write_record_pretty(small, definition_table(), 1),
            "{\n    \"id\": \"w\",\n    \"name\": \"n\",\n    \"nodes\": [],\n    \"edges\": [],\n"
            "    \"retry_policy\": {\n      \"max_attempts\": 3\n    },\n    \"failure_policy\": null\n  }");
}

TEST(RecordTest, OmittedWhenAbsentAndWholeTextCodecs) {
  EXPECT_EQ(write_record_compact(Message{"user", std::nullopt}, message_table()), "{\"role\":\"user\"}");
  EXPECT_EQ(write_record_compact(Message{"tool", "c1"}, message_table()), "{\"role\":\"tool\",\"tool_call_id\":\"c1\"}");
  // A top-level map of records, written in key order.
  Codec<std::map<std::string, RetryPolicy>> codec = map_of(retry_table().codec());
  // map_of wraps the record codec for a map with string keys. Each value may be in object or array
  // form, and writing follows std::map key order.
  Result<std::map<std::string, RetryPolicy>> m = read_text("{\"b\":[2],\"a\":{\"max_attempts\":1}}", codec);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(write_with(*m, codec, Style::Compact), "{\"a\":{\"max_attempts\":1},\"b\":{\"max_attempts\":2}}");
  Result<std::map<std::string, RetryPolicy>> bad = read_text("{\"a\":[]}", codec);
  ASSERT_FALSE(bad.ok());
  // An error inside an entry keeps its position in the whole text: the `]` of the empty array is
  // column 7.
  EXPECT_EQ(bad.error(), "invalid length 0, expected struct RetryPolicy with 1 element at line 1 column 7");
}

TEST(RecordTest, AWriteMayPlaceMemberValuesOfItsOwn) {
  Node node;
  node.id = "b";
  node.kind = 1;
  node.condition = "x";
  // Asked after each member's key, in declaration order, never for the keys a write-only field
  // writes itself; the members it does not take are written as the table writes them.
  std::vector<std::string> asked;
  std::string out;
  Writer w(out, Style::Compact);
  // The callback runs after each member's key is written. Returning true means it has written the
  // value itself; false lets the table write it.
  node_table().write(w, node, [&](std::string_view key) {
    asked.emplace_back(key);
    if (key != "output_key") return false;
    w.raw_value("{\"kept\":true}");
    return true;
  });
  // Only id and output_key are asked about, because kind and condition come from the write_only
  // entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"id", "output_key"}));
  EXPECT_EQ(out, R"({"id":"b","kind":"decision","condition":"x","output_key":{"kept":true}})");
  // Taking none gives the table's own text; an omitted member is not asked for.
  for (Style style : {Style::Compact, Style::Pretty}) {
    for (const Message& message : {Message{"user", std::nullopt}, Message{"tool", "c1"}}) {
      std::string own;
      Writer writer(own, style, 1);
      asked.clear();
      message_table().write(writer, message, [&](std::string_view key) {
        asked.emplace_back(key);
        return false;
      });
      // Declining every member gives the same text as write_record, in both styles, at level 1.
      EXPECT_EQ(own, write_record(message, message_table(), style, 1));
      // An empty tool_call_id is left out, so the callback is not asked about it.
      EXPECT_EQ(asked.size(), message.tool_call_id ? 2u : 1u);
    }
  }
}

TEST(RecordTest, SkippedValuesObeyTheDepthLimit) {
  // The unknown `x` is skipped, but skipping still counts depth. The first `[` is at column 26,
  // and the one at 152 is the 127th. Together with the outer object that makes level 128, which is
  // over the limit.
  std::string deep = "{\"id\":\"w\",\"name\":\"n\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  Result<Definition> d = read_record_text(deep, definition_table());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "recursion limit exceeded at line 1 column 152");
  std::string hostile = "{\"x\":" + std::string(1000000, '{');
  // With braces, the second `{` is already an invalid key at column 7, before depth comes into
  // play.
  EXPECT_EQ(read_record_text(hostile, definition_table()).error(), "key must be a string at line 1 column 7");
  hostile = "{\"x\":" + std::string(1000000, '[');
  // The same limit applies: the brackets start at column 6, and the 127th, at column 132, trips
  // it.
  EXPECT_EQ(read_record_text(hostile, definition_table()).error(), "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace tovi::json
