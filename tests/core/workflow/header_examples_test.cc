// The code examples in the header comments of the workflow headers marked "(examples compiled in
// tests/core/workflow/header_examples_test.cc)", compiled and run (tests/checks/header_examples.py
// checks that every code line of those examples stands here).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/workflow/conditions.h"
#include "core/workflow/definition_index.h"
#include "core/workflow/engine_test_support.h"
#include "core/workflow/kept_members.h"
#include "core/workflow/run_driver.h"
#include "core/workflow/run_state_edits.h"
#include "core/workflow/run_state_text.h"
#include "core/workflow/task_definition.h"
#include "core/workflow/task_prompt.h"
#include "core/workflow/task_runner.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_event.h"
#include "core/workflow/workflow_request.h"
#include "core/workflow/workflow_run_state.h"
#include "core/workflow/workflow_runtime.h"
#include "core/workflow/workflow_store.h"
#include "json/reader.h"

namespace tovi::core {
namespace {

// --- core/workflow/task_runner.h ---------------------------------------------------------------
class ScriptedRunner : public TaskRunner {
  // This ScriptedRunner is a separate class from engine_testing::ScriptedRunner. Its execute is
  // private, because class members default to private, so the test calls it through a TaskRunner
  // reference.
  Result<TaskRunOutput> execute(const TaskDefinition& task, const TaskRunRequest& request,
                                const std::filesystem::path& folder, std::string_view prompt) override;
};

// Echoing the prompt as the content and the task id as the agent id lets the test see that both
// arguments reached the runner.
Result<TaskRunOutput> ScriptedRunner::execute(const TaskDefinition& task, const TaskRunRequest&,
                                              const std::filesystem::path&, std::string_view prompt) {
  return TaskRunOutput{std::string(prompt), task.id, {}, json::Value()};
}

TEST(WorkflowHeaderExamples, AScriptedRunner) {
  ScriptedRunner runner;
  TaskRunner& as_runner = runner;
  TaskDefinition task;
  task.id = "draft";
  // With task "draft" and prompt "Write", the output is content "Write" with agent id "draft".
  Result<TaskRunOutput> out = as_runner.execute(task, TaskRunRequest{"w", "wf-1", "d", 1}, ".", "Write");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content, "Write");
  EXPECT_EQ(out->agent_id, "draft");
}

// --- core/workflow/conditions.h ----------------------------------------------------------------
TEST(WorkflowHeaderExamples, ThreeConditions) {
  // Against these values, the first condition is true because the priority is "high", the second
  // is false because approved is false, and the negated third is true.
  json::Object values = json::parse(R"({"input":{"priority":"high"},"review":{"approved":false}})")->as_object();
  evaluate_condition("input.priority == 'high'", values);   // comparison with a literal
  evaluate_condition("context.review.approved", values);    // truth of a path ("context." optional)
  evaluate_condition("!review.approved", values);           // negated truth
  EXPECT_TRUE(evaluate_condition("input.priority == 'high'", values));
  EXPECT_FALSE(evaluate_condition("context.review.approved", values));
  EXPECT_TRUE(evaluate_condition("!review.approved", values));
}

// --- core/workflow/run_state_edits.h ----------------------------------------------------------
TEST(WorkflowHeaderExamples, EditsThroughTheEditorReachTheText) {
  WorkflowRunState state;
  state.run_id = "wf-1";
  state.node_states["review"].node_id = "review";
  RunStateText writer;
  std::string text;
  // The first write fills the writer's kept text, so the later write only has the editor's
  // recorded changes to bring it up to date.
  writer.write(state, text);
  RunStateEditor run(state, writer);
  if (NodeRunState* review = run.edit_node("review")) review->status = NodeRunStatus::Running;
  run.set_value("review", json::Value("approved"));
  run.set_status(WorkflowRunStatus::Paused);
  writer.write(state, text);
  // A second write that equals a full pretty print shows that the node status, the value and the
  // run status changes were all recorded through the editor.
  EXPECT_EQ(text, state.to_json_pretty());
  EXPECT_EQ(state.node_states.at("review").status, NodeRunStatus::Running);
  // Editing a node id that the state lacks gives a null pointer.
  EXPECT_EQ(run.edit_node("absent"), nullptr);
}

// --- core/workflow/definition_index.h ---------------------------------------------------------
TEST(WorkflowHeaderExamples, AnIndexOfADefinition) {
  // The second edge comes from "elsewhere", which is not a node; from_json accepts it because
  // parsing does not check edge ends.
  WorkflowDefinition definition = *WorkflowDefinition::from_json(R"({"id":"w","name":"W",
      "nodes":[{"id":"draft","kind":"join"},{"id":"review","kind":"join"}],
      "edges":[{"from":"draft","to":"review","transition":{"type":"always"}},
               {"from":"elsewhere","to":"review","transition":{"type":"always"}}]})");
  std::vector<std::optional<size_t>> sources;
  DefinitionIndex index(definition);      // borrows the definition: keep it alive and unchanged
  std::optional<size_t> at = index.position("review");
  for (const IndexedEdge& edge : index.incoming(*at)) sources.push_back(edge.source);  // none: no such node
  // "review" is the second node, so its position is 1. Its incoming edges come in edge order,
  // giving source 0 for "draft" and no position for "elsewhere".
  EXPECT_EQ(at, std::optional<size_t>(1));
  EXPECT_EQ(sources, (std::vector<std::optional<size_t>>{0, std::nullopt}));
}

