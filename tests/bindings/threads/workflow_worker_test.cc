// The workflow worker end to end on its own thread: set-up from agents and JSON texts (and every
// set-up failure), the six requests and their replies, task nodes run on (fake) agent workers,
// registrations copied once, agents held until the worker ends, and the method bodies' answers
// when the worker cannot be reached. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/buffer.h"
#include "bindings/fake_agent_worker.h"
#include "bindings/frame_exports.h"
#include "bindings/tovi_workflow_runtime.h"
#include "bindings/tovi_workflow_runtime_exports.h"
#include "bindings/workflow_worker.h"
#include "core/workflow/workflow_request.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/folder_snapshot.h"
#include "test_support/temp_dir.h"

namespace tovi::bindings {
namespace {

// Task "draft" runs on the agent with id "writer", and its prompt takes input.topic, so an input
// topic of "owls" becomes the user message "Write about owls".
const char* const kWriterTask =
    R"({"id":"draft","target":{"type":"agent_id","value":"writer"},"prompt":"Write about {{ input.topic }}"})";
// Workflow "w" has a single task node "d" running task "draft" and no edges, so one start runs the
// node once and can finish in the same reply.
const char* const kOneTaskWorkflow =
    R"({"id":"w","name":"One task","nodes":[{"id":"d","kind":"task","task_id":"draft"}],"edges":[]})";
// Node "ask" is a human gate and node "d" follows it only through the "ask.approved" condition, so
// a start pauses before the writer is ever called.
const char* const kGateWorkflow = R"({"id":"gated","name":"Gated","nodes":[
    {"id":"ask","kind":"human_gate","prompt":"Go on?"},{"id":"d","kind":"task","task_id":"draft"}],
    "edges":[{"from":"ask","to":"d","transition":{"type":"condition","value":"ask.approved"}}]})";

// A parse failure is recorded as a non-fatal failure that shows the text, and a default value is
// returned so the calling test keeps going and reports its own mismatches.
json::Value parsed(const std::string& text) {
  Result<json::Value> value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// A missing key gives "<absent>" and a string member is returned without quotes. Any other value
// comes back as compact JSON, which is why a JSON null compares equal to "null".
std::string member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  if (found == nullptr) return "<absent>";
  return found->is_string() ? found->as_string() : json::write_compact(*found);
}

// Wraps one reference to a spawned runtime so that a test can send the worker's request types and
// read their text replies.
struct Runtime {
  ObjectRef<ToviWorkflowRuntime> object;

  // Sends one request and returns its reply slot.
  template <typename Request, typename... Texts>
  OneShotReceiver<std::string> send(Texts... texts) {
    // Each request gets its own one-shot pair, and its sender is moved into the request after the
    // text arguments, so the worker answers through it.
    auto [sender, receiver] = make_one_shot<std::string>();
    // Sent only means the request reached the queue, not that it was answered.
    EXPECT_EQ(object->send(WorkflowWorkerRequest(Request{std::move(texts)..., std::move(sender)})),
              SendOutcome::Sent);
    return std::move(receiver);
  }

  // Sends one request and waits for its reply.
  template <typename Request, typename... Texts>
  std::string ask(Texts... texts) {
    // When the worker drops the reply sender without answering, the wait yields nothing and the
    // test sees "<dropped>".
    return send<Request>(std::move(texts)...).wait().value_or("<dropped>");
  }

  // A nullopt response sends an intervention answer with no text.
  std::string submit(std::string run_id, std::string intervention_id, std::optional<std::string> response) {
    return ask<SubmitInterventionRequest>(std::move(run_id), std::move(intervention_id), std::move(response));
  }
};

// Set-up errors do not fail the spawn. They come back inside every later reply, which is why the
// failure table still expects the spawn to succeed.
Runtime runtime_over(std::vector<ObjectRef<ToviAgent>> agents, std::vector<std::string> tasks,
                     std::vector<std::string> workflows, std::optional<std::string> home) {
  WorkflowWorkerConfig config;
  config.agents = std::move(agents);
  config.tasks_json = std::move(tasks);
  config.workflows_json = std::move(workflows);
  config.workspace_home = std::move(home);
  Result<ObjectRef<ToviWorkflowRuntime>> spawned = spawn_workflow_worker(std::move(config));
  EXPECT_TRUE(spawned);
  return Runtime{std::move(*spawned)};
}

