// The workflow agent executor: choosing the agent of a task target, the run request it sends
// (session, prompt, task folder, workflow task), how it judges the agent's answer, and the
// failures of the agent's queue.
#include "bindings/workflow_agent_executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/fake_agent_worker.h"
#include "core/agent/run_outcome.h"
#include "json/writer.h"

namespace tovi::bindings {
namespace {

using core::AgentRunResult;
using core::ExecutionStep;
using core::RunOutcome;

// Builds the smallest task a test needs, where only the target varies; the prompt "p" is never
// what the agent receives, because execute takes the message to send as its own argument (see the
// recorded user_message further down).
core::TaskDefinition task_for(core::TaskTarget target) {
  core::TaskDefinition task;
  task.id = "t";
  task.target = std::move(target);
  task.prompt = "p";
  return task;
}

core::TaskDefinition by_id(std::string id) { return task_for(core::AgentIdTarget{std::move(id)}); }
core::TaskDefinition by_capabilities(std::vector<std::string> required) {
  return task_for(core::CapabilitiesTarget{std::move(required)});
}

// The four fields are the workflow id, run id, node id and attempt, as the recorded workflow_task
// checks below show; the session id is built from the last three, so this request gives
// "wf-wf-17-plan-attempt-2".
const core::TaskRunRequest kRequest{"review", "wf-17", "plan", 2};

// An executor over fakes, registered in the order given.
WorkflowAgentExecutor executor_over(const std::vector<const FakeAgentWorker*>& fakes) {
  // The registration is copied from each fake's own object, and its agent_id keys the agent map;
  // the vector order is the registration order, but error messages list matched ids sorted, not in
  // this order.
  std::vector<WorkflowRegistration> registrations;
  WorkflowAgentMap agents;
  for (const FakeAgentWorker* fake : fakes) {
    WorkflowRegistration registration = *fake->object().registration();
    agents.emplace(registration.agent_id, fake->agent());
    registrations.push_back(std::move(registration));
  }
  return WorkflowAgentExecutor(std::move(registrations), std::move(agents));
}

// Flattens the selection result into one string, the chosen id or "error: " plus the message, so
// each table row compares a single value.
std::string selected(const WorkflowAgentExecutor& executor, const core::TaskTarget& target) {
  Result<const WorkflowRegistration*> chosen = executor.select_agent(target);
  return chosen ? (*chosen)->agent_id : "error: " + chosen.error();
}

// Ids match exactly, so case and surrounding spaces count ("B", "b " and "d" all miss " d" or
// "b"). A capabilities target matches every agent holding all required names, case-sensitively. A
// duplicate name, either in an agent's list or in the requirement, counts once. The requirement is
// echoed as written, "review, review" included, and the matched ids follow sorted: registered a,
// c, b yields "a, b, c".
TEST(WorkflowAgentExecutor, SelectsTheRegistrationOfTheTarget) {
  FakeAgentWorker a("a", {"write"}, FakeAgentWorker::reply(""));
  FakeAgentWorker b("b", {"write", "review", "write"}, FakeAgentWorker::reply(""));
  FakeAgentWorker c("c", {"review", "write"}, FakeAgentWorker::reply(""));
  FakeAgentWorker spaced(" d", {}, FakeAgentWorker::reply(""));
  WorkflowAgentExecutor executor = executor_over({&a, &c, &b, &spaced});

  struct Case {
    core::TaskTarget target;
    std::string expected;
  } cases[] = {
      {core::AgentIdTarget{"b"}, "b"},
      {core::AgentIdTarget{" d"}, " d"},
      {core::AgentIdTarget{"B"}, "error: Workflow target agent 'B' not found."},
      {core::AgentIdTarget{"b "}, "error: Workflow target agent 'b ' not found."},
      {core::AgentIdTarget{"d"}, "error: Workflow target agent 'd' not found."},
      {core::CapabilitiesTarget{{"write"}}, "error: Multiple agents matched workflow capabilities write: a, b, c"},
      {core::CapabilitiesTarget{{"write", "review"}},
       "error: Multiple agents matched workflow capabilities write, review: b, c"},
      {core::CapabilitiesTarget{{"review", "review"}},
       "error: Multiple agents matched workflow capabilities review, review: b, c"},
      {core::CapabilitiesTarget{{"Write"}}, "error: No agent matched workflow capabilities: Write"},
      {core::CapabilitiesTarget{{"write", "publish"}},
       "error: No agent matched workflow capabilities: write, publish"},
  };
  for (const Case& c : cases) EXPECT_EQ(selected(executor, c.target), c.expected);
}

// Every agent holds all of an empty requirement, so one agent is chosen; with two the message has
// nothing before the colon and lists the ids sorted, "other, solo", though solo was registered
// first.
TEST(WorkflowAgentExecutor, AnEmptyRequirementMatchesEveryAgent) {
  FakeAgentWorker solo("solo", {}, FakeAgentWorker::reply(""));
  EXPECT_EQ(selected(executor_over({&solo}), core::CapabilitiesTarget{{}}), "solo");
  FakeAgentWorker other("other", {"x"}, FakeAgentWorker::reply(""));
  EXPECT_EQ(selected(executor_over({&solo, &other}), core::CapabilitiesTarget{{}}),
            "error: Multiple agents matched workflow capabilities : other, solo");
}

// Execute fails with the same messages selection gives, so a missing agent ends the attempt before
// any request exists.
TEST(WorkflowAgentExecutor, WithoutAgentsNothingIsSent) {
  WorkflowAgentExecutor executor({}, {});
  Result<core::TaskRunOutput> run = executor.execute(by_id("a"), kRequest, "/tmp/folder", "hi");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Workflow target agent 'a' not found.");
  run = executor.execute(by_capabilities({"x"}), kRequest, "/tmp/folder", "hi");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No agent matched workflow capabilities: x");
}

// The reply content comes back untrimmed, and the steps are passed through unchanged. The output
// JSON holds the agent id, attempt, content and session id. The request carries the task folder as
// workspace, the workflow ids, no attachment and no step callback.
TEST(WorkflowAgentExecutor, RunsTheAttemptAsAnAgentRunInItsOwnSession) {
  FakeAgentWorker planner("planner", {"plan"}, [](const RecordedRun&) {
    return std::optional<AgentRunResult>(
        AgentRunResult{"  the plan \n", {{1, "think", "thought", "x"}, {2, "respond", "final", "y"}}});
  });
  WorkflowAgentExecutor executor = executor_over({&planner});

  Result<core::TaskRunOutput> run = executor.execute(by_capabilities({"plan"}), kRequest, "/runs/wf-17/tasks/plan",
                                                     "Make a plan for {x}");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->content, "  the plan \n");
  EXPECT_EQ(run->agent_id, "planner");
  ASSERT_EQ(run->steps.size(), 2u);
  EXPECT_EQ(run->steps[1].kind, "final");
  EXPECT_EQ(json::write_compact(run->output),
            R"({"agent_id":"planner","attempt":2,"content":"  the plan \n","session_id":"wf-wf-17-plan-attempt-2"})");

