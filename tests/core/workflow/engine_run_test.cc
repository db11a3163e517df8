// Starting, resuming, inspecting and listing runs, and the run files they leave on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;
using engine_testing::definition;
using engine_testing::event_lines;
using engine_testing::event_types;
using engine_testing::log_lines;
using engine_testing::parse;
using engine_testing::simple_task;

// Fixture for run tests: build_linear registers a two-task workflow, and run_entries lists the
// runs folder so tests can check which run folders a call left behind.
class EngineRunTest : public engine_testing::EngineFixture {
 protected:
  // a (task "write") then b (task "review", bound to a's content) on success.
  void build_linear() {
    // The write task templates input.topic, so a start with {"topic":"rivers"} gives the prompt
    // "Write about rivers"; review binds draft to a's content, which the runner's fake output sets
    // to "done:a".
    build({definition(R"({"id":"w","name":"Linear","nodes":[
              {"id":"a","kind":"task","task_id":"write"},{"id":"b","kind":"task","task_id":"review"}],
              "edges":[{"from":"a","to":"b","transition":{"type":"on_success"}}]})")},
          {simple_task("write", "Write about {{ input.topic }}"),
           simple_task("review", "Review", R"(,"input_bindings":{"draft":"a.content"})")});
  }

  // The entries of the runs folder but the runs' lock file.
  std::vector<std::string> run_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runtime->store().runs_dir())) {
      // The lock file lives inside the runs folder; leaving it out lets tests expect exactly the
      // run ids, or nothing at all.
      if (entry.path().filename() != ".run-locks") names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

// Drives a two-node run to its end and checks each place its results show up: the response, the
// event log, the runner calls, inspect, and the files in the run folder.
TEST_F(EngineRunTest, LinearRunCompletesAndWritesEveryRunFile) {
  build_linear();
  WorkflowResponse response = start("w", parse(R"({"topic":"rivers"})"));
  const std::string& id = response.run_id;
  // Run ids are "wf-" and a number with no leading zero that ends in two zeros; when a name is
  // taken, a start steps to the next hundred (t, then t + 100, as the folders test shows).
  EXPECT_TRUE(std::regex_match(id, std::regex("wf-[1-9][0-9]*00"))) << id;
  EXPECT_EQ(response.workflow_id, "w");
  EXPECT_EQ(response.status, WorkflowRunStatus::Completed);

  // Each node logs ready, then started with its attempt number, then completed with its output
  // key; the first and last events carry the run id.
  const std::vector<std::string> expected_events = {
      R"({"type":"workflow_started","workflow_id":"w","run_id":")" + id + R"("})",
      R"({"type":"node_ready","node_id":"a"})",
      R"({"type":"node_started","node_id":"a","attempt":1})",
      R"({"type":"node_completed","node_id":"a","output_key":"a"})",
      R"({"type":"node_ready","node_id":"b"})",
      R"({"type":"node_started","node_id":"b","attempt":1})",
      R"({"type":"node_completed","node_id":"b","output_key":"b"})",
      R"({"type":"workflow_completed","run_id":")" + id + R"(","status":"completed"})",
  };
  EXPECT_EQ(event_lines(response.events), expected_events);
  // log_lines reads the run's events.jsonl, so the log on disk must hold the same lines, in the
  // same order, as the response.
  EXPECT_EQ(log_lines(*runtime, id), expected_events);

  // The runner saw each attempt with its prompt, identity and existing task folder.
  ASSERT_EQ(runner->calls.size(), 2u);
  const engine_testing::RunnerCall& first = runner->calls[0];
  EXPECT_EQ(first.task_id, "write");
  EXPECT_EQ(first.prompt, "Write about rivers");
  EXPECT_EQ(first.request.workflow_id, "w");
  EXPECT_EQ(first.request.run_id, id);
  EXPECT_EQ(first.request.node_id, "a");
  EXPECT_EQ(first.request.attempt, 1u);
  // The task folder is runs/<id>/tasks/<node id>, and it is made before the runner is called.
  EXPECT_EQ(first.folder, run_dir(id) / "tasks" / "a");
  EXPECT_TRUE(first.folder_existed);
  // b's prompt is its task prompt, a blank line, "Workflow input:" and its bound values as
  // indented JSON; here draft holds a's content.
  EXPECT_EQ(runner->calls[1].prompt, "Review\n\nWorkflow input:\n{\n  \"draft\": \"done:a\"\n}");

  // A null runner output becomes the four-member object.
  const std::string a_output = R"({"agent_id":"agent-1","attempt":1,"content":"done:a","session_id":"wf-)" + id +
                               R"(-a-attempt-1"})";
  // Because id already starts with "wf-", the session id reads "wf-wf-<number>-a-attempt-1".
  EXPECT_EQ(json::write_compact(response.context.values.at("a")), a_output);
  EXPECT_EQ(response.context.values.at("input"), parse(R"({"topic":"rivers"})"));

  WorkflowRunState state = inspect(id);
  EXPECT_EQ(state.status, WorkflowRunStatus::Completed);
  // What inspect reads back from disk equals the response, so the last state saved is the final
  // one.
  EXPECT_EQ(state.context, response.context);
  EXPECT_EQ(state.input, parse(R"({"topic":"rivers"})"));
  const NodeRunState& a = state.node_states.at("a");
  EXPECT_EQ(a.status, NodeRunStatus::Completed);
  EXPECT_EQ(a.attempts, 1u);
  EXPECT_EQ(a.session_id, "wf-" + id + "-a-attempt-1");
  EXPECT_EQ(a.output_key, "a");
  EXPECT_TRUE(a.started_at && a.completed_at);
  EXPECT_FALSE(a.last_error);
  // a has no incoming edges; b lists a because the a to b edge fired.
  EXPECT_TRUE(a.activated_incoming.empty());
  EXPECT_EQ(json::write_compact(*a.output), a_output);
  EXPECT_EQ(state.node_states.at("b").activated_incoming, std::vector<std::string>{"a"});
  EXPECT_TRUE(state.failed_nodes.empty());
  EXPECT_TRUE(state.pending_interventions.empty());

  // The run folder: snapshot, state, interventions, events and task folders.
  EXPECT_EQ(*read_file(run_dir(id) / "workflow.json"), runtime->workflows().at("w").to_json_pretty());
  EXPECT_EQ(*read_file(run_dir(id) / "state.json"), state.to_json_pretty());
  EXPECT_EQ(*read_file(run_dir(id) / "interventions.json"), "[]");
  EXPECT_TRUE(fs::is_directory(run_dir(id) / "tasks" / "b"));
  // The run leaves a single entry in the runs folder apart from the lock file.
  EXPECT_EQ(run_entries(), std::vector<std::string>{id});
}