// Each fake hands out one more reference to its agent, so listing a fake twice gives two entries
// for the same agent.
std::vector<ObjectRef<ToviAgent>> refs(std::initializer_list<const FakeAgentWorker*> fakes) {
  std::vector<ObjectRef<ToviAgent>> agents;
  for (const FakeAgentWorker* fake : fakes) agents.push_back(fake->agent());
  return agents;
}

// Waits until only the given number of references to the agent remain.
void wait_for_references(const ToviAgent& agent, int64_t count) {
  while (agent.reference_count() != count) std::this_thread::yield();
}

// With no agents, tasks or workflows, set-up still succeeds and both listings are empty JSON
// arrays.
TEST(WorkflowWorker, AnEmptyRuntimeSetsUpAndListsNothing) {
  TempDir home;
  Runtime runtime = runtime_over({}, {}, {}, home.path().string());
  EXPECT_EQ(runtime.ask<ListWorkflowsRequest>(), "[]");
  EXPECT_EQ(runtime.ask<ListRunsRequest>(), "[]");
  // Set-up creates the runs folder under the workspace home even before any run exists.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".kelvorinth" / "workflows" / "runs"));
}

// Each bad configuration is checked against three different requests to show that the set-up error
// replaces every answer.
TEST(WorkflowWorker, ASetUpFailureAnswersEveryRequest) {
  TempDir home;
  FakeAgentWorker a("a", {}, FakeAgentWorker::reply(""));
  FakeAgentWorker a_again("a", {}, FakeAgentWorker::reply(""));
  // The id "a " differs from "a" only by its trailing space. The end of the test uses it to show
  // that it is not a duplicate.
  FakeAgentWorker a_spaced("a ", {}, FakeAgentWorker::reply(""));
  // An id made only of whitespace, including a no-break space, counts as empty.
  FakeAgentWorker blank(" \t\u00a0", {}, FakeAgentWorker::reply(""));
  FakeAgentWorker empty("", {}, FakeAgentWorker::reply(""));
  struct Case {
    std::vector<const FakeAgentWorker*> agents;
    std::vector<std::string> tasks;
    std::vector<std::string> workflows;
    std::string error;  // the whole text, or its beginning when it ends in "..."
  } cases[] = {
      {{&empty}, {}, {}, "Initialization error: workflow agent_id cannot be empty."},
      {{&a, &blank}, {}, {}, "Initialization error: workflow agent_id cannot be empty."},
      {{&a, &a_again}, {}, {}, "Initialization error: duplicate workflow agent_id 'a'."},
      {{&a, &a}, {}, {}, "Initialization error: duplicate workflow agent_id 'a'."},
      {{&a, &a_again, &empty}, {}, {}, "Initialization error: duplicate workflow agent_id 'a'."},
      {{}, {R"({"id":"t","prompt":"p"})"}, {},
       "Initialization error: Invalid workflow task JSON: missing field `target` at line 1 column 23"},
      {{}, {""}, {}, "Initialization error: Invalid workflow task JSON: EOF while parsing a value at line 1 column 0"},
      {{}, {kWriterTask, R"({"id":"t","prompt":"p","prompt":"q"})"}, {},
       "Initialization error: Invalid workflow task JSON: duplicate field `prompt`..."},
      {{}, {}, {"{"}, "Initialization error: Invalid workflow definition JSON: EOF while parsing an object..."},
      {{}, {}, {kOneTaskWorkflow}, "Initialization error: Workflow 'w' references unknown task 'draft'."},
  };
  // A fresh runtime is built for each case. The worker keeps its own agent references, so the
  // vector is rebuilt every time.
  for (const Case& c : cases) {
    std::vector<ObjectRef<ToviAgent>> agents;
    for (const FakeAgentWorker* fake : c.agents) agents.push_back(fake->agent());
    Runtime runtime = runtime_over(std::move(agents), c.tasks, c.workflows, home.path().string());
    // The list, inspect and start requests all need set-up, so each one must carry the same error.
    for (const std::string& reply : {runtime.ask<ListWorkflowsRequest>(), runtime.ask<InspectRequest>("x"),
                                     runtime.ask<StartRequest>(R"({"workflow_id":"w"})")}) {
      std::string error = member(parsed(reply), "error");
      // For a case ending in "...", only the beginning is compared, because the parser's position
      // text that follows is not pinned down.
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      // The reply must be exactly the error object, with no other members beside "error".
      EXPECT_EQ(reply, core::error_json(error));
    }
  }
  // Ids that differ by a space are different ids.
  Runtime fine = runtime_over(refs({&a, &a_spaced}), {}, {}, home.path().string());
  // "a" and "a " are accepted together, so set-up succeeds and lists nothing.
  EXPECT_EQ(fine.ask<ListWorkflowsRequest>(), "[]");
}

