#include "core/workflow/run_state_text.h"

#include "core/workflow/run_state_edits.h"
#include "core/workflow/workflow_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

NodeRunState node(const std::string& id, NodeRunStatus status, std::optional<json::Value> output = std::nullopt) {
  NodeRunState state;
  state.node_id = id;
  state.status = status;
  state.output_key = id;
  state.output = std::move(output);
  return state;
}

// A human gate's question on node "a", waiting for its answer.
InterventionRequest question(const std::string& run_id) {
  InterventionRequest asked;
  asked.id = "int-1";
  asked.workflow_id = "w";
  asked.run_id = run_id;
  asked.node_id = "a";
  asked.prompt = "Go on?";
  asked.reason = "human_gate";
  asked.created_at = 5;
  return asked;
}

// One writer follows a run through changes of every kind; after each one its text is exactly the
// record writers' text of the whole state.
TEST(RunStateText, EveryTextIsTheWholeStatesText) {
  WorkflowRunState state;
  struct Step {
    const char* change;
    std::function<void(WorkflowRunState&)> apply;
  } steps[] = {
      {"an empty state", [](WorkflowRunState&) {}},
      {"ids, input and nodes",
       [](WorkflowRunState& s) {
         s.workflow_id = "w";
         s.run_id = "wf-1";
         s.created_at = s.updated_at = 1700000000000000000;
         s.input = parse(R"({"topic":"rivers","n":[1,2.5,-3]})");
         s.context.values["input"] = s.input;
         for (const char* id : {"a", "b", "c"}) s.node_states[id] = node(id, NodeRunStatus::Pending);
       }},
      {"a node completes",
       [](WorkflowRunState& s) {
         s.status = WorkflowRunStatus::Running;
         s.node_states["a"] = node("a", NodeRunStatus::Completed, parse(R"({"x":{"y":[true,null]}})"));
         s.node_states["a"].started_at = 17;
         s.node_states["a"].session_id = "wf-wf-1-a-attempt-1";
         s.context.values["a"] = parse(R"({"x":{"y":[true,null]}})");
       }},
      {"nothing changes but the time", [](WorkflowRunState& s) { s.updated_at += 100; }},
      {"a float's sign alone", [](WorkflowRunState& s) {
         s.node_states["b"] = node("b", NodeRunStatus::Completed, json::Value(0.0));
         s.context.values["b"] = json::Value(0.0);
       }},
      {"-0.0", [](WorkflowRunState& s) {
         s.node_states["b"].output = json::Value(-0.0);
         s.context.values["b"] = json::Value(std::copysign(0.0, -1.0));
       }},
      {"a number's kind alone", [](WorkflowRunState& s) { s.context.values["b"] = json::Value(uint64_t{1}); }},
      {"1.0", [](WorkflowRunState& s) { s.context.values["b"] = json::Value(1.0); }},
      {"keys that need escapes and sort first",
       [](WorkflowRunState& s) {
         s.context.values["\"q\"\n"] = json::Value("line\tbreak");
         s.context.values[""] = json::Value::object();
         s.node_states["\u00e9"] = node("\u00e9", NodeRunStatus::Skipped);
       }},
      {"a node and a value go", [](WorkflowRunState& s) {
         s.node_states.erase("c");
         s.context.values.erase("a");
       }},
      {"the input changes", [](WorkflowRunState& s) { s.input = json::Value("plain"); }},
      {"a retry, an intervention and a failure",
       [](WorkflowRunState& s) {
         s.node_states["a"].attempts = 2;
         s.node_states["a"].last_error = "model down";
         s.node_states["a"].activated_incoming = {"b", "b"};
         s.pending_interventions.push_back(question("wf-1"));
         s.failed_nodes.push_back("b");
         s.status = WorkflowRunStatus::Paused;
       }},
      {"everything goes", [](WorkflowRunState& s) { s = WorkflowRunState(); }},
  };
  RunStateText writer;
  std::string text = "left from before";
  for (const Step& step : steps) {
    step.apply(state);
    writer.write(state, text);
    EXPECT_EQ(text, state.to_json_pretty()) << step.change;
  }
}