// A workflow with no nodes logs only started and completed, yet still gets its tasks folder.
TEST_F(EngineRunTest, EmptyWorkflowCompletesAtOnce) {
  build({definition(R"({"id":"empty","name":"E"})")});
  WorkflowResponse response = start("empty");
  EXPECT_EQ(event_lines(response.events),
            (std::vector<std::string>{
                R"({"type":"workflow_started","workflow_id":"empty","run_id":")" + response.run_id + R"("})",
                R"({"type":"workflow_completed","run_id":")" + response.run_id + R"(","status":"completed"})"}));
  WorkflowRunState state = inspect(response.run_id);
  EXPECT_TRUE(state.node_states.empty());
  EXPECT_EQ(state.status, WorkflowRunStatus::Completed);
  EXPECT_TRUE(fs::is_directory(run_dir(response.run_id) / "tasks"));
}

TEST_F(EngineRunTest, UnknownWorkflowIdsCreateNothing) {
  build_linear();
  // Workflow ids must match exactly, including case, surrounding spaces and the empty id; each
  // miss creates no run folder.
  for (const char* id : {"W", " w", "w ", ""}) {
    Result<WorkflowResponse> response = runtime->start(id, json::Value::object());
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "Workflow '" + std::string(id) + "' not found.");
  }
  EXPECT_TRUE(run_entries().empty());
}