TEST(WorkflowWorker, RunsTaskNodesOnTheirAgents) {
  TempDir home;
  FakeAgentWorker writer("writer", {}, FakeAgentWorker::reply("An owl essay."));
  Runtime runtime = runtime_over(refs({&writer}), {kWriterTask}, {kOneTaskWorkflow}, home.path().string());

  // The list reply is an array of strings, and each string is itself a workflow definition's JSON
  // text, so it is parsed a second time.
  json::Value workflows = parsed(runtime.ask<ListWorkflowsRequest>());
  ASSERT_EQ(workflows.size(), 1u);
  EXPECT_EQ(member(parsed(workflows.as_array()[0].as_string()), "id"), "w");

  // The start request runs the workflow to its end before replying, so the run is already
  // completed in this reply.
  json::Value started = parsed(runtime.ask<StartRequest>(R"({"workflow_id":"w","input":{"topic":"owls"}})"));
  const std::string run_id = member(started, "run_id");
  EXPECT_EQ(member(started, "workflow_id"), "w");
  EXPECT_EQ(member(started, "status"), "completed");
  // The node's output records the agent, the attempt number, the content and a session id built as
  // "wf-" + run id + "-" + node id + "-attempt-" + attempt, for example "wf-<run>-d-attempt-1".
  EXPECT_EQ(member(*started.find("context")->find("values"), "d"),
            R"({"agent_id":"writer","attempt":1,"content":"An owl essay.","session_id":"wf-)" + run_id +
                R"(-d-attempt-1"})");

  std::vector<RecordedRun> runs = writer.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].session_id, "wf-" + run_id + "-d-attempt-1");
  EXPECT_EQ(runs[0].user_message, "Write about owls");
  // Each run gets a folder named by its run id under the runs folder. Each task node then gets a
  // workspace at tasks/<node id> inside it.
  std::filesystem::path run_folder = home.path() / ".kelvorinth" / "workflows" / "runs" / run_id;
  EXPECT_EQ(runs[0].options.workspace_dir, run_folder / "tasks" / "d");
  EXPECT_TRUE(std::filesystem::is_directory(run_folder / "tasks" / "d"));
  // The run folder holds the workflow, the state, the interventions and an append-only event log.
  for (const char* file : {"workflow.json", "state.json", "interventions.json", "events.jsonl"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(run_folder / file)) << file;
  }

  std::string inspected = runtime.ask<InspectRequest>(run_id);
  EXPECT_EQ(member(parsed(inspected), "status"), "completed");
  // Listing runs gives an array of the same texts that inspect returns, so with one run it is that
  // inspect reply in brackets.
  EXPECT_EQ(runtime.ask<ListRunsRequest>(), "[" + inspected + "]");
  // A run id that could leave the runs folder is refused by name before any file is read.
  EXPECT_EQ(member(parsed(runtime.ask<InspectRequest>("../x")), "error"),
            "Workflow run id '../x' is not a valid run folder name.");
  // A well-formed but unknown run id reaches the file read, which then fails.
  EXPECT_TRUE(member(parsed(runtime.ask<InspectRequest>("nope")), "error").starts_with("Failed to read workflow file: "));
  EXPECT_TRUE(member(parsed(runtime.ask<StartRequest>("{}")), "error")
                  .starts_with("Invalid workflow request JSON: missing field `workflow_id`"));
  EXPECT_EQ(member(parsed(runtime.ask<StartRequest>(R"({"workflow_id":"other"})")), "error"),
            "Workflow 'other' not found.");
  // The failed starts above created no run folder, so only the first run is listed.
  EXPECT_EQ(parsed(runtime.ask<ListRunsRequest>()).size(), 1u);
}

