// Retries, failure policies, human gates and the answers to interventions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"

namespace tovi::core {
namespace {

using engine_testing::definition;
using engine_testing::event_lines;
using engine_testing::event_types;
using engine_testing::log_lines;
using engine_testing::simple_task;

// Adds nothing to the shared fixture. Tests that vary policies replace runner before each build so
// that scripted failures do not leak from one case into the next.
class EnginePolicyTest : public engine_testing::EngineFixture {};

// Gives a JSON member to splice into an object, or nothing when the value is absent. The value is
// raw JSON, so ("retry_policy", {"max_attempts":3}) gives ,"retry_policy":{"max_attempts":3}.
std::string policy_member(const std::string& name, const std::optional<std::string>& value) {
  return value ? ",\"" + name + "\":" + *value : "";
}

// One optional retry policy for each level, plus the number of attempts the runner should see.
struct RetryCase {
  std::optional<std::string> node, task, workflow;  // retry policy JSON on each level
  uint64_t attempts;
};

// The most specific level that sets a policy wins. Cases: none gives 1; workflow 3 gives 3; task 2
// beats workflow 3; node 4 beats both; node 0 still gives 1 attempt and does not fall through to
// the workflow's 3; node 1 beats task 5.
TEST_F(EnginePolicyTest, RetryLimitComesFromNodeThenTaskThenWorkflow) {
  auto p = [](int n) { return R"({"max_attempts":)" + std::to_string(n) + "}"; };
  const std::vector<RetryCase> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 1}, {std::nullopt, std::nullopt, p(3), 3},
      {std::nullopt, p(2), p(3), 2},                 {p(4), p(2), p(3), 4},
      {p(0), std::nullopt, p(3), 1},                 {p(1), p(5), std::nullopt, 1},
  };
  for (const RetryCase& c : cases) {
    runner = std::make_shared<engine_testing::ScriptedRunner>();
    // Six queued failures outnumber every limit in the cases, so every attempt fails and the count
    // shows the limit.
    for (int i = 0; i < 6; ++i) runner->then_fail("a", "boom " + std::to_string(i + 1));
    // The workflow-level member is spliced after the nodes array, at the top level of the
    // definition.
    build({definition(R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"t")" +
                      policy_member("retry_policy", c.node) + "}]" + policy_member("retry_policy", c.workflow) +
                      "}")},
          {simple_task("t", "p", policy_member("retry_policy", c.task))});
    WorkflowResponse response = start("w");
    EXPECT_EQ(runner->calls.size(), c.attempts);
    WorkflowRunState state = inspect(response.run_id);
    const NodeRunState& a = state.node_states.at("a");
    EXPECT_EQ(a.attempts, c.attempts);
    EXPECT_EQ(a.status, NodeRunStatus::Failed);
    // The error kept is the last attempt's, so a limit of 3 leaves "boom 3".
    EXPECT_EQ(a.last_error, "boom " + std::to_string(c.attempts));
    EXPECT_EQ(state.failed_nodes, std::vector<std::string>{"a"});
    EXPECT_EQ(response.status, WorkflowRunStatus::CompletedWithFailures);
  }
}

// One optional failure policy for each level, plus the run and node statuses expected after a's
// single failure.
struct FailureCase {
  std::optional<std::string> node, task, workflow;  // failure policy JSON on each level
  WorkflowRunStatus run_status;
  NodeRunStatus node_status;
};

