// The bytes of a run's files, pinned: every document a run writes, after every event and at the
// end of every operation, is what the records' own writers give for the stored state, and the
// final documents of a run that goes through retries, a gate, a skip and an intervention are
// exactly the texts below (time stamps and generated ids masked).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"

namespace tovi::core {
namespace {

using engine_testing::definition;
using engine_testing::parse;
using engine_testing::simple_task;

// Time stamps become "T", run ids "wf-R" and intervention ids "int-I".
std::string masked(std::string text) {
  text = std::regex_replace(text, std::regex(R"(("[a-z_]+_at": )[0-9]+)"), "$1T");
  text = std::regex_replace(text, std::regex(R"(wf-[0-9]+)"), "wf-R");
  return std::regex_replace(text, std::regex(R"(int-[0-9a-f-]+)"), "int-I");
}

// At every event, reads the run's two documents back and checks that each holds what the writers
// give for the state that state.json holds: no stale interventions.json, no other bytes.
class FileChecker final : public WorkflowEventListener {
 public:
  explicit FileChecker(std::filesystem::path runs) : runs_(std::move(runs)) {}

  Status on_event(const WorkflowEvent& event) override {
    if (const auto* started = std::get_if<WorkflowStartedEvent>(&event)) run_id = started->run_id;
    std::filesystem::path folder = runs_ / run_id;
    if (run_id.empty() || !std::filesystem::exists(folder / "state.json")) return ok_status();
    ++checks;
    Result<std::string> state_text = read_file(folder / "state.json");
    Result<std::string> interventions_text = read_file(folder / "interventions.json");
    EXPECT_TRUE(state_text.ok() && interventions_text.ok()) << workflow_event_type(event);
    if (!state_text.ok() || !interventions_text.ok()) return ok_status();
    Result<WorkflowRunState> state = WorkflowRunState::from_json(*state_text);
    EXPECT_TRUE(state.ok()) << workflow_event_type(event);
    if (!state.ok()) return ok_status();
    EXPECT_EQ(*state_text, state->to_json_pretty()) << workflow_event_type(event);
    EXPECT_EQ(*interventions_text, interventions_to_json_pretty(state->pending_interventions))
        << workflow_event_type(event);
    return ok_status();
  }

  std::string run_id;  // taken from the run's workflow_started event
  int checks = 0;

 private:
  std::filesystem::path runs_;
};

constexpr std::string_view kPausedState = R"({
  "workflow_id": "w",
  "run_id": "wf-R",
  "status": "paused",
  "created_at": T,
  "updated_at": T,
  "input": {
    "topic": "rivers"
  },
  "context": {
    "values": {
      "draft": {
        "agent_id": "agent-1",
        "attempt": 2,
        "content": "done:draft",
        "session_id": "wf-wf-R-draft-attempt-2"
      },
      "gate": {
        "approved": true,
        "response": "yes"
      },
      "input": {
        "topic": "rivers"
      },
      "shape": "done:draft",
      "shipped": {
        "agent_id": "agent-1",
        "attempt": 1,
        "content": "done:ship",
        "session_id": "wf-wf-R-ship-attempt-1"
      }
    }
  },
  "node_states": {
    "draft": {
      "node_id": "draft",
      "status": "completed",
      "attempts": 2,
      "started_at": T,
      "completed_at": T,
      "last_error": null,
      "output_key": "draft",
      "output": {
        "agent_id": "agent-1",
        "attempt": 2,
        "content": "done:draft",
        "session_id": "wf-wf-R-draft-attempt-2"
      },
      "activated_incoming": [],
      "session_id": "wf-wf-R-draft-attempt-2"
    },
    "gate": {
      "node_id": "gate",
      "status": "completed",
      "attempts": 1,
      "started_at": T,
      "completed_at": T,
      "last_error": null,
      "output_key": "gate",
      "output": {
        "approved": true,
        "response": "yes"
      },
      "activated_incoming": [
        "shape"
      ],
      "session_id": "wf-wf-R-gate-attempt-1"
    },
    "hold": {
      "node_id": "hold",
      "status": "skipped",
      "attempts": 0,
      "started_at": null,
      "completed_at": T,
      "last_error": null,
      "output_key": "hold",
      "output": null,
      "activated_incoming": [],
      "session_id": null
    },
    "review": {
      "node_id": "review",
      "status": "paused",
      "attempts": 1,
      "started_at": T,
      "completed_at": T,
      "last_error": "too short",
      "output_key": "review",
      "output": null,
      "activated_incoming": [
        "ship"
      ],
      "session_id": "wf-wf-R-review-attempt-1"
    },
    "shape": {
      "node_id": "shape",
      "status": "completed",
      "attempts": 1,
      "started_at": T,
      "completed_at": T,
      "last_error": null,
      "output_key": "shape",
      "output": "done:draft",
      "activated_incoming": [
        "draft"
      ],
      "session_id": "wf-wf-R-shape-attempt-1"
    },
    "ship": {
      "node_id": "ship",
      "status": "completed",
      "attempts": 1,
      "started_at": T,
      "completed_at": T,
      "last_error": null,
      "output_key": "shipped",
      "output": {
        "agent_id": "agent-1",
        "attempt": 1,
        "content": "done:ship",
        "session_id": "wf-wf-R-ship-attempt-1"
      },
      "activated_incoming": [
        "gate"
      ],
      "session_id": "wf-wf-R-ship-attempt-1"
    }
  },
  "pending_interventions": [
    {
      "id": "int-I",
      "workflow_id": "w",
      "run_id": "wf-R",
      "node_id": "review",
      "prompt": "Node 'review' failed after 1 attempt(s). Reply with retry, skip, continue, or fail.",
      "reason": "step_failure:too short",
      "response": null,
      "status": "pending",
      "created_at": T,
      "resolved_at": null
    }
  ],
  "failed_nodes": []
})";