TEST(WorkflowWorker, AHumanGateIsAnsweredAndTheRunResumed) {
  TempDir home;
  FakeAgentWorker writer("writer", {}, FakeAgentWorker::reply("done"));
  Runtime runtime = runtime_over(refs({&writer}), {kWriterTask}, {kGateWorkflow}, home.path().string());

  // The start request may also be a JSON array holding the workflow id, as this run shows.
  json::Value paused = parsed(runtime.ask<StartRequest>(R"(["gated"])"));
  ASSERT_EQ(member(paused, "status"), "paused");
  const std::string run_id = member(paused, "run_id");
  json::Value state = parsed(runtime.ask<InspectRequest>(run_id));
  const json::Value& pending = *state.find("pending_interventions");
  ASSERT_EQ(pending.size(), 1u);
  // The intervention id comes from the run state, because the start reply alone is not used to
  // find it.
  const std::string intervention_id = member(pending.as_array()[0], "id");
  // While the gate waits, the task node behind it has not run.
  EXPECT_TRUE(writer.runs().empty());

  // An unknown intervention id is refused with an error that names both ids, and the run stays as
  // it was.
  EXPECT_EQ(member(parsed(runtime.submit(run_id, "nope", "yes")), "error"),
            "Intervention 'nope' not found for run '" + run_id + "'.");
  // Answering records the response but does not run anything. The run stays paused, and the entry
  // stays listed with status "resolved".
  json::Value answered = parsed(runtime.submit(run_id, intervention_id, "yes"));
  EXPECT_EQ(member(answered, "status"), "paused");
  const json::Value& entry = answered.find("pending_interventions")->as_array()[0];
  EXPECT_EQ(member(entry, "status"), "resolved");
  EXPECT_EQ(member(entry, "response"), "yes");
  // Inspecting afterwards gives the same state as the submit reply, so the answer was stored and
  // not only echoed.
  EXPECT_EQ(parsed(runtime.ask<InspectRequest>(run_id)), answered);

  // Resume continues past the approved gate and runs "d". Its reply's events begin with the
  // resolution of the intervention.
  json::Value resumed = parsed(runtime.ask<ResumeRequest>(run_id));
  EXPECT_EQ(member(resumed, "status"), "completed");
  EXPECT_EQ(member(resumed.find("events")->as_array()[0], "type"), "intervention_resolved");
  ASSERT_EQ(writer.runs().size(), 1u);
  EXPECT_EQ(writer.runs()[0].session_id, "wf-" + run_id + "-d-attempt-1");
  // After the resume, the same intervention can no longer be answered.
  EXPECT_EQ(member(parsed(runtime.submit(run_id, intervention_id, std::nullopt)), "error"),
            "Intervention '" + intervention_id + "' not found for run '" + run_id + "'.");
}

TEST(WorkflowWorker, ARegistrationIsCopiedOnceAtSetUp) {
  TempDir home;
  // This task targets an agent id "b" that no agent has when the first runtime is built.
  const std::string by_b = R"({"id":"draft","target":{"type":"agent_id","value":"b"},"prompt":"go"})";
  FakeAgentWorker agent("a", {}, FakeAgentWorker::reply("ok"));
  Runtime early = runtime_over(refs({&agent}), {by_b}, {kOneTaskWorkflow}, home.path().string());
  // Waiting on a reply makes sure the worker has finished set-up, and so has read the agent's
  // registration, before it is changed below.
  ASSERT_EQ(parsed(early.ask<ListWorkflowsRequest>()).size(), 1u);  // set-up has read the registration
  // The agent is now also registered under workflow id "b". Only runtimes built after this point
  // see that registration.
  agent.object().configure_workflow({"b", {"review"}});
  Runtime later = runtime_over(refs({&agent}), {by_b}, {kOneTaskWorkflow}, home.path().string());

  // The later runtime was built after the change, so it finds "b" and calls the agent once.
  json::Value ran = parsed(later.ask<StartRequest>(R"({"workflow_id":"w"})"));
  EXPECT_EQ(member(ran, "status"), "completed");
  EXPECT_EQ(agent.runs().size(), 1u);

  // The earlier runtime still knows the agent as "a" only.
  json::Value missed = parsed(early.ask<StartRequest>(R"({"workflow_id":"w"})"));
  // The earlier runtime still starts a run, but the node fails inside it. The run state records
  // the lookup error, and the agent is not called again.
  json::Value state = parsed(early.ask<InspectRequest>(member(missed, "run_id")));
  EXPECT_EQ(member(*state.find("node_states")->find("d"), "last_error"), "Workflow target agent 'b' not found.");
  EXPECT_EQ(agent.runs().size(), 1u);
}