// Same order of precedence as for retries. With no policy anywhere, the failure is recorded and
// the run goes on. The task's continue_best_effort beats the workflow's fail_workflow, and a
// node-level or task-level pause_for_intervention leaves both the node and the run Paused.
TEST_F(EnginePolicyTest, FailurePolicyComesFromNodeThenTaskThenWorkflow) {
  const std::string cont = "\"continue_best_effort\"", fail_wf = "\"fail_workflow\"",
                    pause = "\"pause_for_intervention\"";
  using R = WorkflowRunStatus;
  using N = NodeRunStatus;
  const std::vector<FailureCase> cases = {
      {std::nullopt, std::nullopt, std::nullopt, R::CompletedWithFailures, N::Failed},
      {std::nullopt, std::nullopt, fail_wf, R::Failed, N::Failed},
      {std::nullopt, cont, fail_wf, R::CompletedWithFailures, N::Failed},
      {pause, cont, fail_wf, R::Paused, N::Paused},
      {std::nullopt, pause, std::nullopt, R::Paused, N::Paused},
  };
  for (const FailureCase& c : cases) {
    runner = std::make_shared<engine_testing::ScriptedRunner>();
    // One failure with no retry policy, so the only attempt fails.
    runner->then_fail("a", "boom");
    build({definition(R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"t")" +
                      policy_member("failure_policy", c.node) + "}]" + policy_member("failure_policy", c.workflow) +
                      "}")},
          {simple_task("t", "p", policy_member("failure_policy", c.task))});
    WorkflowResponse response = start("w");
    EXPECT_EQ(response.status, c.run_status);
    EXPECT_EQ(inspect(response.run_id).node_states.at("a").status, c.node_status);
  }
}

// The workflow allows 3 attempts and only the first fails, so the second succeeds.
TEST_F(EnginePolicyTest, RetriesAtOnceAndASuccessClearsTheError) {
  runner->then_fail("a", "first try failed");
  build({definition(R"({"id":"w","name":"W","retry_policy":{"max_attempts":3},
                        "nodes":[{"id":"a","kind":"task","task_id":"t"}]})")},
        {simple_task("t")});
  WorkflowResponse response = start("w");
  // The retry is not put off to a later pass. node_retry_scheduled is followed at once by a fresh
  // node_ready and attempt 2, all in the start call.
  EXPECT_EQ(event_lines(response.events),
            (std::vector<std::string>{
                R"({"type":"workflow_started","workflow_id":"w","run_id":")" + response.run_id + R"("})",
                R"({"type":"node_ready","node_id":"a"})",
                R"({"type":"node_started","node_id":"a","attempt":1})",
                R"({"type":"node_retry_scheduled","node_id":"a","attempt":1,"error":"first try failed"})",
                R"({"type":"node_ready","node_id":"a"})",
                R"({"type":"node_started","node_id":"a","attempt":2})",
                R"({"type":"node_completed","node_id":"a","output_key":"a"})",
                R"({"type":"workflow_completed","run_id":")" + response.run_id + R"(","status":"completed"})"}));
  WorkflowRunState state = inspect(response.run_id);
  const NodeRunState& a = state.node_states.at("a");
  EXPECT_EQ(a.attempts, 2u);
  // The success clears the error left by attempt 1.
  EXPECT_FALSE(a.last_error);
  EXPECT_EQ(a.session_id, "wf-" + response.run_id + "-a-attempt-2");
  EXPECT_EQ(runner->calls[1].request.attempt, 2u);
  // The stored output records the attempt that produced it.
  EXPECT_EQ(state.context.values.at("a").find("attempt")->as_u64(), 2u);
}