  std::vector<RecordedRun> runs = planner.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].session_id, "wf-wf-17-plan-attempt-2");
  EXPECT_EQ(runs[0].user_message, "Make a plan for {x}");
  EXPECT_EQ(runs[0].options.workspace_dir, std::filesystem::path("/runs/wf-17/tasks/plan"));
  EXPECT_TRUE(runs[0].options.workspace_dir_made);  // the engine made it for the attempt
  ASSERT_TRUE(runs[0].options.workflow_task.has_value());
  EXPECT_EQ(runs[0].options.workflow_task->workflow_id, "review");
  EXPECT_EQ(runs[0].options.workflow_task->run_id, "wf-17");
  EXPECT_EQ(runs[0].options.workflow_task->node_id, "plan");
  EXPECT_EQ(runs[0].options.workflow_task->attempt, 2u);
  EXPECT_FALSE(runs[0].options.attachment.has_value());
  EXPECT_FALSE(runs[0].had_step_callback);
}

// Only the attempt number changes between the two calls, and it alone makes the session ids
// differ: "wf-r-n-attempt-1" then "wf-r-n-attempt-2", so a retry never continues the failed
// attempt's session.
TEST(WorkflowAgentExecutor, EachAttemptHasASessionOfItsOwn) {
  FakeAgentWorker agent("a", {}, FakeAgentWorker::reply("ok"));
  WorkflowAgentExecutor executor = executor_over({&agent});
  for (uint64_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(executor.execute(by_id("a"), {"w", "r", "n", attempt}, "/f", "go"));
  }
  std::vector<RecordedRun> runs = agent.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].session_id, "wf-r-n-attempt-1");
  EXPECT_EQ(runs[1].session_id, "wf-r-n-attempt-2");
}

// Only kind and detail bear on run_failed in these cases; the step number and phase are fixed
// filler.
ExecutionStep step(std::string kind, std::string detail = "detail") {
  return ExecutionStep{1, "phase", std::move(kind), std::move(detail)};
}