TEST(WorkflowWorker, AnAgentOutOfIterationsFailsTheAttempt) {
  // Holds an agent result whose content is the iteration-limit text and whose last step is a
  // "stop", the shape that fails an attempt.
  const core::AgentRunResult out_of_iterations{
      "Max iterations reached.",
      {{1, "Understand", "start", "Starting run"}, {2, "Understand", "iteration", "Iteration 1 entered Understand"},
       {3, "Understand", "stop", "Max iterations reached."}}};
  struct Case {
    std::string name;
    std::string policies;     // members added to the task node
    uint64_t used_up;         // attempts that end on the iteration limit before the agent answers
    std::string status;
    std::vector<std::string> events;
  } cases[] = {
      {"retried, then answered", R"(,"retry_policy":{"max_attempts":2})", 1, "completed",
       {"workflow_started", "node_ready", "node_started", "node_retry_scheduled", "node_ready", "node_started",
        "node_completed", "workflow_completed"}},
      {"every attempt used up", "", 5, "completed_with_failures",
       {"workflow_started", "node_ready", "node_started", "node_failed", "workflow_completed"}},
      {"a person is asked", R"(,"failure_policy":"pause_for_intervention")", 5, "paused",
       {"workflow_started", "node_ready", "node_started", "intervention_requested"}},
  };
  // Each case uses its own home and runtime, so runs and agent calls from earlier cases cannot
  // leak into it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // The topic "other" is always answered. For any other topic, attempts numbered up to used_up
    // hit the limit. With used_up 1 and two attempts allowed, attempt 1 fails and attempt 2
    // answers.
    FakeAgentWorker writer("writer", {}, [&](const RecordedRun& run) {
      bool used_up = run.user_message != "Write about other" && run.options.workflow_task->attempt <= c.used_up;
      return std::optional<core::AgentRunResult>(
          used_up ? out_of_iterations : core::AgentRunResult{"An owl essay.", {{1, "Finalize", "final", "done"}}});
    });
    // The policy members are spliced into the node object. With no retry policy, a single attempt
    // is made, as the event lists show.
    const std::string workflow =
        R"({"id":"w","name":"W","nodes":[{"id":"d","kind":"task","task_id":"draft")" + c.policies + "}]}";
    Runtime runtime = runtime_over(refs({&writer}), {kWriterTask}, {workflow}, home.path().string());
    const std::filesystem::path runs = home.path() / ".kelvorinth" / "workflows" / "runs";
    // A first run that completes leaves a run folder behind, so the snapshot can check that the
    // next run leaves it alone.
    ASSERT_EQ(member(parsed(runtime.ask<StartRequest>(R"({"workflow_id":"w","input":{"topic":"other"}})")), "status"),
              "completed");
    const FolderSnapshot before = snapshot(runs);

    json::Value response = parsed(runtime.ask<StartRequest>(R"({"workflow_id":"w","input":{"topic":"owls"}})"));
    EXPECT_EQ(member(response, "status"), c.status);
    std::vector<std::string> types;
    for (const json::Value& event : response.find("events")->as_array()) types.push_back(member(event, "type"));
    EXPECT_EQ(types, c.events);
    json::Value state = parsed(runtime.ask<InspectRequest>(member(response, "run_id")));
    const json::Value& node = *state.find("node_states")->find("d");
    // On success the node has no last error and its output holds the content. On failure the node
    // holds the limit text, its output is null and no context value is stored for "d".
    if (c.status == "completed") {
      EXPECT_EQ(member(node, "last_error"), "null");
      EXPECT_EQ(member(*node.find("output"), "content"), "An owl essay.");
    } else {
      EXPECT_EQ(member(node, "last_error"), "Max iterations reached.");
      EXPECT_EQ(member(node, "output"), "null");
      EXPECT_EQ(state.find("context")->find("values")->find("d"), nullptr);
    }
    // Apart from the new run's own folder, the runs folder is unchanged, so the failing run wrote
    // nothing into the earlier one.
    EXPECT_EQ(without_entry(snapshot(runs), member(response, "run_id")), before);
  }
}