// a fails under the default policy. Its "on_success" successor is skipped, while its "on_failure"
// and "always" successors both run.
TEST_F(EnginePolicyTest, ContinueBestEffortLetsTheRunGoOn) {
  runner->then_fail("a", "broken");
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"a","kind":"task","task_id":"t"},{"id":"ok","kind":"task","task_id":"t"},
            {"id":"handler","kind":"task","task_id":"t"},{"id":"after","kind":"task","task_id":"t"}],
          "edges":[{"from":"a","to":"ok","transition":{"type":"on_success"}},
                   {"from":"a","to":"handler","transition":{"type":"on_failure"}},
                   {"from":"a","to":"after","transition":{"type":"always"}}]})")},
        {simple_task("t")});
  WorkflowResponse response = start("w");
  EXPECT_EQ(event_types(response.events),
            (std::vector<std::string>{"workflow_started", "node_ready", "node_started", "node_failed",
                                      "node_skipped", "node_ready", "node_started", "node_completed", "node_ready",
                                      "node_started", "node_completed", "workflow_completed"}));
  EXPECT_EQ(event_lines(response.events)[3], R"({"type":"node_failed","node_id":"a","error":"broken"})");
  // The skip is emitted right after a's failure, before any successor becomes ready.
  EXPECT_EQ(event_lines(response.events)[4], R"({"type":"node_skipped","node_id":"ok"})");
  EXPECT_EQ(response.status, WorkflowRunStatus::CompletedWithFailures);
  EXPECT_EQ(runner->called_nodes(), (std::vector<std::string>{"a", "handler", "after"}));
  WorkflowRunState state = inspect(response.run_id);
  EXPECT_EQ(state.failed_nodes, std::vector<std::string>{"a"});
  EXPECT_EQ(state.node_states.at("ok").status, NodeRunStatus::Skipped);
  // A skipped node still gets a completion time.
  EXPECT_TRUE(state.node_states.at("ok").completed_at.has_value());
  EXPECT_EQ(state.node_states.at("a").last_error, "broken");
  EXPECT_TRUE(state.node_states.at("a").completed_at.has_value());
}

// b has no edges and could run, but the workflow-level fail_workflow ends the run as soon as a
// fails, before b's turn in the pass.
TEST_F(EnginePolicyTest, FailWorkflowStopsTheRunAndTheRestOfThePass) {
  runner->then_fail("a", "fatal");
  build({definition(R"({"id":"w","name":"W","failure_policy":"fail_workflow","nodes":[
            {"id":"a","kind":"task","task_id":"t"},{"id":"b","kind":"task","task_id":"t"}]})")},
        {simple_task("t")});
  WorkflowResponse response = start("w");
  EXPECT_EQ(event_lines(response.events),
            (std::vector<std::string>{
                R"({"type":"workflow_started","workflow_id":"w","run_id":")" + response.run_id + R"("})",
                R"({"type":"node_ready","node_id":"a"})", R"({"type":"node_started","node_id":"a","attempt":1})",
                R"({"type":"node_failed","node_id":"a","error":"fatal"})",
                R"({"type":"workflow_completed","run_id":")" + response.run_id + R"(","status":"failed"})"}));
  EXPECT_EQ(response.status, WorkflowRunStatus::Failed);
  WorkflowRunState state = inspect(response.run_id);
  // b never became ready and stays Pending.
  EXPECT_EQ(state.node_states.at("b").status, NodeRunStatus::Pending);
  EXPECT_EQ(state.failed_nodes, std::vector<std::string>{"a"});
  // Resuming a failed run does nothing.
  EXPECT_TRUE(resume(response.run_id).events.empty());
  // Still one call: the empty resume did not run b or retry a.
  EXPECT_EQ(runner->calls.size(), 1u);
}

// a (retries twice, then asks a person) with successors: on_success "next", always "cleanup".
class EngineFailureInterventionTest : public engine_testing::EngineFixture {
 protected:
  // a may try twice and then asks for a person. "next" hangs on a's success and "cleanup" follows
  // a whatever happens.
  void SetUp() override {
    build({definition(R"({"id":"w","name":"W","nodes":[
              {"id":"a","kind":"task","task_id":"t","retry_policy":{"max_attempts":2},
               "failure_policy":"pause_for_intervention"},
              {"id":"next","kind":"task","task_id":"t"},{"id":"cleanup","kind":"task","task_id":"t"}],
            "edges":[{"from":"a","to":"next","transition":{"type":"on_success"}},
                     {"from":"a","to":"cleanup","transition":{"type":"always"}}]})")},
          {simple_task("t")});
  }
  // Starts the run with two failing attempts of a.
  WorkflowResponse start_paused() {
    // One failure for each of a's two allowed attempts, so the run pauses after the second.
    runner->then_fail("a", "boom 1");
    runner->then_fail("a", "boom 2");
    return start("w");
  }
};