// Without an outcome, the last step decides first: a kind of exactly "failed" or "error", or a
// "stop" whose detail is "Max iterations reached.", fails the run. So {error, final} passes, and
// "Failed" or "errors" pass. Otherwise the content fails only if, after leading white space
// (Unicode spaces too) is skipped, it starts with "LLM error:" or "Initialization error:", spelled
// with that case and the colon.
TEST(WorkflowAgentExecutor, JudgesTheAgentsAnswer) {
  struct Case {
    AgentRunResult reply;
    bool failed;
  } cases[] = {
      {{"fine", {step("final")}}, false},
      {{"", {}}, false},
      {{"whatever", {step("failed")}}, true},
      {{"whatever", {step("error")}}, true},
      {{"whatever", {step("error"), step("final")}}, false},
      {{"whatever", {step("Failed")}}, false},
      {{"whatever", {step("errors")}}, false},
      {{"  LLM error: timeout\n", {step("final")}}, true},
      {{"\t\u00a0\u3000Initialization error: no model", {}}, true},
      {{"llm error: timeout", {}}, false},
      {{"LLM error timeout", {}}, false},
      {{"Initialization error", {}}, false},
      {{"Note: LLM error: later in the text", {}}, false},
      // A run that used up its iterations ends on the loop's "stop" step.
      {{"Max iterations reached.", {step("start"), step("iteration"), step("stop", "Max iterations reached.")}}, true},
      {{"whatever", {step("stop", "Max iterations reached.")}}, true},
      {{"Max iterations reached.", {step("stop", "Max iterations reached."), step("final")}}, false},
      {{"Max iterations reached.", {step("stop", "Stopped by the host")}}, false},
      {{"Max iterations reached.", {step("final")}}, false},
      {{"Max iterations reached.", {}}, false},
      // Where the loop says how the run ended, that is what counts; a model's answer that opens
      // with a failure mark is still taken for the failure it reads as.
      {{"fine", {step("final")}, RunOutcome::Failed}, true},
      {{"", {}, RunOutcome::Failed}, true},
      {{"fine", {step("final")}, RunOutcome::Answered}, false},
      {{"whatever", {step("failed")}, RunOutcome::Answered}, false},
      {{"whatever", {step("stop", "Max iterations reached.")}, RunOutcome::Answered}, false},
      {{" LLM error: as the model wrote it", {step("final")}, RunOutcome::Answered}, true},
      {{"Initialization error: quoted", {step("final")}, RunOutcome::Answered}, true},
  };
  // The judgement is core::run_failed on the bare result, so the table needs no executor or agent.
  for (const Case& c : cases) EXPECT_EQ(core::run_failed(c.reply), c.failed) << c.reply.content;
}

// A failed run's error text is its content trimmed at both ends. The second attempt fails on its
// last "error" step, not on its text, yet still reports that trimmed text.
TEST(WorkflowAgentExecutor, AFailedAgentRunFailsTheAttemptWithItsTrimmedText) {
  FakeAgentWorker agent("a", {}, [](const RecordedRun& run) {
    // The answer depends on the attempt number in the request, so one agent can give both kinds of
    // failure.
    if (run.options.workflow_task->attempt == 1) {
      return std::optional<AgentRunResult>(AgentRunResult{"  LLM error: model down\n", {step("final")}});
    }
    return std::optional<AgentRunResult>(AgentRunResult{" \tcould not prepare the session ", {step("error")}});
  });
  WorkflowAgentExecutor executor = executor_over({&agent});
  Result<core::TaskRunOutput> first = executor.execute(by_id("a"), {"w", "r", "n", 1}, "/f", "go");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "LLM error: model down");
  Result<core::TaskRunOutput> second = executor.execute(by_id("a"), {"w", "r", "n", 2}, "/f", "go");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "could not prepare the session");
}

// Each failure of the agent's queue becomes an error beginning "Worker error: ". A fake that
// returns no result reports a dropped reply channel. A poisoned request sender fails before the
// fake ever runs, which the final check on poisoned.runs() confirms. An agent made by
// stopped_agent reports that it has stopped.
TEST(WorkflowAgentExecutor, FailuresOfTheAgentsQueueFailTheAttempt) {
  FakeAgentWorker silent("silent", {}, [](const RecordedRun&) { return std::optional<AgentRunResult>(); });
  FakeAgentWorker poisoned("poisoned", {}, FakeAgentWorker::reply("never"));
  poisoned.object().poison_request_sender();
  // The registrations are written out directly with no capabilities, since every case here targets
  // an agent by id.
  std::vector<WorkflowRegistration> registrations{{"silent", {}}, {"poisoned", {}}, {"stopped", {}}};
  WorkflowAgentMap agents;
  agents.emplace("silent", silent.agent());
  agents.emplace("poisoned", poisoned.agent());
  agents.emplace("stopped", stopped_agent("stopped"));
  WorkflowAgentExecutor executor(std::move(registrations), std::move(agents));

  struct Case {
    std::string agent;
    std::string error;
  } cases[] = {
      {"silent", "Worker error: agent worker dropped reply channel"},
      {"poisoned", "Worker error: request mutex poisoned"},
      {"stopped", "Worker error: agent worker has stopped"},
  };
  for (const Case& c : cases) {
    Result<core::TaskRunOutput> run = executor.execute(by_id(c.agent), kRequest, "/f", "go");
    ASSERT_FALSE(run) << c.agent;
    EXPECT_EQ(run.error(), c.error);
  }
  EXPECT_TRUE(poisoned.runs().empty());
}

// Selection looks only at registrations, so "ghost" is chosen by its capability; the missing map
// entry then yields the same "not found" message an unknown id gives.
TEST(WorkflowAgentExecutor, AnAgentMissingFromTheMapIsNotFound) {
  WorkflowAgentExecutor executor({{"ghost", {"x"}}}, {});
  Result<core::TaskRunOutput> run = executor.execute(by_capabilities({"x"}), kRequest, "/f", "go");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Workflow target agent 'ghost' not found.");
}

}  // namespace
}  // namespace tovi::bindings