// --- core/workflow/kept_members.h --------------------------------------------------------------
TEST(WorkflowHeaderExamples, KeptMembersOfAnObject) {
  const json::Value value(uint64_t{42});
  std::vector<std::string_view> pieces;
  KeptMembers<json::Value> kept;
  // In an empty KeptMembers, "answer" is not found, so the place returned marks where it is to be
  // inserted.
  KeptMembers<json::Value>::Place place = kept.locate("answer");
  if (!place.found) kept.insert(place, "answer", value).text = ",\n    \"answer\": 42";
  kept.gather(pieces);  // the object's members' text, in pieces
  ASSERT_EQ(pieces.size(), 1u);
  // The text stored began with ",\n", but the single gathered piece lacks the comma, since the
  // member is the object's first.
  EXPECT_EQ(pieces[0], "\n    \"answer\": 42");
}

// --- core/workflow/run_driver.h ----------------------------------------------------------------
class WorkflowHeaderExamplesDriver : public engine_testing::EngineFixture {};

TEST_F(WorkflowHeaderExamplesDriver, ADriveOfAnEmptyWorkflow) {
  // The fixture builds a runtime with no workflows; the definition below goes straight to
  // drive_run without being registered.
  WorkflowRuntime& runtime = build({});
  WorkflowDefinition definition = *WorkflowDefinition::from_json(R"({"id":"w","name":"W"})");
  WorkflowRunState state;
  state.workflow_id = "w";
  state.run_id = "wf-1";
  RunDriver driver(runtime);
  Result<WorkflowResponse> response = driver.drive_run(std::move(definition), std::move(state));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, WorkflowRunStatus::Completed);
  // With no nodes, the run completes at once, with only its start and completion events.
  EXPECT_EQ(response->events.size(), 2u);  // workflow_started, workflow_completed
}

// --- core/workflow/run_state_text.h ------------------------------------------------------------
TEST(WorkflowHeaderExamples, TheKeptTextOfAState) {
  WorkflowRunState state;
  state.run_id = "wf-1";
  std::string buffer;
  RunStateText text;
  text.write(state, buffer);   // the bytes of state.to_json_pretty(), into the kept buffer
  // Changing only updated_at must still leave the kept buffer byte-equal to a fresh pretty print.
  state.updated_at += 1;       // the run moves on
  text.write(state, buffer);   // again: only the node states and values that changed are written
  EXPECT_EQ(buffer, state.to_json_pretty());
}