TEST_F(EngineFailureInterventionTest, PausesWithAnInterventionAfterTheLastAttempt) {
  WorkflowResponse response = start_paused();
  EXPECT_EQ(response.status, WorkflowRunStatus::Paused);
  WorkflowRunState state = inspect(response.run_id);
  ASSERT_EQ(state.pending_interventions.size(), 1u);
  const InterventionRequest& asked = state.pending_interventions[0];
  EXPECT_EQ(asked.id.rfind("int-", 0), 0u);
  EXPECT_EQ(asked.workflow_id, "w");
  EXPECT_EQ(asked.run_id, response.run_id);
  EXPECT_EQ(asked.node_id, "a");
  // The prompt gives the number of attempts so far and the four answers that are accepted.
  EXPECT_EQ(asked.prompt, "Node 'a' failed after 2 attempt(s). Reply with retry, skip, continue, or fail.");
  // The reason is "step_failure:" followed by the last error.
  EXPECT_EQ(asked.reason, "step_failure:boom 2");
  EXPECT_EQ(asked.status, InterventionStatus::Pending);
  // Nothing has answered it yet, so neither a response nor a resolution time is set.
  EXPECT_FALSE(asked.response || asked.resolved_at);
  // The event carries the failure text alone; there is no workflow_paused.
  std::vector<std::string> lines = event_lines(response.events);
  // The event's reason is the bare error text, not the stored "step_failure:" form.
  EXPECT_EQ(lines.back(),
            R"({"type":"intervention_requested","intervention_id":")" + asked.id + R"(","node_id":"a","reason":"boom 2"})");
  // A failure pause ends the events with intervention_requested. A human gate instead adds
  // workflow_paused.
  EXPECT_EQ(event_types(response.events),
            (std::vector<std::string>{"workflow_started", "node_ready", "node_started", "node_retry_scheduled",
                                      "node_ready", "node_started", "intervention_requested"}));
  const NodeRunState& a = state.node_states.at("a");
  EXPECT_EQ(a.status, NodeRunStatus::Paused);
  EXPECT_EQ(a.last_error, "boom 2");
  // next waits on a's outcome and so is neither skipped nor ready yet.
  EXPECT_EQ(state.node_states.at("next").status, NodeRunStatus::Pending);
  // The pending interventions are also written to their own file, in the same pretty form.
  EXPECT_EQ(*read_file(run_dir(response.run_id) / "interventions.json"),
            interventions_to_json_pretty(state.pending_interventions));

  // Resuming before an answer changes nothing but the time.
  WorkflowResponse waiting = resume(response.run_id);
  // With no answer, resume emits nothing and the run stays Paused.
  EXPECT_TRUE(waiting.events.empty());
  EXPECT_EQ(waiting.status, WorkflowRunStatus::Paused);
}

TEST_F(EngineFailureInterventionTest, RetryRunsTheNodeAgainWithTheNextAttemptNumber) {
  WorkflowResponse paused = start_paused();
  // Queued so that the attempt started by "retry" fails as well.
  runner->then_fail("a", "boom 3");
  answer(paused.run_id, "retry");
  WorkflowResponse resumed = resume(paused.run_id);
  // A retry answer gives exactly one more attempt. Once it fails, the run asks again at once
  // instead of using the node's two-attempt limit again.
  EXPECT_EQ(event_types(resumed.events),
            (std::vector<std::string>{"intervention_resolved", "node_ready", "node_started",
                                      "intervention_requested"}));
  // Attempts keep counting from where they stopped, so this one is 3.
  EXPECT_EQ(event_lines(resumed.events)[2], R"({"type":"node_started","node_id":"a","attempt":3})");
  WorkflowRunState state = inspect(paused.run_id);
  ASSERT_EQ(state.pending_interventions.size(), 1u);
  EXPECT_EQ(state.pending_interventions[0].prompt,
            "Node 'a' failed after 3 attempt(s). Reply with retry, skip, continue, or fail.");

  // Now it works.
  answer(paused.run_id, "Retry");
  WorkflowResponse done = resume(paused.run_id);
  EXPECT_EQ(done.status, WorkflowRunStatus::Completed);
  // Two failed attempts, then attempt 3 failing and attempt 4 succeeding, followed by next and
  // cleanup.
  EXPECT_EQ(runner->called_nodes(), (std::vector<std::string>{"a", "a", "a", "a", "next", "cleanup"}));
}

