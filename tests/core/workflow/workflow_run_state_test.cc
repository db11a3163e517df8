/*
 * Checks that WorkflowRunState, together with its node states, context and pending interventions,
 * reads from JSON and writes back exactly. A fully filled sample is written both pretty, with
 * two-space indents, and compact, and each text must match a fixed string byte for byte and then
 * read back to an equal state. Further cases cover defaults for members left out, key ordering and
 * duplicate map keys, the positional array forms, counters up to 64 bits and timestamps up to 128
 * bits, and the exact message for each kind of bad input, compared without its position suffix.
 */
#include "core/workflow/workflow_run_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/workflow_test_support.h"

namespace tovi::core {
namespace {

using testing::at_end;

// Pretty form: ": " after each key, two-space indents, an empty array kept as [] on one line, and
// null members written rather than dropped.
constexpr const char* kPretty = R"({
  "workflow_id": "w",
  "run_id": "wf-1",
  "status": "paused",
  "created_at": 1,
  "updated_at": 2,
  "input": {
    "q": "x"
  },
  "context": {
    "values": {
      "a": [
        1,
        2.5
      ],
      "input": {
        "q": "x"
      }
    }
  },
  "node_states": {
    "a": {
      "node_id": "a",
      "status": "completed",
      "attempts": 1,
      "started_at": 3,
      "completed_at": 4,
      "last_error": null,
      "output_key": "a",
      "output": {
        "content": "hi"
      },
      "activated_incoming": [],
      "session_id": "wf-1-a-attempt-1"
    },
    "g": {
      "node_id": "g",
      "status": "paused",
      "attempts": 1,
      "started_at": 5,
      "completed_at": null,
      "last_error": "first\nsecond",
      "output_key": "g",
      "output": null,
      "activated_incoming": [
        "a"
      ],
      "session_id": null
    }
  },
  "pending_interventions": [
    {
      "id": "int-6",
      "workflow_id": "w",
      "run_id": "wf-1",
      "node_id": "g",
      "prompt": "Approve?",
      "reason": "human_gate",
      "response": null,
      "status": "pending",
      "created_at": 6,
      "resolved_at": null
    }
  ],
  "failed_nodes": [
    "b"
  ]
})";

// The same document in compact form: no whitespace at all, and the newline inside last_error stays
// escaped as \n.
constexpr const char* kCompact =
    R"({"workflow_id":"w","run_id":"wf-1","status":"paused","created_at":1,"updated_at":2,"input":{"q":"x"},)"
    R"("context":{"values":{"a":[1,2.5],"input":{"q":"x"}}},"node_states":{"a":{"node_id":"a","status":"completed",)"
    R"("attempts":1,"started_at":3,"completed_at":4,"last_error":null,"output_key":"a","output":{"content":"hi"},)"
    R"("activated_incoming":[],"session_id":"wf-1-a-attempt-1"},"g":{"node_id":"g","status":"paused","attempts":1,)"
    R"("started_at":5,"completed_at":null,"last_error":"first\nsecond","output_key":"g","output":null,)"
    R"("activated_incoming":["a"],"session_id":null}},"pending_interventions":[{"id":"int-6","workflow_id":"w",)"
    R"("run_id":"wf-1","node_id":"g","prompt":"Approve?","reason":"human_gate","response":null,"status":"pending",)"
    R"("created_at":6,"resolved_at":null}],"failed_nodes":["b"]})";

// Node states are inserted g before a, and context value a after input, yet both texts list a
// first. This shows that written order follows the keys, not insertion order.
WorkflowRunState sample_state() {
  WorkflowRunState s;
  s.workflow_id = "w";
  s.run_id = "wf-1";
  s.status = WorkflowRunStatus::Paused;
  s.created_at = 1;
  s.updated_at = 2;
  json::Value input = json::Value::object();
  input.set("q", "x");
  s.input = input;
  s.context.values["input"] = input;
  json::Value list = json::Value::array();
  list.push_back(1);
  list.push_back(2.5);
  s.context.values["a"] = list;
  json::Value output = json::Value::object();
  output.set("content", "hi");
  // Positional fields follow the written member order: node_id, status, attempts, started_at,
  // completed_at, last_error, output_key, output, activated_incoming, session_id.
  s.node_states["g"] = {"g", NodeRunStatus::Paused, 1, u128{5}, std::nullopt, "first\nsecond", "g",
                        std::nullopt, {"a"}, std::nullopt};
  s.node_states["a"] = {"a", NodeRunStatus::Completed, 1, u128{3}, u128{4}, std::nullopt, "a", output, {},
                        "wf-1-a-attempt-1"};
  s.pending_interventions.push_back({"int-6", "w", "wf-1", "g", "Approve?", "human_gate", std::nullopt,
                                     InterventionStatus::Pending, 6, std::nullopt});
  s.failed_nodes = {"b"};
  return s;
}