// --- core/workflow/task_definition.h -----------------------------------------------------------
TEST(WorkflowHeaderExamples, ATaskDefinition) {
  Result<TaskDefinition> t = TaskDefinition::from_json(
      R"({"id":"summarise","target":{"type":"agent_id","value":"writer"},"prompt":"Sum up {{ input }}"})");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(t->input_bindings.empty());
  // A task with only an id, a target and a prompt gets no bindings, transforms, output key or
  // policies.
  EXPECT_FALSE(t->input_transform || t->output_transform || t->output_key || t->retry_policy || t->failure_policy);
}

// --- core/workflow/task_prompt.h ---------------------------------------------------------------
TEST(WorkflowHeaderExamples, TaskPrompts) {
  const json::Value input = *json::parse(R"({"text":"the report"})");
  const json::Object values = json::parse(R"({"user":{"name":"Ada"}})")->as_object();
  render_task_prompt("Summarise {{ input.text }} for {{ context.user.name }}", input, values);
  // Each placeholder is replaced by the value at its path: input.text comes from the input, and
  // context.user.name comes from the values.
  EXPECT_EQ(render_task_prompt("Summarise {{ input.text }} for {{ context.user.name }}", input, values),
            "Summarise the report for Ada");
  render_task_prompt("Sum up", input, values);  // "Sum up\n\nWorkflow input:\n" and the input, pretty
  EXPECT_EQ(render_task_prompt("Sum up", input, values),
            "Sum up\n\nWorkflow input:\n" + json::write_pretty(input));
}

// --- core/workflow/workflow_definition.h -------------------------------------------------------
TEST(WorkflowHeaderExamples, AWorkflowDefinition) {
  Result<WorkflowDefinition> w = WorkflowDefinition::from_json(R"({"id":"w","name":"W","nodes":[
      {"id":"a","kind":"task","task_id":"t1"},{"id":"b","kind":"decision","condition":"x"}],
      "edges":[{"from":"a","to":"b","transition":{"type":"on_success"}}]})");
  // Task "t1" is not registered anywhere; parsing does not check task ids.
  std::string snapshot = w->to_json_pretty();   // the run folder's workflow.json
  // Writing, reading and writing again gives the same text.
  EXPECT_EQ(WorkflowDefinition::from_json(snapshot)->to_json_pretty(), snapshot);
  EXPECT_EQ(w->nodes.size(), 2u);
}

// --- core/workflow/workflow_event.h ------------------------------------------------------------
TEST(WorkflowHeaderExamples, AnEventLine) {
  std::string line = workflow_event_to_json(NodeStartedEvent{"a", 1});
  // The type comes first, then the event's own members, in compact form.
  EXPECT_EQ(line, R"({"type":"node_started","node_id":"a","attempt":1})");
}

// --- core/workflow/workflow_request.h ----------------------------------------------------------
TEST(WorkflowHeaderExamples, RequestsAndReplies) {
  WorkflowResponse response;
  response.workflow_id = "w";
  response.run_id = "wf-1";
  response.status = WorkflowRunStatus::Completed;
  Result<WorkflowRequest> r = WorkflowRequest::from_json(R"({"workflow_id":"w"})");  // input {}
  std::string reply = workflow_response_to_json(response).value();
  std::string failure = error_json("Workflow 'x' not found.");   // {"error":"Workflow 'x' not found."}
  // The request gave no input, so it defaults to an empty object.
  EXPECT_EQ(r->input, json::Value::object());
  // Even with no values or events, the reply carries an empty context and an empty events array.
  EXPECT_EQ(reply, R"({"workflow_id":"w","run_id":"wf-1","status":"completed","context":{"values":{}},"events":[]})");
  EXPECT_EQ(failure, R"({"error":"Workflow 'x' not found."})");
}

// --- core/workflow/workflow_run_state.h --------------------------------------------------------
TEST(WorkflowHeaderExamples, AStateReadAndWritten) {
  WorkflowRunState written;
  written.run_id = "wf-1";
  const std::string text = written.to_json_pretty();
  Result<WorkflowRunState> s = WorkflowRunState::from_json(text);   // errors carry their position
  std::string file = s->to_json_pretty();                            // state.json
  std::string reply = s->to_json();                                  // compact, for the host
  // Reading the pretty text back and writing it again gives the same bytes, and the compact form
  // matches the original state's.
  EXPECT_EQ(file, text);
  EXPECT_EQ(reply, written.to_json());
}