struct AnswerCase {
  std::optional<std::string> response;
  WorkflowRunStatus run_status;
  NodeRunStatus node_status;
  std::vector<std::string> events;
  std::vector<std::string> failed_nodes;
};

TEST_F(EngineFailureInterventionTest, AnswersDecideTheNodeAndTheRun) {
  using R = WorkflowRunStatus;
  using N = NodeRunStatus;
  // The events of cleanup running, which both "skip" and "continue" lead to.
  const std::vector<std::string> ran_cleanup = {"node_ready", "node_started", "node_completed"};
  // Returns head with tail appended, so that the event lists below can be built from shared
  // pieces.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // " SKIP\n" is trimmed and matched without regard to case: a counts as skipped, so next is
  // skipped too and the run completes with no failures. "continue" keeps a as failed but lets
  // cleanup run. "fail", any unrecognised text, an empty answer and no answer at all fail the run
  // right after the resolution.
  const std::vector<AnswerCase> cases = {
      {" SKIP\n", R::Completed, N::Skipped,
       with(with({"intervention_resolved", "node_skipped", "node_skipped"}, ran_cleanup), {"workflow_completed"}),
       {}},
      {"continue", R::CompletedWithFailures, N::Failed,
       with(with({"intervention_resolved", "node_skipped"}, ran_cleanup), {"workflow_completed"}), {"a"}},
      {"fail", R::Failed, N::Failed, {"intervention_resolved"}, {"a"}},
      {"retry please", R::Failed, N::Failed, {"intervention_resolved"}, {"a"}},
      {std::nullopt, R::Failed, N::Failed, {"intervention_resolved"}, {"a"}},
      {"", R::Failed, N::Failed, {"intervention_resolved"}, {"a"}},
  };
  for (const AnswerCase& c : cases) {
    const std::string label = c.response.value_or("<none>");
    // Each case starts a new run, and start_paused queues that run's own two failures on the
    // shared runner.
    WorkflowResponse paused = start_paused();
    answer(paused.run_id, c.response);
    WorkflowResponse resumed = resume(paused.run_id);
    EXPECT_EQ(resumed.status, c.run_status) << label;
    EXPECT_EQ(event_types(resumed.events), c.events) << label;
    WorkflowRunState state = inspect(paused.run_id);
    EXPECT_EQ(state.node_states.at("a").status, c.node_status) << label;
    EXPECT_EQ(state.failed_nodes, c.failed_nodes) << label;
    // Whatever the answer, applying it removes the intervention.
    EXPECT_TRUE(state.pending_interventions.empty()) << label;
  }
}

TEST_F(EngineFailureInterventionTest, SubmittingStoresTheAnswerWithoutDrivingTheRun) {
  WorkflowResponse paused = start_paused();
  const size_t logged = log_lines(*runtime, paused.run_id).size();
  // Submitting only records the answer on the stored intervention. It runs no node and emits no
  // events.
  WorkflowRunState first = answer(paused.run_id, "skip");
  WorkflowRunState second = answer(paused.run_id, std::nullopt);
  // A second submission replaces the first. Even with no response the intervention is marked
  // Resolved and given a time, and the run stays Paused until resume.
  EXPECT_EQ(second.status, WorkflowRunStatus::Paused);
  ASSERT_EQ(second.pending_interventions.size(), 1u);
  EXPECT_EQ(first.pending_interventions[0].response, "skip");
  EXPECT_EQ(second.pending_interventions[0].response, std::nullopt);
  EXPECT_EQ(second.pending_interventions[0].status, InterventionStatus::Resolved);
  EXPECT_TRUE(second.pending_interventions[0].resolved_at.has_value());
  EXPECT_EQ(inspect(paused.run_id), second);
  EXPECT_EQ(*read_file(run_dir(paused.run_id) / "interventions.json"),
            interventions_to_json_pretty(second.pending_interventions));
  // Submission writes the state and the interventions file but adds nothing to the run's event
  // log.
  EXPECT_EQ(log_lines(*runtime, paused.run_id).size(), logged);

  // An id that the run does not hold is an error.
  Result<WorkflowRunState> unknown = runtime->submit_intervention(paused.run_id, "int-0", "retry");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Intervention 'int-0' not found for run '" + paused.run_id + "'.");

  // Once applied, the intervention is gone.
  const std::string id = second.pending_interventions[0].id;
  // This resume applies the stored answer and removes the intervention, so answering it again
  // fails.
  resume(paused.run_id);
  EXPECT_EQ(runtime->submit_intervention(paused.run_id, id, "retry").error(),
            "Intervention '" + id + "' not found for run '" + paused.run_id + "'.");
}