// The smallest valid state, with `rest` before the closing brace.
std::string minimal(const std::string& rest = "") {
  // context may be an empty object, in which case its values default to empty.
  // pending_interventions and failed_nodes are left out so that they take their defaults.
  return R"({"workflow_id":"w","run_id":"r","status":"running","created_at":1,"updated_at":2,"input":null,)"
         R"("context":{},"node_states":{})" +
         rest + "}";
}

// A state whose only node state is `node`.
std::string with_node(const std::string& node) {
  // node is placed under the key n, so callers can read it back with node_states.at("n").
  return R"({"workflow_id":"w","run_id":"r","status":"running","created_at":1,"updated_at":2,"input":{},)"
         R"("context":{"values":{}},"node_states":{"n":)" +
         node + "}}";
}

TEST(WorkflowRunStateJson, WritesPrettyAndCompactByteForByte) {
  WorkflowRunState s = sample_state();
  EXPECT_EQ(s.to_json_pretty(), kPretty);
  EXPECT_EQ(s.to_json(), kCompact);
  // Reading must not depend on whitespace: both texts give back a state equal to the sample.
  for (const char* text : {kPretty, kCompact}) {
    Result<WorkflowRunState> back = WorkflowRunState::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
  }
}

TEST(WorkflowRunStateJson, ReadsDefaultsAndWritesThemBack) {
  // Unknown members are skipped, and so is "Status". Member names are matched exactly, so it does
  // not override status.
  Result<WorkflowRunState> s = WorkflowRunState::from_json(minimal(R"(,"extra":[{"x":1}],"Status":"failed")"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s->input.is_null());
  EXPECT_TRUE(s->pending_interventions.empty() && s->failed_nodes.empty() && s->node_states.empty());
  // Writing back fills in the defaults, {"values":{}} and the two empty lists, so the written text
  // is longer than the minimal input.
  EXPECT_EQ(s->to_json(),
            R"({"workflow_id":"w","run_id":"r","status":"running","created_at":1,"updated_at":2,"input":null,)"
            R"("context":{"values":{}},"node_states":{},"pending_interventions":[],"failed_nodes":[]})");
}

// Keys sort by their bytes, so B (0x42) comes before a (0x61) and b. Members may appear in any
// order. In node_states and context values a repeated key replaces the earlier one: a ends as 4,
// not 2. The status may also be given as a one-member object whose key is the variant.
TEST(WorkflowRunStateJson, OrdersNodeStatesAndContextValuesByKeyBytes) {
  const std::string node = R"({"node_id":"x","status":"pending","attempts":0,"output_key":"x"})";
  Result<WorkflowRunState> s = WorkflowRunState::from_json(
      R"({"node_states":{"b":)" + node + R"(,"a":)" + node + R"(,"B":)" + node + R"(,"b":)" + node +
      R"(},"context":{"values":{"b":1,"a":2,"B":3,"a":4}},"input":[],"updated_at":2,"created_at":1,)"
      R"("status":{"completed_with_failures":null},"run_id":"r","workflow_id":"w"})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->status, WorkflowRunStatus::CompletedWithFailures);
  std::string written = s->to_json();
  EXPECT_NE(written.find(R"("context":{"values":{"B":3,"a":4,"b":1}})"), std::string::npos) << written;
  size_t upper = written.find(R"("B":{)"), lower_a = written.find(R"("a":{)"), lower_b = written.find(R"("b":{)");
  EXPECT_TRUE(upper < lower_a && lower_a < lower_b) << written;
  EXPECT_NE(written.find(R"("status":"completed_with_failures")"), std::string::npos);
}

TEST(WorkflowRunStateJson, ReadsNodeStatesOptionalValuesAndStatuses) {
  Result<WorkflowRunState> s = WorkflowRunState::from_json(with_node(
      R"({"node_id":"other","status":{"paused":null},"attempts":18446744073709551615,"started_at":null,)"
      R"("completed_at":340282366920938463463374607431768211455,"last_error":null,"output_key":"k","output":null,)"
      R"("session_id":null})"));
  ASSERT_TRUE(s.ok()) << s.error();
  const NodeRunState& n = s->node_states.at("n");
  // The map key n and the stored node_id other may differ, and the state is still accepted.
  EXPECT_EQ(n.node_id, "other");  // the key is not compared with node_id
  EXPECT_EQ(n.status, NodeRunStatus::Paused);
  // attempts holds the full 64-bit range, and completed_at the full 128-bit range, 2^128 - 1.
  EXPECT_EQ(n.attempts, UINT64_MAX);
  EXPECT_FALSE(n.started_at || n.last_error || n.output || n.session_id);
  EXPECT_EQ(n.completed_at, ~u128{0});
  // activated_incoming was left out, so it defaults to an empty list and is written back as [].
  EXPECT_TRUE(n.activated_incoming.empty());
  EXPECT_NE(s->to_json().find(R"("status":"paused","attempts":18446744073709551615,"started_at":null,)"
                              R"("completed_at":340282366920938463463374607431768211455,"last_error":null,)"
                              R"("output_key":"k","output":null,"activated_incoming":[],"session_id":null})"),
            std::string::npos);
  // A node state may also be a 10-element array in the written member order, with output given as
  // an object.
  Result<WorkflowRunState> array = WorkflowRunState::from_json(
      with_node(R"(["n","skipped",2,1,2,"e","k",{"a":1},["x"],"s"])"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->node_states.at("n").status, NodeRunStatus::Skipped);
  EXPECT_EQ(array->node_states.at("n").output, json::Value(json::Object{{"a", json::Value(1)}}));
}

TEST(WorkflowRunStateJson, ArrayFormsOfStateAndContext) {
  // Eight elements, workflow_id through node_states, are enough: pending_interventions and
  // failed_nodes then default. Ten elements set them too, and a context may itself be a
  // one-element array holding its values map.
  const std::string eight = R"(["w","r","failed",1,2,{},[],{}])";
  Result<WorkflowRunState> s = WorkflowRunState::from_json(eight);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->status, WorkflowRunStatus::Failed);
  Result<WorkflowRunState> ten = WorkflowRunState::from_json(R"(["w","r","failed",1,2,{},[{"x":1}],{},[],["a"]])");
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->context.values.at("x"), json::Value(1));
  EXPECT_EQ(ten->failed_nodes, std::vector<std::string>{"a"});
  // A state read from the array form writes a pretty text that reads back to the same compact
  // text.
  EXPECT_EQ(ten->to_json(), WorkflowRunState::from_json(ten->to_json_pretty())->to_json());
}

TEST(WorkflowRunStateJson, ReportsEachError) {
  // Each expected message is compared only up to " at line ", so position texts are tested
  // separately at the end.
  const std::string runs = "one of `pending`, `running`, `paused`, `failed`, `completed`, `completed_with_failures`";
  const std::string nodes = "one of `pending`, `running`, `completed`, `failed`, `skipped`, `paused`";
  const std::string required = R"("workflow_id":"w","run_id":"r","status":"running","updated_at":2,"context":{},)";
  // Struct members reject duplicates, unlike map keys. Timestamps must be plain non-negative
  // integers: a string, a leading zero or null is an invalid number, while -1 and 2^128 are out of
  // range. With 1e3 the number ends after the 1, so the e is read where a separator belongs. A
  // leading byte-order mark is not skipped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {R"({"workflow_id":"w","status":"running"})", "missing field `run_id`"},
      {R"({"workflow_id":"w","created_at":1,"updated_at":1,"input":1,"context":{},"node_states":{}})",
       "missing field `run_id`"},
      {R"({"workflow_id":"w","run_id":"r","Status":"running","created_at":1,"updated_at":1,"input":1,"context":{},)"
       R"("node_states":{}})",
       "missing field `status`"},
      {"{" + required + R"("created_at":1,"node_states":{}})", "missing field `input`"},
      {"{" + required + R"("created_at":1,"input":1})", "missing field `node_states`"},
      {"{" + required + R"("created_at":1,"input":1,"node_states":[]})", "invalid type: sequence, expected a map"},
      {"{" + required + R"("created_at":"1"})", "invalid number"},
      {"{" + required + R"("created_at":01})", "invalid number"},
      {"{" + required + R"("created_at":null})", "invalid number"},
      {"{" + required + R"("created_at":-1})", "number out of range"},
      {"{" + required + R"("created_at":340282366920938463463374607431768211456})", "number out of range"},
      {"{" + required + R"("created_at":1e3})", "expected `,` or `}`"},
      {minimal(R"(,"failed_nodes":{})"), "invalid type: map, expected a sequence"},
      {minimal(R"(,"failed_nodes":null)"), "invalid type: null, expected a sequence"},
      {minimal(R"(,"pending_interventions":[{}])"), "missing field `id`"},
      {minimal(R"(,"run_id":"again")"), "duplicate field `run_id`"},
      {minimal() + "x", "trailing characters"},
      {R"({"status":"Paused"})", "unknown variant `Paused`, expected " + runs},
      {R"({"status":"paused","status":"paused"})", "duplicate field `status`"},
      {R"({"status":3})", "expected value"},
      {R"({"context":5})", "invalid type: integer `5`, expected struct WorkflowContext"},
      {R"({"context":{"values":{},"values":{}}})", "duplicate field `values`"},
      {R"({"context":{"values":[]}})", "invalid type: sequence, expected a map"},
      {R"({"context":[{},1]})", "trailing characters"},
      {R"(["w","r","failed",1,2,{},[]])", "invalid length 7, expected struct WorkflowRunState with 10 elements"},
      {R"(["w","r","failed",1,2,{},[],{},[],[],1])", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct WorkflowRunState"},
      {with_node(R"({"node_id":"n","status":"running","attempts":0})"), "missing field `output_key`"},
      {with_node(R"({"node_id":"n","status":"Paused","attempts":0,"output_key":"n"})"),
       "unknown variant `Paused`, expected " + nodes},
      {with_node(R"({"node_id":"n","status":"paused","attempts":-1,"output_key":"n"})"),
       "invalid value: integer `-1`, expected usize"},
      {with_node(R"({"node_id":"n","status":"paused","attempts":"1","output_key":"n"})"),
       "invalid type: string \"1\", expected usize"},
      {with_node(R"({"node_id":"n","status":"paused","attempts":1,"output_key":"n","activated_incoming":[1]})"),
       "invalid type: integer `1`, expected a string"},
      {with_node(R"(["n","skipped",2,null,null,null,"k",null,[]])"),
       "invalid length 9, expected struct NodeRunState with 10 elements"},
      {with_node("true"), "invalid type: boolean `true`, expected struct NodeRunState"},
  };
  // Every case must fail, and its message, cut at the position suffix, must match.
  for (const auto& [text, message] : cases) {
    Result<WorkflowRunState> s = WorkflowRunState::from_json(text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().substr(0, s.error().find(" at line ")), message) << text;
  }
  // Positions count columns from the first byte of the line. The empty text fails at column 0, and
  // the byte-order mark fails at column 1.
  EXPECT_EQ(WorkflowRunState::from_json("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(WorkflowRunState::from_json("\xEF\xBB\xBF{}").error(), "expected value at line 1 column 1");
  const std::string no_input = "{" + required + R"("created_at":1,"node_states":{}})";
  // Like the other missing-field errors, the one for input is placed at the object's end.
  EXPECT_EQ(WorkflowRunState::from_json(no_input).error(), at_end("missing field `input`", no_input));
  EXPECT_EQ(WorkflowRunState::from_json("{\n  \"status\": \"running\"\n}").error(),
            "missing field `workflow_id` at line 3 column 1");
}

// The field writers each add one named member to an object the caller has opened, so begin_object
// and end_object must surround them. Context values again come out in key order, a before z.
TEST(WorkflowRunStateJson, FieldWritersAppendMembers) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_run_status_field(w, WorkflowRunStatus::CompletedWithFailures);
  WorkflowContext context;
  context.values["z"] = json::Value("last");
  context.values["a"] = json::Value(true);
  write_context_field(w, context);
  w.end_object();
  EXPECT_EQ(out, R"({"status":"completed_with_failures","context":{"values":{"a":true,"z":"last"}}})");
  EXPECT_EQ(node_status_name(NodeRunStatus::Paused), "paused");
  EXPECT_EQ(run_status_name(WorkflowRunStatus::Paused), "paused");
}

}  // namespace
}  // namespace tovi::core