TEST_F(EngineRunTest, StoresAnyInputTwiceAndGivesEachStartItsOwnRun) {
  // Every kind of JSON input (null, string, number, array, nested object) is stored both as
  // state.input and under "input" in the context.
  build({definition(R"({"id":"w","name":"W","nodes":[{"id":"d","kind":"decision","condition":"input"}]})")});
  std::vector<std::string> ids;
  for (const char* input : {"null", "\"text\"", "5", "[1]", R"({"a":{"b":1}})"}) {
    WorkflowResponse response = start("w", parse(input));
    WorkflowRunState state = inspect(response.run_id);
    EXPECT_EQ(state.input, parse(input)) << input;
    EXPECT_EQ(state.context.values.at("input"), parse(input)) << input;
    ids.push_back(response.run_id);
  }
  std::sort(ids.begin(), ids.end());
  // After sorting, unique returns end only when no two ids are equal, so the five starts got five
  // distinct runs.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(run_entries().size(), 5u);
}

// Output key precedence: the node's output_key, else the task's, else the node id; a node's empty
// output_key is kept as the key ("") rather than falling back.
TEST_F(EngineRunTest, OutputKeysComeFromNodeThenTaskThenId) {
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"own","kind":"task","task_id":"keyed","output_key":"node_key"},
            {"id":"from_task","kind":"task","task_id":"keyed"},
            {"id":"plain","kind":"task","task_id":"unkeyed"},
            {"id":"blank","kind":"task","task_id":"keyed","output_key":""},
            {"id":"d","kind":"decision","condition":"x"},
            {"id":"g","kind":"transform","transform_id":"identity","input_key":"input"}]})")},
        {simple_task("keyed", "p", R"(,"output_key":"task_key")"), simple_task("unkeyed")});
  WorkflowResponse response = start("w");
  std::vector<std::string> keys;
  for (const auto& [key, value] : response.context.values) keys.push_back(key);
  // The keys appear in the order the context yields them, which is sorted by key: own gives
  // node_key, from_task gives task_key, plain gives its id, blank gives "", and d and g give their
  // ids.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "d", "g", "input", "node_key", "plain", "task_key"}));
  WorkflowRunState state = inspect(response.run_id);
  EXPECT_EQ(state.node_states.at("blank").output_key, "");
  EXPECT_EQ(state.node_states.at("from_task").output_key, "task_key");
}

TEST_F(EngineRunTest, ResumingAFinishedRunEmitsNothing) {
  build_linear();
  WorkflowResponse first = start("w");
  WorkflowRunState before = inspect(first.run_id);
  WorkflowResponse again = resume(first.run_id);
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(again.status, WorkflowRunStatus::Completed);
  EXPECT_EQ(again.run_id, first.run_id);
  EXPECT_EQ(again.context, first.context);
  WorkflowRunState after = inspect(first.run_id);
  // updated_at is copied over so that it is the only field allowed to differ; the rest of the
  // state, the two runner calls and the eight log lines stay unchanged.
  after.updated_at = before.updated_at;
  EXPECT_EQ(after, before);
  EXPECT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(log_lines(*runtime, first.run_id).size(), 8u);
}

// A run without a workflow.json, or with a workflow.json but no state.json, fails with the read
// error and gains no folder and no log; a workflow.json that does not parse fails with the parse
// error.
TEST_F(EngineRunTest, ResumeFailsBeforeTouchingFiles) {
  build_linear();
  Result<WorkflowResponse> missing = runtime->resume("wf-404");
  ASSERT_FALSE(missing.ok());
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(missing.error().rfind("Failed to read workflow file: ", 0), 0u) << missing.error();
  EXPECT_FALSE(fs::exists(run_dir("wf-404")));

  // A snapshot without a state file.
  ASSERT_TRUE(runtime->store().save_workflow("wf-half", runtime->workflows().at("w")).ok());
  Result<WorkflowResponse> half = runtime->resume("wf-half");
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().rfind("Failed to read workflow file: ", 0), 0u) << half.error();
  EXPECT_FALSE(fs::exists(run_dir("wf-half") / "events.jsonl"));

  // A snapshot that does not parse.
  ASSERT_TRUE(write_file_atomic(run_dir("wf-half") / "workflow.json", "{").ok());
  Result<WorkflowResponse> broken = runtime->resume("wf-half");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("Failed to parse workflow file: ", 0), 0u) << broken.error();
}