// The stored state is edited so that a resolved intervention names a node that the workflow does
// not have.
TEST_F(EngineFailureInterventionTest, AnInterventionForAMissingNodeEndsEveryResume) {
  WorkflowResponse paused = start_paused();
  WorkflowRunState state = inspect(paused.run_id);
  state.pending_interventions[0].node_id = "ghost";
  state.pending_interventions[0].status = InterventionStatus::Resolved;
  ASSERT_TRUE(runtime->store().save_state(paused.run_id, state).ok());
  const size_t logged = log_lines(*runtime, paused.run_id).size();
  for (int i = 1; i <= 2; ++i) {
    // Called on the runtime directly, because the fixture's resume helper would not return the
    // failure as a Result.
    Result<WorkflowResponse> resumed = runtime->resume(paused.run_id);
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error(), "Workflow node 'ghost' not found.");
    std::vector<std::string> lines = log_lines(*runtime, paused.run_id);
    // Each resume logs intervention_resolved before it fails on the missing node. The state is not
    // saved, so the same intervention is met again and the log grows by one line per resume.
    EXPECT_EQ(lines.size(), logged + i);
    EXPECT_EQ(lines.back(), R"({"type":"intervention_resolved","intervention_id":")" +
                                state.pending_interventions[0].id + R"(","node_id":"ghost"})");
  }
  // The failed resumes left the saved state as it was.
  EXPECT_EQ(inspect(paused.run_id), state);
}

// A gate g decides between "yes" (condition g.approved) and "no" (condition !g.approved).
class EngineHumanGateTest : public engine_testing::EngineFixture {
 protected:
  // The gate's answer sets g.approved, and the two conditions send the run to exactly one of yes
  // or no.
  void SetUp() override {
    build({definition(R"({"id":"w","name":"W","nodes":[
              {"id":"g","kind":"human_gate","prompt":"Ship {{ input.what }}?"},
              {"id":"yes","kind":"task","task_id":"t"},{"id":"no","kind":"task","task_id":"t"}],
            "edges":[{"from":"g","to":"yes","transition":{"type":"condition","value":"g.approved"}},
                     {"from":"g","to":"no","transition":{"type":"condition","value":"!g.approved"}}]})")},
          {simple_task("t")});
  }
};

TEST_F(EngineHumanGateTest, AsksAndPauses) {
  WorkflowResponse response = start("w", engine_testing::parse(R"({"what":"it"})"));
  EXPECT_EQ(response.status, WorkflowRunStatus::Paused);
  WorkflowRunState state = inspect(response.run_id);
  ASSERT_EQ(state.pending_interventions.size(), 1u);
  const InterventionRequest& asked = state.pending_interventions[0];
  // The gate's prompt is stored as written; the template is not filled in from the input.
  EXPECT_EQ(asked.prompt, "Ship {{ input.what }}?");
  EXPECT_EQ(asked.reason, "human_gate");
  EXPECT_EQ(asked.node_id, "g");
  EXPECT_EQ(event_lines(response.events),
            (std::vector<std::string>{
                R"({"type":"workflow_started","workflow_id":"w","run_id":")" + response.run_id + R"("})",
                R"({"type":"node_ready","node_id":"g"})", R"({"type":"node_started","node_id":"g","attempt":1})",
                R"({"type":"intervention_requested","intervention_id":")" + asked.id +
                    R"(","node_id":"g","reason":"human_gate"})",
                R"({"type":"workflow_paused","run_id":")" + response.run_id +
                    R"(","reason":"Human intervention required"})"}));
  // A gate waiting for an answer is Paused with no error and no completion time, and it is not a
  // failed node.
  const NodeRunState& g = state.node_states.at("g");
  EXPECT_EQ(g.status, NodeRunStatus::Paused);
  EXPECT_FALSE(g.last_error);
  EXPECT_FALSE(g.completed_at);
  EXPECT_TRUE(state.failed_nodes.empty());
  // Asking at a gate does not call the runner.
  EXPECT_TRUE(runner->calls.empty());
}