// A writer that follows an editor's marks keeps its pieces for one run: a state of another run
// with the same node ids and keys is written whole, marks or not.
TEST(RunStateText, PiecesAreKeptForOneRunAtATime) {
  WorkflowRunState first;
  first.run_id = "wf-1";
  first.node_states["a"] = node("a", NodeRunStatus::Completed, json::Value("first"));
  first.context.values["a"] = json::Value("first");
  WorkflowRunState second = first;
  second.run_id = "wf-2";
  second.node_states["a"].output = json::Value("second");
  second.context.values["a"] = json::Value("second");
  RunStateText writer;
  WorkflowRunState edited;
  RunStateEditor follows(edited, writer);
  std::string text;
  for (const WorkflowRunState* state : {&first, &second, &first}) {
    writer.write(*state, text);
    EXPECT_EQ(text, state->to_json_pretty()) << state->run_id;
  }
}

// A writer that follows an editor's marks through a long run: node states and values change, come
// and go in scattered key order, far more of them than one kept chunk holds; every text is the
// whole state's text, with and without checking (always on in builds with debug checks).
TEST(RunStateText, MarkedChangesOfALongRunGiveTheWholeText) {
  for (bool checking : {false, true}) {
    RunStateText::set_checking_for_testing(checking);
    WorkflowRunState state;
    state.run_id = "wf-long";
    RunStateText writer;
    RunStateEditor run(state, writer);
    std::string text;
    const int n = 300;
    for (int i = 0; i < n; ++i) state.node_states["n" + std::to_string(i)] = node("n" + std::to_string(i), NodeRunStatus::Pending);
    writer.write(state, text);
    ASSERT_EQ(text, state.to_json_pretty());
    for (int step = 0; step < n; ++step) {
      const std::string id = "n" + std::to_string((step * 7) % n);
      const NodeRunState changed = node(id, NodeRunStatus::Completed, json::Value(static_cast<uint64_t>(step)));
      if (NodeRunState* kept = run.edit_node(id)) {
        *kept = changed;
      } else {
        state.node_states[id] = changed;  // a node state that comes back
      }
      run.set_value(id, json::Value(static_cast<uint64_t>(step)));
      if (step % 5 == 4) {  // one value and one node state go
        const std::string gone = "n" + std::to_string((step * 11) % n);
        state.node_states.erase(gone);
        state.context.values.erase(gone);
      }
      writer.write(state, text);
      ASSERT_EQ(text, state.to_json_pretty()) << "step " << step << (checking ? " checking" : "");
    }
  }
  RunStateText::set_checking_for_testing(false);
}

// One member of `record` as `table` writes it (compact).
template <typename Record>
std::string member_text(const json::Field<Record>& field, const Record& record) {
  std::string text;
  json::Writer writer(text, json::Style::Compact);
  writer.begin_object();
  writer.key(field.key);
  field.write(writer, record);
  writer.end_object();
  return text;
}

// Expects every field of the table to be written differently for `record` than for a record left
// as constructed: the record gives each field a value of its own.
template <typename Record>
void expect_every_field_set(const json::RecordTable<Record>& table, const Record& record) {
  for (const json::Field<Record>& field : table.fields()) {
    EXPECT_NE(member_text(field, record), member_text(field, Record{})) << table.name() << "." << field.key;
  }
}

NodeRunState every_node_field(const std::string& id, uint64_t n) {
  NodeRunState state;
  state.node_id = id;
  state.status = NodeRunStatus::Failed;
  state.attempts = n;
  state.started_at = u128{1} << 100;
  state.completed_at = (u128{1} << 100) + n;
  state.last_error = "error " + std::to_string(n);
  state.output_key = "key-" + id;
  state.output = parse(R"({"out":[)" + std::to_string(n) + "]}");
  state.activated_incoming = {"x", "y" + std::to_string(n)};
  state.session_id = "wf-1-" + id + "-attempt-" + std::to_string(n);
  return state;
}