// Resume checks the stored snapshot against the tasks of the runtime doing the resume; a rebuilt
// runtime with no tasks refuses it and leaves state.json as it was.
TEST_F(EngineRunTest, ResumeValidatesTheSnapshotAgainstTheCurrentTasks) {
  build_linear();
  WorkflowResponse first = start("w");
  const std::string state_before = *read_file(run_dir(first.run_id) / "state.json");
  build({});  // a new runtime over the same folder, without the tasks
  Result<WorkflowResponse> resumed = runtime->resume(first.run_id);
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error(), "Workflow 'w' references unknown task 'write'.");
  EXPECT_EQ(*read_file(run_dir(first.run_id) / "state.json"), state_before);
}

TEST_F(EngineRunTest, RefusesRunIdsThatAreNotPlainFolderNames) {
  build_linear();
  // Refused: the empty id, "." and "..", either path separator, a drive-style prefix and an
  // absolute path; none of these may create a run folder.
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "C:x", "/tmp"}) {
    const std::string expected = "Workflow run id '" + std::string(id) + "' is not a valid run folder name.";
    EXPECT_EQ(runtime->resume(id).error(), expected);
    EXPECT_EQ(runtime->inspect(id).error(), expected);
    EXPECT_EQ(runtime->submit_intervention(id, "int-1", "ok").error(), expected);
  }
  EXPECT_TRUE(run_entries().empty());
}

TEST_F(EngineRunTest, InspectOfAMissingRunFails) {
  build_linear();
  // "wf-1" is a valid folder name with no folder behind it, so the call fails when it reads the
  // run's files.
  Result<WorkflowRunState> state = runtime->inspect("wf-1");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().rfind("Failed to read workflow file: ", 0), 0u) << state.error();
}

TEST_F(EngineRunTest, ListsRunsByRunId) {
  build_linear();
  Result<std::vector<WorkflowRunState>> none = runtime->list_runs();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  std::string first = start("w").run_id;
  std::string second = start("w").run_id;
  // A run folder with no files is skipped by list_runs rather than failing it; the two real runs
  // come back sorted by run id.
  fs::create_directories(run_dir("wf-0-broken"));
  Result<std::vector<WorkflowRunState>> runs = runtime->list_runs();
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].run_id, std::min(first, second));
  EXPECT_EQ((*runs)[1].run_id, std::max(first, second));
}

// A node saved as Running is not run again on resume: no runner call is made, only
// workflow_completed is logged, and b stays Pending.
TEST_F(EngineRunTest, ANodeLeftRunningIsNotStartedAgain) {
  build_linear();
  WorkflowResponse first = start("w");
  WorkflowRunState state = inspect(first.run_id);
  state.status = WorkflowRunStatus::Running;
  state.node_states.at("a").status = NodeRunStatus::Running;
  state.node_states.at("b").status = NodeRunStatus::Pending;
  ASSERT_TRUE(runtime->store().save_state(first.run_id, state).ok());
  runner->calls.clear();
  WorkflowResponse resumed = resume(first.run_id);
  EXPECT_EQ(event_types(resumed.events), std::vector<std::string>{"workflow_completed"});
  EXPECT_EQ(resumed.status, WorkflowRunStatus::Completed);
  EXPECT_TRUE(runner->calls.empty());
  EXPECT_EQ(inspect(first.run_id).node_states.at("b").status, NodeRunStatus::Pending);
}