struct GateCase {
  std::optional<std::string> response;
  std::string output;
  std::string branch;
};

// "Yes please" counts as approval. " No ", "0" and no answer do not; a missing answer is stored as
// "". The response is stored exactly as given, spaces included.
TEST_F(EngineHumanGateTest, TheAnswerCompletesTheGate) {
  const std::vector<GateCase> cases = {
      {"Yes please", R"({"approved":true,"response":"Yes please"})", "yes"},
      {" No ", R"({"approved":false,"response":" No "})", "no"},
      {"0", R"({"approved":false,"response":"0"})", "no"},
      {std::nullopt, R"({"approved":false,"response":""})", "no"},
  };
  for (const GateCase& c : cases) {
    // The runner is shared across cases, so earlier calls are cleared before each new run.
    runner->calls.clear();
    WorkflowResponse paused = start("w");
    answer(paused.run_id, c.response);
    WorkflowResponse resumed = resume(paused.run_id);
    const std::string skipped = c.branch == "yes" ? "no" : "yes";
    const std::string& id = paused.run_id;
    std::vector<std::string> lines = event_lines(resumed.events);
    // resolved, g completed, the other branch skipped, then ready, started and completed for the
    // chosen branch, and finally workflow_completed.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], R"({"type":"node_completed","node_id":"g","output_key":"g"})");
    EXPECT_EQ(lines[2], R"({"type":"node_skipped","node_id":")" + skipped + R"("})");
    EXPECT_EQ(lines[3], R"({"type":"node_ready","node_id":")" + c.branch + R"("})");
    EXPECT_EQ(lines[6], R"({"type":"workflow_completed","run_id":")" + id + R"(","status":"completed"})");
    EXPECT_EQ(json::write_compact(resumed.context.values.at("g")), c.output);
    EXPECT_EQ(runner->called_nodes(), std::vector<std::string>{c.branch});
    WorkflowRunState state = inspect(id);
    EXPECT_EQ(json::write_compact(*state.node_states.at("g").output), c.output);
    EXPECT_EQ(state.node_states.at("g").status, NodeRunStatus::Completed);
    // The answer completes the gate within its first attempt; it does not add a second one.
    EXPECT_EQ(state.node_states.at("g").attempts, 1u);
  }
}

// Both gates have no incoming edges and are ready from the start. after1 waits only on g1's
// success.
TEST_F(EnginePolicyTest, SecondGateAsksOnlyAfterTheFirstIsAnswered) {
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"g1","kind":"human_gate","prompt":"first?"},{"id":"g2","kind":"human_gate","prompt":"second?"},
            {"id":"after1","kind":"task","task_id":"t"}],
          "edges":[{"from":"g1","to":"after1","transition":{"type":"on_success"}}]})")},
        {simple_task("t")});
  WorkflowResponse first = start("w");
  // g1 asks and pauses the run: g2 gets no node_ready in that pass.
  EXPECT_EQ(event_types(first.events),
            (std::vector<std::string>{"workflow_started", "node_ready", "node_started", "intervention_requested",
                                      "workflow_paused"}));
  answer(first.run_id, "ok");
  WorkflowResponse second = resume(first.run_id);
  // g1 completes; g2 asks before after1 can run.
  EXPECT_EQ(event_types(second.events),
            (std::vector<std::string>{"intervention_resolved", "node_completed", "node_ready", "node_started",
                                      "intervention_requested", "workflow_paused"}));
  // Neither pass has reached after1, because g2's question paused the run first.
  EXPECT_TRUE(runner->calls.empty());
  answer(first.run_id, "fine");
  WorkflowResponse third = resume(first.run_id);
  // g2's answer lets the run finish, and after1 is the only node that needed the runner.
  EXPECT_EQ(third.status, WorkflowRunStatus::Completed);
  EXPECT_EQ(runner->called_nodes(), std::vector<std::string>{"after1"});
}