TEST(WorkflowWorker, RequestsAreServedInTheOrderSent) {
  TempDir home;
  FakeAgentWorker writer("writer", {}, FakeAgentWorker::reply("ok"));
  Runtime runtime = runtime_over(refs({&writer}), {kWriterTask}, {kOneTaskWorkflow}, home.path().string());
  // Sent at once, before set-up is likely over; the first start's pending call is gone before its
  // reply, which the worker drops.
  { auto dropped = runtime.send<StartRequest>(R"({"workflow_id":"w","input":{"topic":"one"}})"); }
  // A reply receiver is kept here, so this start's completed reply can be read.
  OneShotReceiver<std::string> second = runtime.send<StartRequest>(R"({"workflow_id":"w","input":{"topic":"two"}})");
  // Sent after both starts, the list request is served only after they finish. It therefore sees
  // two runs, including the one whose reply nobody waited for.
  OneShotReceiver<std::string> listed = runtime.send<ListRunsRequest>();
  EXPECT_EQ(parsed(listed.wait().value()).size(), 2u);
  EXPECT_EQ(member(parsed(second.wait().value()), "status"), "completed");
  std::vector<RecordedRun> runs = writer.runs();
  // The agent calls come in the order the starts were sent.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].user_message, "Write about one");
  EXPECT_EQ(runs[1].user_message, "Write about two");
}

TEST(WorkflowWorker, HoldsItsAgentsUntilItEnds) {
  TempDir home;
  FakeAgentWorker agent("a", {}, FakeAgentWorker::reply(""));
  // This runs once with a good set-up and once with a duplicate-id set-up failure.
  for (bool failing : {false, true}) {
    std::vector<ObjectRef<ToviAgent>> agents = refs({&agent});
    if (failing) agents.push_back(agent.agent());  // the same agent twice: a duplicate id
    Runtime runtime = runtime_over(std::move(agents), {}, {}, home.path().string());
    std::string reply = runtime.ask<ListRunsRequest>();
    EXPECT_EQ(reply.starts_with("{\"error\""), failing) << reply;
    // The fake keeps one reference of its own, and the worker keeps one for each entry it was
    // given: one in the good case and two in the duplicate case, even though set-up failed.
    EXPECT_EQ(agent.object().reference_count(), failing ? 3 : 2);
    runtime.object.reset();  // the queue closes; the worker ends and lets the agent go
    // The worker thread ends on its own schedule, so the count is polled until only the fake's own
    // reference is left.
    wait_for_references(agent.object(), 1);
  }
}

// Unlike the duplicate-id failure, a workflow that names an unknown task fails the build. The
// agents are then let go by the time the first reply arrives.
TEST(WorkflowWorker, AFailedBuildReleasesTheAgentsAtOnce) {
  TempDir home;
  FakeAgentWorker agent("writer", {}, FakeAgentWorker::reply(""));
  Runtime runtime = runtime_over(refs({&agent}), {}, {kOneTaskWorkflow}, home.path().string());
  EXPECT_EQ(member(parsed(runtime.ask<ListRunsRequest>()), "error"),
            "Initialization error: Workflow 'w' references unknown task 'draft'.");
  // Only the fake's own reference remains.
  EXPECT_EQ(agent.object().reference_count(), 1);
}

// Drives an exported method's pending call to its end from this thread.
struct Completion {
  // Guards the code, which the poll callback sets from whichever thread runs it.
  std::mutex mutex;
  std::condition_variable changed;
  // Stays empty until the callback has run once for this poll.
  std::optional<int8_t> code;

  // The data value carries the address of the waiting Completion, which must stay alive until the
  // callback has set the code.
  static void on_poll(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<Completion*>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->code = code;
    self->changed.notify_all();
  }
};