// A run saved as Pending logs workflow_started again; a stays completed, and only b runs again,
// its attempt counting on from 1 to 2.
TEST_F(EngineRunTest, APendingStoredRunStartsOverWithWorkflowStarted) {
  build_linear();
  WorkflowResponse first = start("w");
  WorkflowRunState state = inspect(first.run_id);
  state.status = WorkflowRunStatus::Pending;
  state.node_states.at("b").status = NodeRunStatus::Pending;
  ASSERT_TRUE(runtime->store().save_state(first.run_id, state).ok());
  WorkflowResponse resumed = resume(first.run_id);
  EXPECT_EQ(event_types(resumed.events),
            (std::vector<std::string>{"workflow_started", "node_ready", "node_started", "node_completed",
                                      "workflow_completed"}));
  // b's second execution counts on from its first.
  EXPECT_EQ(inspect(first.run_id).node_states.at("b").attempts, 2u);
  EXPECT_EQ(runner->calls.back().request.attempt, 2u);
}

// Records every event; fails on the first event of a chosen type.
class RecordingListener final : public WorkflowEventListener {
 public:
  // Records each event's type; the first event whose type equals fail_on makes the operation fail
  // with "listener refused <type>".
  Status on_event(const WorkflowEvent& event) override {
    seen.push_back(workflow_event_type(event));
    if (seen.back() == fail_on) return fail("listener refused " + fail_on);
    return ok_status();
  }
  std::vector<std::string> seen;
  std::string fail_on;
};

// The runtime is built by hand to attach the listener. The second start fails at node_completed,
// but that event is already the fourth and last log line, and the run stays Pending as saved
// before the node step.
TEST_F(EngineRunTest, AListenerHearsEveryLoggedEventAndCanEndTheOperation) {
  auto listener = std::make_shared<RecordingListener>();
  WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(dir.path()).with_task_runner(runner).with_event_listener(listener);
  builder.with_workflow(definition(R"({"id":"w","name":"W","nodes":[{"id":"d","kind":"decision","condition":"x"}]})"));
  Result<WorkflowRuntime> built = std::move(builder).build();
  ASSERT_TRUE(built.ok()) << built.error();
  Result<WorkflowResponse> response = built->start("w", json::Value::object());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(listener->seen, event_types(response->events));

  listener->seen.clear();
  listener->fail_on = "node_completed";
  Result<WorkflowResponse> refused = built->start("w", json::Value::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "listener refused node_completed");
  // The refused event is logged; the state is the one saved before the node step.
  Result<std::vector<WorkflowRunState>> runs = built->list_runs();
  // Two runs are listed: the first completed one and the refused one.
  ASSERT_TRUE(runs.ok() && runs->size() == 2u);
  for (const WorkflowRunState& run : *runs) {
    if (run.status == WorkflowRunStatus::Completed) continue;
    EXPECT_EQ(run.status, WorkflowRunStatus::Pending);
    std::vector<std::string> lines = log_lines(*built, run.run_id);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), R"({"type":"node_completed","node_id":"d","output_key":"d"})");
  }
}

// A folder named events.jsonl stands where the log should be, so opening the log fails; the resume
// ends with that error and saves nothing, leaving the answered state as it was.
TEST_F(EngineRunTest, AnEventLogThatCannotBeWrittenEndsTheDrive) {
  build({definition(R"({"id":"w","name":"W","nodes":[{"id":"g","kind":"human_gate","prompt":"ok?"}]})")});
  WorkflowResponse first = start("w");
  WorkflowRunState answered = answer(first.run_id, "yes");
  fs::remove(run_dir(first.run_id) / "events.jsonl");
  fs::create_directory(run_dir(first.run_id) / "events.jsonl");
  Result<WorkflowResponse> resumed = runtime->resume(first.run_id);
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().rfind("Failed to open workflow event log: ", 0), 0u) << resumed.error();
  // Nothing was saved: the answer still waits to be applied.
  EXPECT_EQ(inspect(first.run_id), answered);
}

}  // namespace
}  // namespace tovi::core