// a fails under the workflow-level pause policy while gate g has not yet run. Pending
// interventions and the answers to them are followed across several resumes.
TEST_F(EnginePolicyTest, AnAnswerWhileAnotherInterventionWaitsStopsWithWaitingForIntervention) {
  runner->then_fail("a", "boom");
  build({definition(R"({"id":"w","name":"W","failure_policy":"pause_for_intervention","nodes":[
            {"id":"a","kind":"task","task_id":"t"},{"id":"g","kind":"human_gate","prompt":"?"}]})")},
        {simple_task("t")});
  WorkflowResponse first = start("w");
  // a pauses the run; g stays pending until a's answer lets the run go on.
  WorkflowRunState state = inspect(first.run_id);
  ASSERT_EQ(state.pending_interventions.size(), 1u);
  answer(first.run_id, "retry");
  // Queued so that the attempt started by "retry" fails again.
  runner->then_fail("a", "boom again");
  WorkflowResponse second = resume(first.run_id);
  // a fails again and asks again; g still waits for its turn.
  EXPECT_EQ(inspect(first.run_id).pending_interventions.size(), 1u);
  // A failure pause again ends the events with intervention_requested and no workflow_paused, and
  // g is still not reached.
  EXPECT_EQ(event_types(second.events),
            (std::vector<std::string>{"intervention_resolved", "node_ready", "node_started",
                                      "intervention_requested"}));
  // "continue" lets the run go on to the gate, which asks.
  answer(first.run_id, "continue");
  WorkflowResponse third = resume(first.run_id);
  EXPECT_EQ(event_types(third.events),
            (std::vector<std::string>{"intervention_resolved", "node_ready", "node_started",
                                      "intervention_requested", "workflow_paused"}));
  // Retry a failed node while the gate waits: a runs, succeeds, and the run waits for the gate.
  WorkflowRunState waiting = inspect(first.run_id);
  ASSERT_EQ(waiting.pending_interventions.size(), 1u);
  // The gate's pending intervention is copied and turned into an already resolved retry for a.
  // Every field that matters is overwritten, and the gate's own question stays pending.
  waiting.pending_interventions.push_back(waiting.pending_interventions[0]);
  InterventionRequest& retry = waiting.pending_interventions.back();
  retry.id = "int-1";
  retry.node_id = "a";
  retry.reason = "step_failure:boom again";
  retry.response = "retry";
  retry.status = InterventionStatus::Resolved;
  ASSERT_TRUE(runtime->store().save_state(first.run_id, waiting).ok());
  // a's retry is attempt 3 and succeeds. The pass then stops with "Waiting for intervention",
  // because g's question is still open, and g is not asked again.
  WorkflowResponse fourth = resume(first.run_id);
  EXPECT_EQ(event_lines(fourth.events),
            (std::vector<std::string>{
                R"({"type":"intervention_resolved","intervention_id":"int-1","node_id":"a"})",
                R"({"type":"node_ready","node_id":"a"})", R"({"type":"node_started","node_id":"a","attempt":3})",
                R"({"type":"node_completed","node_id":"a","output_key":"a"})",
                R"({"type":"workflow_paused","run_id":")" + first.run_id + R"(","reason":"Waiting for intervention"})"}));
  EXPECT_EQ(fourth.status, WorkflowRunStatus::Paused);
}

}  // namespace
}  // namespace tovi::core
