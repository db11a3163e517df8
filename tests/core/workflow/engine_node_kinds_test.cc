// What each node kind does in an attempt: task input, prompt, runner and transforms; decisions,
// transform nodes, joins; and the errors that end a node's execution.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"
#include "core/workflow/run_driver.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;
using engine_testing::definition;
using engine_testing::event_types;
using engine_testing::parse;
using engine_testing::simple_task;

// Adds nothing to the shared fixture: each test builds its own workflows and tasks through build()
// and reads what the scripted runner was asked through runner->calls.
class EngineNodeKindTest : public engine_testing::EngineFixture {};

// Task a has no bindings, so its prompt is its template followed by the whole run input. Task b's
// bindings name paths: "input.doc" gives D1, "a" gives a's output, whose content is "done:a",
// "context.input" gives null and "x.y" gives nothing, so both render as empty text. The "empty"
// binding is never used in the template.
TEST_F(EngineNodeKindTest, TaskInputComesFromBindingsOrTheRunInput) {
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"a","kind":"task","task_id":"plain"},
            {"id":"b","kind":"task","task_id":"bound"}],
          "edges":[{"from":"a","to":"b","transition":{"type":"always"}}]})")},
        {simple_task("plain", "Start"),
         simple_task("bound", "Use {{ input.doc }} / {{input.prev.content}} / [{{ input.ctx }}] / {{ input.missing }}",
                     R"(,"input_bindings":{"doc":"input.doc","prev":"a","ctx":"context.input","missing":"x.y","empty":""})")});
  // The edge from a to b is "always", so both tasks reach the runner in this one call.
  start("w", parse(R"({"doc":"D1"})"));
  // Asserted rather than expected, so that the indexing below cannot read past the end.
  ASSERT_EQ(runner->calls.size(), 2u);
  // The run input is written pretty, with two-space indents, after a blank line and "Workflow
  // input:".
  EXPECT_EQ(runner->calls[0].prompt, "Start\n\nWorkflow input:\n{\n  \"doc\": \"D1\"\n}");
  // "context.input" names a context value "context", which does not exist: null.
  EXPECT_EQ(runner->calls[1].prompt, "Use D1 / done:a / [] / ");

  // A run input that is a text or an array is the node input as it is.
  for (const char* input : {R"("just text")", "[1,2]"}) {
    // The fixture's runner is reused, so the calls are cleared to make calls[0] the first call of
    // this run.
    runner->calls.clear();
    start("w", parse(input));
    // A text or array input is not unpacked: the appended part is exactly what write_pretty gives
    // for it.
    EXPECT_EQ(runner->calls[0].prompt, std::string("Start\n\nWorkflow input:\n") + json::write_pretty(parse(input)));
  }
}

// Four task nodes without edges, each scripted on its own. "in" reduces its input before the
// prompt, "out" reduces the runner's output, "out_null" meets a null content and "empty" gives
// back an empty object.
TEST_F(EngineNodeKindTest, TransformsReshapeInputAndOutput) {
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"in","kind":"task","task_id":"extract_in"},
            {"id":"out","kind":"task","task_id":"extract_out"},
            {"id":"out_null","kind":"task","task_id":"extract_out"},
            {"id":"empty","kind":"task","task_id":"plain"}]})")},
        {simple_task("extract_in", "In", R"(,"input_transform":"extract_content")"),
         simple_task("extract_out", "Out", R"(,"output_transform":"extract_content")"), simple_task("plain")});
  // The third argument of then_output is the runner's text, which only the out_null case expects
  // to see.
  runner->then_output("out", parse(R"({"content":"kept","other":1})"));
  runner->then_output("out_null", parse(R"({"content":null})"), "runner text");
  runner->then_output("empty", json::Value::object());
  WorkflowResponse response = start("w", parse(R"({"content":"hello","x":1})"));
  // The input transform has turned {"content":"hello","x":1} into the JSON string "hello".
  EXPECT_EQ(runner->calls[0].prompt, "In\n\nWorkflow input:\n\"hello\"");
  EXPECT_EQ(response.context.values.at("out"), json::Value("kept"));
  // With a null content the output transform does not store null. It stores the whole record of
  // the call: agent, attempt, the runner's text and a session id of the form wf-<run
  // id>-<node>-attempt-<n>.
  EXPECT_EQ(json::write_compact(response.context.values.at("out_null")),
            R"({"agent_id":"agent-1","attempt":1,"content":"runner text","session_id":"wf-)" + response.run_id +
                R"(-out_null-attempt-1"})");
  // An empty object has no content to extract and is kept as it is.
  EXPECT_EQ(response.context.values.at("empty"), json::Value::object());
}