// Every field of the run state's table, of the context's, of a node state's and of an intervention's
// holds a value other than its default (checked against the tables, so a field added to a table
// needs a value here): the writer's text is the whole state's text, written afresh and after every
// field of a node state and the other members are changed through an editor.
TEST(RunStateText, EveryFieldOfTheTablesIsWritten) {
  WorkflowRunState state;
  state.workflow_id = "w";
  state.run_id = "wf-every";
  state.status = WorkflowRunStatus::CompletedWithFailures;
  state.created_at = u128{1} << 70;
  state.updated_at = (u128{1} << 70) + 1;
  state.input = parse(R"({"topic":"rivers"})");
  state.context.values["input"] = state.input;
  state.node_states["a"] = every_node_field("a", 1);
  state.node_states["b"] = every_node_field("b", 2);
  InterventionRequest asked = question("wf-every");
  asked.status = InterventionStatus::Resolved;
  asked.response = "yes";
  asked.resolved_at = 6;
  state.pending_interventions.push_back(asked);
  state.failed_nodes = {"a"};
  expect_every_field_set(workflow_run_state_table(), state);
  expect_every_field_set(workflow_context_table(), state.context);
  expect_every_field_set(node_run_state_table(), state.node_states.at("a"));
  expect_every_field_set(intervention_request_table(), asked);

  RunStateText writer;
  std::string text;
  writer.write(state, text);
  EXPECT_EQ(text, state.to_json_pretty());
  RunStateEditor run(state, writer);
  NodeRunState* a = run.edit_node("a");
  *a = every_node_field("a", 3);  // every field but these three changes
  a->node_id = "not-a";
  a->status = NodeRunStatus::Paused;
  a->output_key = "other";
  run.set_value("a", json::Value(-0.0));
  run.set_status(WorkflowRunStatus::Paused);
  run.set_updated_at(u128{1} << 90);
  run.pending_interventions().front().response = "no";
  run.add_failed_node("b");
  writer.write(state, text);
  EXPECT_EQ(text, state.to_json_pretty());
}

// A change made past the editor is not marked, so the kept text would miss it: checking stops the
// write instead. The same change made through the editor is written.
TEST(RunStateTextDeathTest, AnUnmarkedChangeStopsTheWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* change;
    std::function<void(WorkflowRunState&)> unmarked;
    std::function<void(RunStateEditor&)> marked;
  } cases[] = {
      {"a node's attempts", [](WorkflowRunState& s) { s.node_states["a"].attempts = 2; },
       [](RunStateEditor& run) { run.edit_node("a")->attempts = 2; }},
      {"a node's output, by a float's sign alone",
       [](WorkflowRunState& s) { s.node_states["b"].output = json::Value(-0.0); },
       [](RunStateEditor& run) { run.edit_node("b")->output = json::Value(-0.0); }},
      {"a context value", [](WorkflowRunState& s) { s.context.values["a"] = json::Value("changed"); },
       [](RunStateEditor& run) { run.set_value("a", json::Value("changed")); }},
  };
  RunStateText::set_checking_for_testing(true);
  for (const Case& c : cases) {
    for (bool through_editor : {false, true}) {
      WorkflowRunState state;
      state.run_id = "wf-1";
      state.node_states["a"] = node("a", NodeRunStatus::Completed, json::Value("first"));
      state.node_states["b"] = node("b", NodeRunStatus::Completed, json::Value(0.0));
      state.context.values["a"] = json::Value("first");
      RunStateText writer;
      RunStateEditor run(state, writer);
      std::string text;
      writer.write(state, text);
      if (through_editor) {
        c.marked(run);
        writer.write(state, text);
        EXPECT_EQ(text, state.to_json_pretty()) << c.change;
      } else {
        c.unmarked(state);
        EXPECT_DEATH(writer.write(state, text), "differs from a fresh write of run 'wf-1' at byte [0-9]+ \\(a change")
            << c.change;
      }
    }
  }
  RunStateText::set_checking_for_testing(false);
}

TEST(RunStateText, IdenticalValuesAreTheSameText) {
  struct Case {
    json::Value a, b;
    bool same;
  } cases[] = {
      {parse("[1,{\"a\":2.5}]"), parse("[1,{\"a\":2.5}]"), true},
      {json::Value(0.0), json::Value(-0.0), false},
      {json::Value(uint64_t{1}), json::Value(1.0), false},
      {json::Value(int64_t{-1}), json::Value(-1.0), false},
      {parse("{\"a\":1}"), parse("{\"b\":1}"), false},
      {parse("[1]"), parse("[1,1]"), false},
      {parse("[[-0.0]]"), parse("[[0.0]]"), false},
      {json::Value(), json::Value(), true},
      {json::Value("x"), json::Value("x"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identical(c.a, c.b), c.same) << json::write_compact(c.a) << " " << json::write_compact(c.b);
    EXPECT_EQ(identical(c.a, c.b), json::write_compact(c.a) == json::write_compact(c.b));
  }
}

}  // namespace
}  // namespace tovi::core