constexpr std::string_view kPausedInterventions = R"([
  {
    "id": "int-I",
    "workflow_id": "w",
    "run_id": "wf-R",
    "node_id": "review",
    "prompt": "Node 'review' failed after 1 attempt(s). Reply with retry, skip, continue, or fail.",
    "reason": "step_failure:too short",
    "response": null,
    "status": "pending",
    "created_at": T,
    "resolved_at": null
  }
])";

constexpr std::string_view kGateAsked = R"([
  {
    "id": "int-I",
    "workflow_id": "w",
    "run_id": "wf-R",
    "node_id": "gate",
    "prompt": "Ship it?",
    "reason": "human_gate",
    "response": null,
    "status": "pending",
    "created_at": T,
    "resolved_at": null
  }
])";

constexpr std::string_view kGateAnswered = R"([
  {
    "id": "int-I",
    "workflow_id": "w",
    "run_id": "wf-R",
    "node_id": "gate",
    "prompt": "Ship it?",
    "reason": "human_gate",
    "response": "yes",
    "status": "resolved",
    "created_at": T,
    "resolved_at": T
  }
])";

class EngineRunFilesTest : public engine_testing::EngineFixture {};

TEST_F(EngineRunFilesTest, EveryDocumentOfARunIsPinned) {
  WorkflowRuntimeBuilder builder;
  auto checker = std::make_shared<FileChecker>(dir.path() / ".kelvorinth" / "workflows" / "runs");
  builder.with_workspace_root(dir.path()).with_task_runner(runner).with_event_listener(checker);
  builder.with_task(simple_task("write", "Write about {{ input.topic }}"));
  builder.with_task(simple_task("review", "Review", R"(,"input_bindings":{"draft":"shape"})"));
  builder.with_workflow(definition(R"({"id":"w","name":"Pinned","nodes":[
      {"id":"draft","kind":"task","task_id":"write","retry_policy":{"max_attempts":2}},
      {"id":"shape","kind":"transform","transform_id":"extract_content","input_key":"draft"},
      {"id":"gate","kind":"human_gate","prompt":"Ship it?"},
      {"id":"ship","kind":"task","task_id":"write","output_key":"shipped"},
      {"id":"hold","kind":"join"},
      {"id":"review","kind":"task","task_id":"review","failure_policy":"pause_for_intervention"}],
      "edges":[{"from":"draft","to":"shape","transition":{"type":"on_success"}},
               {"from":"shape","to":"gate","transition":{"type":"always"}},
               {"from":"gate","to":"ship","transition":{"type":"condition","value":"gate.approved"}},
               {"from":"gate","to":"hold","transition":{"type":"condition","value":"!gate.approved"}},
               {"from":"ship","to":"review","transition":{"type":"on_success"}}]})"));
  Result<WorkflowRuntime> built = std::move(builder).build();
  ASSERT_TRUE(built.ok()) << built.error();
  runtime = std::make_unique<WorkflowRuntime>(std::move(built).value());
  runner->then_fail("draft", "model down");
  runner->then_fail("review", "too short");

  WorkflowResponse started = start("w", parse(R"({"topic":"rivers"})"));
  const std::string id = started.run_id;
  EXPECT_EQ(started.status, WorkflowRunStatus::Paused);
  std::vector<std::string> documents;
  auto keep = [&] {
    documents.push_back(masked(*read_file(run_dir(id) / "state.json")));
    documents.push_back(masked(*read_file(run_dir(id) / "interventions.json")));
  };
  keep();
  answer(id, "yes");
  keep();
  EXPECT_EQ(resume(id).status, WorkflowRunStatus::Paused);  // review failed: an intervention waits
  keep();
  answer(id, "retry");
  EXPECT_EQ(resume(id).status, WorkflowRunStatus::Completed);
  keep();
  EXPECT_GT(checker->checks, 10);

  ASSERT_EQ(documents.size(), 8u);
  // Paused on the failed review: its intervention in the state and in interventions.json.
  EXPECT_EQ(documents[4], kPausedState);
  EXPECT_EQ(documents[5], kPausedInterventions);
  // Completed: the state as the writers give it for the stored record, no intervention left.
  EXPECT_EQ(documents[6], masked(inspect(id).to_json_pretty()));
  EXPECT_EQ(documents[7], "[]");
  // The gate's question while it waits, then with its answer until the resume applies it.
  EXPECT_EQ(documents[1], kGateAsked);
  EXPECT_EQ(documents[3], kGateAnswered);
}