// The three nodes have no edges and use the default failure policy, so each failure is recorded
// and the run still ends as CompletedWithFailures.
TEST_F(EngineNodeKindTest, TransformAndRunnerFailuresAreAttemptFailures) {
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"bad_in","kind":"task","task_id":"bad_in"},
            {"id":"bad_out","kind":"task","task_id":"bad_out"},
            {"id":"runner","kind":"task","task_id":"plain"}]})")},
        {simple_task("bad_in", "p", R"(,"input_transform":"nope")"),
         simple_task("bad_out", "p", R"(,"output_transform":"Identity")"), simple_task("plain")});
  runner->then_fail("runner", "Workflow target agent 'x' not found.");
  WorkflowResponse response = start("w");
  EXPECT_EQ(response.status, WorkflowRunStatus::CompletedWithFailures);
  WorkflowRunState state = inspect(response.run_id);
  EXPECT_EQ(state.node_states.at("bad_in").last_error, "Unknown transform 'nope'.");
  // The capitalised "Identity" is rejected as a transform name.
  EXPECT_EQ(state.node_states.at("bad_out").last_error, "Unknown transform 'Identity'.");
  EXPECT_EQ(state.node_states.at("runner").last_error, "Workflow target agent 'x' not found.");
  // Nodes are listed in the order in which they failed, which is also the order in which they are
  // defined here.
  EXPECT_EQ(state.failed_nodes, (std::vector<std::string>{"bad_in", "bad_out", "runner"}));
  // The input transform failed before the runner was called.
  EXPECT_EQ(runner->called_nodes(), (std::vector<std::string>{"bad_out", "runner"}));
}

// Each id would be unsafe or empty as a folder name under tasks. The node must fail with its own
// error before any folder is created or the runner is called.
TEST_F(EngineNodeKindTest, NodeIdsThatAreNotFolderNamesFailWithoutTouchingTheDisk) {
  const std::vector<std::string> ids = {"..", "a/b", "a\\b", "C:x", ""};
  std::string nodes;
  for (const std::string& id : ids) {
    // json::quoted escapes the backslash and quotes, so ids such as a\b still give valid JSON.
    nodes += std::string(nodes.empty() ? "" : ",") + R"({"id":)" + json::quoted(id) + R"(,"kind":"task","task_id":"t"})";
  }
  build({definition(R"({"id":"w","name":"W","nodes":[)" + nodes + "]}")}, {simple_task("t")});
  WorkflowResponse response = start("w");
  EXPECT_TRUE(runner->calls.empty());
  WorkflowRunState state = inspect(response.run_id);
  for (const std::string& id : ids) {
    EXPECT_EQ(state.node_states.at(id).last_error, "Workflow node '" + id + "' is not a valid task workspace name.");
  }
  // The tasks folder exists but stays empty, and nothing named a was created beside it either.
  EXPECT_TRUE(fs::is_empty(run_dir(response.run_id) / "tasks"));
  EXPECT_FALSE(fs::exists(run_dir(response.run_id) / "a"));
}

// The gate pauses first, so the run folder exists and a plain file can be placed where a's task
// folder would go before a runs.
TEST_F(EngineNodeKindTest, AnUncreatableTaskFolderFailsTheAttempt) {
  build({definition(R"({"id":"w","name":"W","nodes":[{"id":"g","kind":"human_gate","prompt":"?"},
            {"id":"a","kind":"task","task_id":"t"}],
          "edges":[{"from":"g","to":"a","transition":{"type":"always"}}]})")},
        {simple_task("t")});
  WorkflowResponse paused = start("w");
  // A file at tasks/a makes creating the folder fail when a's attempt begins.
  ASSERT_TRUE(write_file_atomic(run_dir(paused.run_id) / "tasks" / "a", "in the way").ok());
  // The edge is "always", so any answer lets a run.
  answer(paused.run_id, "go");
  WorkflowResponse resumed = resume(paused.run_id);
  EXPECT_EQ(resumed.status, WorkflowRunStatus::CompletedWithFailures);
  std::string error = *inspect(paused.run_id).node_states.at("a").last_error;
  // rfind with position 0 returning 0 means the error starts with this prefix. The rest of the
  // message comes from the file system and is not checked.
  EXPECT_EQ(error.rfind("Failed to create workflow task workspace: ", 0), 0u) << error;
  EXPECT_TRUE(runner->calls.empty());
}