// --- core/workflow/workflow_store.h ------------------------------------------------------------
Status store_a_run(const std::filesystem::path& root, const std::string& run_id, const WorkflowDefinition& definition,
                   const WorkflowRunState& state, WorkflowRunState& back) {
  WorkflowStore store(root);                       // computes the two folders, touches nothing
  // The workspace must exist before a run folder can be made inside it.
  if (Status s = store.ensure_workspace(); !s.ok()) return s;
  Result<bool> made = store.create_run_dir(run_id);  // false when the name is taken: a start never
  // A name that is already taken counts as a failure here, as does an error.
  if (!made.ok() || !*made) return fail("the run folder was not made");
  if (Status s = store.save_workflow(run_id, definition); !s.ok()) return s;
  if (Status s = store.save_state(run_id, state); !s.ok()) return s;
  Result<WorkflowRunState> loaded = store.load_state(run_id);
  if (!loaded.ok()) return std::move(loaded).take_error();
  // The loaded state is handed out only after every step has succeeded.
  back = std::move(loaded).value();
  return ok_status();
}

TEST(WorkflowHeaderExamples, AStoreKeepsARun) {
  TempDir dir;
  WorkflowDefinition definition = *WorkflowDefinition::from_json(R"({"id":"w","name":"W"})");
  WorkflowRunState state;
  state.workflow_id = "w";
  state.run_id = "wf-1";
  WorkflowRunState back;
  Status stored = store_a_run(dir.path(), "wf-1", definition, state, back);
  ASSERT_TRUE(stored.ok()) << stored.error();
  // The state read back from disk equals the state saved.
  EXPECT_EQ(back, state);
}

// --- core/workflow/workflow_runtime.h ----------------------------------------------------------
TEST_F(WorkflowHeaderExamplesDriver, ARuntimeStartsAndResumesARun) {
  const std::filesystem::path root = dir.path();
  TaskDefinition task = *TaskDefinition::from_json(
      R"({"id":"write","target":{"type":"agent_id","value":"writer"},"prompt":"Write"})");
  WorkflowDefinition definition = *WorkflowDefinition::from_json(R"({"id":"review","name":"Review","nodes":[
      {"id":"gate","kind":"human_gate","prompt":"Go on?"},{"id":"draft","kind":"task","task_id":"write"}],
      "edges":[{"from":"gate","to":"draft","transition":{"type":"on_success"}}]})");
  const json::Value input = json::Value::object();
  WorkflowRuntimeBuilder builder;
  // Inside TEST_F, runner is the fixture's engine_testing::ScriptedRunner, not the local class
  // above, so its calls are recorded.
  builder.with_workspace_root(root).with_task(task).with_workflow(definition).with_task_runner(runner);
  Result<WorkflowRuntime> runtime = std::move(builder).build();
  ASSERT_TRUE(runtime.ok()) << runtime.error();
  Result<WorkflowResponse> run = runtime->start("review", input);        // drives until done or paused
  ASSERT_TRUE(run.ok()) << run.error();
  // The gate comes first, so the run pauses there before the runner is ever called.
  EXPECT_EQ(run->status, WorkflowRunStatus::Paused);
  // The intervention id comes from the stored state, and submit_intervention needs it.
  const std::string id = runtime->inspect(run->run_id)->pending_interventions.at(0).id;
  Result<WorkflowRunState> answered = runtime->submit_intervention(run->run_id, id, "approve");  // stored only
  ASSERT_TRUE(answered.ok()) << answered.error();
  Result<WorkflowResponse> more = runtime->resume(run->run_id);          // applies it, drives on
  ASSERT_TRUE(more.ok()) << more.error();
  EXPECT_EQ(more->status, WorkflowRunStatus::Completed);
  // Only "draft" reached the runner, once, after the gate's answer was applied on resume.
  EXPECT_EQ(runner->called_nodes(), std::vector<std::string>{"draft"});
}

}  // namespace
}  // namespace tovi::core