std::string complete_call(uint64_t future) {
  for (;;) {
    // Each poll gets a fresh Completion, which lives until its callback has run because of the
    // wait below.
    Completion completion;
    ffi_tovi_py_future_poll_buffer(future, &Completion::on_poll, reinterpret_cast<uint64_t>(&completion));
    std::unique_lock<std::mutex> lock(completion.mutex);
    completion.changed.wait(lock, [&] { return completion.code.has_value(); });
    // Any code other than ready means the call is still pending, so the future is polled again.
    if (*completion.code == kFutureReady) break;
  }
  // The status is filled in by the complete call and checked just after.
  FfiCallStatus status{0, kEmptyFfiBuffer};
  FfiBuffer result = ffi_tovi_py_future_complete_buffer(future, &status);
  // The future is freed only after its result has been taken, and it is not used again.
  ffi_tovi_py_future_free_buffer(future);
  EXPECT_EQ(status.code, kCallSuccess);
  // Taking the buffer makes this side own the reply bytes.
  Result<OwnedBuffer> owned = OwnedBuffer::take(result);
  return std::string(owned->bytes());
}

TEST(WorkflowRuntimeMethods, AnswerAnErrorObjectWhenTheWorkerCannotBeReached) {
  // A worker that has ended: its receiving end is gone.
  auto [stopped_sender, stopped_receiver] = make_request_queue<WorkflowWorkerRequest>();
  // Replacing the receiver with an empty one drops the only receiving end, so every send on this
  // queue finds no worker.
  stopped_receiver = RequestReceiver<WorkflowWorkerRequest>();
  auto stopped = ObjectRef<ToviWorkflowRuntime>::create(std::move(stopped_sender));
  // A worker that drops every request unanswered.
  auto [dropping_sender, dropping_receiver] = make_request_queue<WorkflowWorkerRequest>();
  // This worker takes each request and lets it go unanswered, dropping its reply sender. The loop
  // ends once no sender is left.
  std::thread dropping_worker([receiver = std::move(dropping_receiver)]() mutable {
    while (receiver.receive()) {
    }
  });
  auto dropping = ObjectRef<ToviWorkflowRuntime>::create(std::move(dropping_sender));
  auto [poisoned_sender, poisoned_receiver] = make_request_queue<WorkflowWorkerRequest>();
  auto poisoned = ObjectRef<ToviWorkflowRuntime>::create(std::move(poisoned_sender));
  // After this, sending through this runtime fails before anything is queued.
  poisoned->poison_request_sender();

  // Each call gets a new reference through the handle, and that reference is given back when the
  // call ends.
  EXPECT_EQ(complete_call(tovi_py_fn_method_toviworkflowruntime_list_runs_json(stopped.clone().into_handle())),
            R"({"error":"Worker error: workflow worker has stopped"})");
  EXPECT_EQ(complete_call(tovi_py_fn_method_toviworkflowruntime_list_workflows_json(dropping.clone().into_handle())),
            R"({"error":"Worker error: workflow worker dropped reply channel"})");
  EXPECT_EQ(complete_call(tovi_py_fn_method_toviworkflowruntime_list_workflows_json(poisoned.clone().into_handle())),
            R"({"error":"Worker error: request mutex poisoned"})");
  // The methods gave back their cloned references, so only the test's own reference remains.
  EXPECT_EQ(stopped->reference_count(), 1);
  // Dropping the last sender ends the dropping worker's loop, so the join below can return.
  dropping.reset();
  dropping_worker.join();
}

TEST(WorkflowRuntimeMethods, ACallFreedBeforeItsFirstPollSendsNothing) {
  TempDir home;
  FakeAgentWorker writer("writer", {}, FakeAgentWorker::reply("ok"));
  Runtime runtime = runtime_over(refs({&writer}), {kWriterTask}, {kOneTaskWorkflow}, home.path().string());
  // The request buffer is handed to the method, which owns it from here on.
  FfiBuffer request = OwnedBuffer::copy_of(R"({"workflow_id":"w"})")->release();
  uint64_t never_polled = tovi_py_fn_method_toviworkflowruntime_start_json(runtime.object.clone().into_handle(), request);
  // The call is freed before any poll, so it never sends its start request.
  ffi_tovi_py_future_free_buffer(never_polled);
  // Freeing the unpolled call gave back the runtime reference it held.
  EXPECT_EQ(runtime.object->reference_count(), 1);
  uint64_t listed = tovi_py_fn_method_toviworkflowruntime_list_runs_json(runtime.object.clone().into_handle());
  // No run was made and the writer was never called, which shows the start request never reached
  // the worker.
  EXPECT_EQ(complete_call(listed), "[]");
  EXPECT_TRUE(writer.runs().empty());
}

}  // namespace
}  // namespace tovi::bindings