// b is scripted to fail before the workflow is built. d decides on input.priority, and its
// "matched" output chooses between urgent and normal. The join j collects whichever of its
// incoming edges fire.
TEST_F(EngineNodeKindTest, DecisionsTransformNodesAndJoins) {
  runner->then_fail("b", "b failed");
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"d","kind":"decision","condition":"input.priority == 'high'"},
            {"id":"urgent","kind":"transform","transform_id":"extract_content","input_key":"input.doc"},
            {"id":"normal","kind":"transform","transform_id":"identity","input_key":"input.doc"},
            {"id":"nothing","kind":"transform","transform_id":"identity","input_key":"input.none"},
            {"id":"b","kind":"task","task_id":"t"},
            {"id":"j","kind":"join"},
            {"id":"all","kind":"transform","transform_id":"identity"}],
          "edges":[{"from":"d","to":"urgent","transition":{"type":"condition","value":"d.matched"}},
                   {"from":"d","to":"normal","transition":{"type":"condition","value":"!d.matched"}},
                   {"from":"urgent","to":"j","transition":{"type":"always"}},
                   {"from":"b","to":"j","transition":{"type":"always"}},
                   {"from":"normal","to":"j","transition":{"type":"on_success"}},
                   {"from":"j","to":"all","transition":{"type":"always"}}]})")},
        {simple_task("t")});
  WorkflowResponse response = start("w", parse(R"({"priority":"high","doc":{"content":"C"}})"));
  const json::Object& values = response.context.values;
  // A decision node's output is an object holding only "matched".
  EXPECT_EQ(json::write_compact(values.at("d")), R"({"matched":true})");
  EXPECT_EQ(values.at("urgent"), json::Value("C"));
  // A skipped node leaves no value in the context.
  EXPECT_EQ(values.count("normal"), 0u);
  // An input_key that names nothing gives the transform null, and the node still completes.
  EXPECT_EQ(values.at("nothing"), json::Value());
  // b's edge is "always", so the failed b still activates j. normal's "on_success" edge does not
  // fire, because normal was skipped. The join lists the active sources in the order in which they
  // activated it.
  EXPECT_EQ(json::write_compact(values.at("j")), R"({"joined":["urgent","b"]})");
  // Without an input key a transform node sees every context value.
  EXPECT_EQ(json::write_compact(values.at("all")),
            R"({"d":{"matched":true},"input":{"doc":{"content":"C"},"priority":"high"},"j":{"joined":["urgent","b"]},)"
            R"("nothing":null,"urgent":"C"})");
  WorkflowRunState state = inspect(response.run_id);
  EXPECT_EQ(state.node_states.at("normal").status, NodeRunStatus::Skipped);
  EXPECT_EQ(state.node_states.at("j").activated_incoming, (std::vector<std::string>{"urgent", "b"}));
  EXPECT_EQ(state.node_states.at("nothing").status, NodeRunStatus::Completed);
  // b's failure alone makes the run CompletedWithFailures; the other nodes all completed or were
  // skipped.
  EXPECT_EQ(response.status, WorkflowRunStatus::CompletedWithFailures);
}

// Drives execute_node directly on a definition that was never registered and on a state built by
// hand. "stateless" has no entry in node_states.
TEST_F(EngineNodeKindTest, ExecuteNodeErrorsLeaveTheRunUntouched) {
  build({});
  WorkflowDefinition def = definition(R"({"id":"w","name":"W","nodes":[
      {"id":"none","kind":"task"},{"id":"both","kind":"task","task_id":"t","task":{"id":"i","target":{"type":"agent_id","value":"a"},"prompt":"p"}},
      {"id":"unknown","kind":"task","task_id":"missing"},{"id":"stateless","kind":"join"}]})");
  WorkflowRunState state;
  state.workflow_id = "w";
  state.run_id = "wf-manual";
  for (const char* id : {"none", "both", "unknown"}) state.node_states[id].node_id = id;
  const WorkflowRunState before = state;
  // One events vector is shared by every case, so the counts below add up: 0, 0, 0, then 1 and 2.
  std::vector<WorkflowEvent> events;
  struct Case {
    std::string node;
    std::string error;
    size_t events;
  };
  // Errors found before the attempt starts emit nothing. The two task-shape errors, a node with
  // neither task_id nor an inline task and a node with both, come after node_started, so each of
  // them adds one event.
  for (const Case& c : std::vector<Case>{{"missing", "Workflow node 'missing' not found.", 0},
                                         {"unknown", "Unknown task 'missing'.", 0},
                                         {"stateless", "Missing node state for 'stateless'.", 0},
                                         {"none", "Workflow node 'none' is missing a task.", 1},
                                         {"both", "Workflow node 'both' is missing a task.", 2}}) {
    // A new driver for each case, given the same state through edit().
    RunDriver driver(*runtime);
    Status s = driver.execute_node(def, driver.edit(state), events, c.node);
    ASSERT_FALSE(s.ok()) << c.node;
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(events.size(), c.events) << c.node;
  }
  EXPECT_EQ(event_types(events), (std::vector<std::string>{"node_started", "node_started"}));
  // Failing inside execute_node writes no state file for the run.
  EXPECT_FALSE(fs::exists(run_dir("wf-manual") / "state.json"));
  // Copied before the loop: the unknown-task error leaves the node state exactly as it was.
  EXPECT_EQ(state.node_states.at("unknown"), before.node_states.at("unknown"));
}