// Two nodes write one output key, and a gate's answer replaces a value: the saved state holds the
// latest values, as the record writers give them.
TEST_F(EngineRunFilesTest, ValuesWrittenAgainAreSavedAgain) {
  build({definition(R"({"id":"w","name":"W","nodes":[
      {"id":"a","kind":"transform","transform_id":"identity","input_key":"input","output_key":"shared"},
      {"id":"b","kind":"transform","transform_id":"extract_content","input_key":"input","output_key":"shared"},
      {"id":"g","kind":"human_gate","prompt":"?","output_key":"shared"}],
      "edges":[{"from":"a","to":"b","transition":{"type":"always"}},
               {"from":"b","to":"g","transition":{"type":"always"}}]})")});
  WorkflowResponse started = start("w", parse(R"({"content":"c"})"));
  EXPECT_EQ(started.context.values.at("shared"), json::Value("c"));
  answer(started.run_id, "yes");
  EXPECT_EQ(resume(started.run_id).status, WorkflowRunStatus::Completed);
  WorkflowRunState state = inspect(started.run_id);
  EXPECT_EQ(state.context.values.at("shared"), parse(R"({"approved":true,"response":"yes"})"));
  EXPECT_EQ(*read_file(run_dir(started.run_id) / "state.json"), state.to_json_pretty());
}

// A runner that does something to the run's folder while the task of the node "second" runs (the
// drive has saved the run after the node "first"), then answers.
class MeddlingRunner final : public TaskRunner {
 public:
  explicit MeddlingRunner(std::function<void(const std::filesystem::path& run_folder)> meddle)
      : meddle_(std::move(meddle)) {}
  Result<TaskRunOutput> execute(const TaskDefinition&, const TaskRunRequest& request,
                                const std::filesystem::path& task_folder, std::string_view) override {
    if (request.node_id == "second") meddle_(task_folder.parent_path().parent_path());
    return TaskRunOutput{"done:" + request.node_id, "agent-1", {}, json::Value()};
  }

 private:
  std::function<void(const std::filesystem::path&)> meddle_;
};

// Whatever happens to the run's folder while a task runs, the run's documents say the same again
// once the drive has saved: the folder removed (and made again by the next save, with both
// documents), interventions.json removed or left holding a question the state does not have.
TEST_F(EngineRunFilesTest, ADocumentLostDuringATaskIsWrittenAgain) {
  const std::string stale = std::string(kGateAsked);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> meddle;
  } cases[] = {
      {"run folder removed", [](const std::filesystem::path& run) { std::filesystem::remove_all(run); }},
      {"interventions.json removed",
       [](const std::filesystem::path& run) { std::filesystem::remove(run / "interventions.json"); }},
      {"interventions.json changed",
       [&](const std::filesystem::path& run) { ASSERT_TRUE(write_file_atomic(run / "interventions.json", stale).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    WorkflowRuntimeBuilder builder;
    builder.with_workspace_root(root.path()).with_task_runner(std::make_shared<MeddlingRunner>(c.meddle));
    builder.with_task(simple_task("write"));
    builder.with_workflow(definition(R"({"id":"w","name":"W","nodes":[
        {"id":"first","kind":"task","task_id":"write"},{"id":"second","kind":"task","task_id":"write"}],
        "edges":[{"from":"first","to":"second","transition":{"type":"on_success"}}]})"));
    Result<WorkflowRuntime> built = std::move(builder).build();
    ASSERT_TRUE(built.ok()) << built.error();
    Result<WorkflowResponse> started = built->start("w", parse("{}"));
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->status, WorkflowRunStatus::Completed);
    const std::filesystem::path run = built->store().runs_dir() / started->run_id;
    Result<WorkflowRunState> state = built->inspect(started->run_id);
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(*read_file(run / "state.json"), state->to_json_pretty());
    Result<std::string> interventions = read_file(run / "interventions.json");
    EXPECT_EQ(interventions.ok() ? *interventions : interventions.error(), "[]");
  }
}

}  // namespace
}  // namespace tovi::core