// The hand-made state has no run input. The inline task's prompt therefore reaches the runner as
// it is, with no "Workflow input:" part appended.
TEST_F(EngineNodeKindTest, ATaskWithoutARunInputGetsAnEmptyObject) {
  build({});
  WorkflowDefinition def = definition(R"({"id":"w","name":"W","nodes":[
      {"id":"a","kind":"task","task":{"id":"i","target":{"type":"agent_id","value":"a"},"prompt":"Do it"}}]})");
  WorkflowRunState state;
  state.workflow_id = "w";
  state.run_id = "wf-manual";
  state.node_states["a"].node_id = "a";
  std::vector<WorkflowEvent> events;
  RunDriver driver(*runtime);
  ASSERT_TRUE(driver.execute_node(def, driver.edit(state), events, "a").ok());
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].prompt, "Do it");
  // An inline task's own id is what the runner receives as task_id.
  EXPECT_EQ(runner->calls[0].task_id, "i");
  // A successful execute_node saves the state, so the stored run equals the one in memory.
  EXPECT_EQ(inspect("wf-manual"), state);
}

// One driver stepping several run states, each given through edit(): a step sees the node states
// of the state it is given, never those of one stepped before (which may be gone by then).
TEST_F(EngineNodeKindTest, OneDriverStepsEachStateByItsOwnNodeStates) {
  build({});
  WorkflowDefinition def = definition(R"({"id":"w","name":"W","nodes":[
      {"id":"a","kind":"task","task":{"id":"i","target":{"type":"agent_id","value":"a"},"prompt":"p"}}]})");
  // The states are kept on the heap so that the first can be destroyed while the same driver goes
  // on with the second.
  auto state_with = [](const std::string& run_id, uint64_t attempts) {
    auto state = std::make_unique<WorkflowRunState>();
    state->workflow_id = "w";
    state->run_id = run_id;
    state->node_states["a"].node_id = "a";
    state->node_states["a"].attempts = attempts;
    return state;
  };
  for (bool first_ends : {false, true}) {
    SCOPED_TRACE(first_ends ? "the first state ends before the second is stepped" : "both states live");
    RunDriver driver(*runtime);
    std::vector<WorkflowEvent> events;
    std::unique_ptr<WorkflowRunState> first = state_with("wf-first", 0);
    ASSERT_TRUE(driver.execute_node(def, driver.edit(*first), events, "a").ok());
    // Starting from 0 attempts, this attempt is number 1.
    EXPECT_EQ(first->node_states.at("a").attempts, 1u);
    std::unique_ptr<WorkflowRunState> second = state_with("wf-second", 5);
    // Freed before the second step. A driver that still used the first state's node states would
    // read freed memory here.
    if (first_ends) first.reset();
    ASSERT_TRUE(driver.execute_node(def, driver.edit(*second), events, "a").ok());
    // The count comes from the second state's own 5, giving 6. It does not come from the first
    // state's 1.
    EXPECT_EQ(second->node_states.at("a").attempts, 6u);
    // Built as "wf-" + "wf-second" + "-a-attempt-" + 6.
    EXPECT_EQ(second->node_states.at("a").session_id, "wf-wf-second-a-attempt-6");
    EXPECT_EQ(inspect("wf-second"), *second);
    // The first state no longer exists in this case, so the return to it is skipped.
    if (first_ends) continue;
    // Back to the first state: its own second attempt.
    ASSERT_TRUE(driver.execute_node(def, driver.edit(*first), events, "a").ok());
    // The first state's own count goes from 1 to 2, with nothing carried over from the second
    // state's 6.
    EXPECT_EQ(first->node_states.at("a").attempts, 2u);
    EXPECT_EQ(inspect("wf-first"), *first);
  }
}

}  // namespace
}  // namespace tovi::core
