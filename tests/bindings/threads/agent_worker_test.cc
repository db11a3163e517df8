// ToviAgent through its exports with a fake C host: the constructors and their argument lifting,
// the worker's set-up and its failure, runs (with steps, tools, memory), loop-handler changes,
// worker errors, lifetimes across threads and many concurrent runs. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bindings/agent_worker.h"
#include "bindings/fake_host.h"
#include "bindings/records.h"
#include "bindings/send_agent_request.h"
#include "bindings/tovi_agent.h"
#include "bindings/tovi_agent_exports.h"
#include "bindings/value_writer.h"
#include "core/agent/run_outcome.h"
#include "test_support/temp_dir.h"

namespace tovi::bindings {
namespace {

using testing::FakeHost;
using testing::HostObject;
using testing::PendingDriver;

// Copies the bytes into a library-owned buffer; release() drops the wrapper's ownership, so the
// raw buffer passes to the export call it is given to and this code never frees it.
FfiBuffer text(std::string_view bytes) { return OwnedBuffer::copy_of(bytes)->release(); }

template <typename T, typename Write>
FfiBuffer encoded(const T& value, Write write) {
  // Lowers the value with the given writer and releases the result as a raw argument; the
  // dereference assumes that lowering succeeded.
  return lower(value, write)->release();
}

FfiBuffer optional_text(std::optional<std::string> value) {
  // Written through ValueWriter::optional, the encoding the constructors read for their
  // workspace_home argument.
  return encoded(value, [](ValueWriter& w, const std::optional<std::string>& v) { w.optional(v, write_string); });
}
FfiBuffer strings(std::vector<std::string> values) {
  // Written as a sequence of strings, the form the memories and capabilities arguments are read
  // in.
  return encoded(values, [](ValueWriter& w, const std::vector<std::string>& v) { w.sequence(v, write_string); });
}
FfiBuffer specs(std::vector<ToviToolSpec> values) {
  return encoded(values, [](ValueWriter& w, const std::vector<ToviToolSpec>& v) { w.sequence(v, write_tool_spec); });
}

// Raw bytes that are not lowered, so a test can pass a buffer that a reader rejects; each such
// test checks the reader's error text rather than what the bytes mean.
FfiBuffer bytes(std::initializer_list<uint8_t> values) {
  std::string raw(values.begin(), values.end());
  return OwnedBuffer::copy_of(raw)->release();
}

// The text of a failed call's status (which it takes over).
std::string error_text(FfiCallStatus& status) {
  // Swapping kEmptyFfiBuffer into the status leaves `owned` as the only owner of the error buffer,
  // which it frees when it goes out of scope.
  Result<OwnedBuffer> owned = OwnedBuffer::take(std::exchange(status.error_buf, kEmptyFfiBuffer));
  return std::string(owned->bytes());
}

// Reaches the C++ object behind a handle without taking a reference of its own, so the reference
// is usable only while the test still holds that handle, that is, before free_agent.
ToviAgent& object_of(uint64_t handle) { return *static_cast<ToviAgent*>(ExportedObject::from_handle(handle)); }

// Each test gets its own temporary workspace home, and these helpers hide the status structs the
// exports need.
class AgentWorker : public ::testing::Test {
 protected:
  // Registers a new fake host object and returns its handle, which is passed to a constructor,
  // with the object the test uses to script replies and count frees.
  std::pair<uint64_t, std::shared_ptr<HostObject>> host() { return FakeHost::instance().add(); }
  std::string home() const { return dir.path().string(); }

  // Builds an agent on a host model with model name "m" in this test's workspace; for the default
  // "Bot", the checks below expect its files under agents/bot.
  uint64_t with_llm(uint64_t llm, std::string name = "Bot") {
    FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
    uint64_t agent = tovi_py_fn_constructor_toviagent_with_llm(text(name), text("You help."), text("m"), 5,
                                                               optional_text(home()), llm, &status);
    EXPECT_EQ(status.code, kCallSuccess);
    return agent;
  }

  // Method exports are each given a fresh clone, so every call spends a handle of its own and the
  // test's handle stays live until free_agent.
  static uint64_t clone(uint64_t agent) {
    FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
    return tovi_py_fn_clone_toviagent(agent, &status);
  }
  static void free_agent(uint64_t agent) {
    FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
    tovi_py_fn_free_toviagent(agent, &status);
    EXPECT_EQ(status.code, kCallSuccess);
  }
  // Drives the future to completion on this thread and returns its reply bytes, which are the
  // answer text even when the run failed (see kNoProvider).
  static std::string run(uint64_t agent, std::string_view session, std::string_view message) {
    return PendingDriver::finish(tovi_py_fn_method_toviagent_run(clone(agent), text(session), text(message))).bytes;
  }
  // run_with_trace and run_with_events reply with an encoded run result; this expects the call to
  // succeed and decodes the result.
  static ToviRunResult trace(uint64_t future) {
    testing::PendingOutcome outcome = PendingDriver::finish(future);
    EXPECT_EQ(outcome.code, kCallSuccess);
    return *read_top_level(outcome.bytes, read_run_result);
  }
  // Hands the handler handle to the agent; the tests then read the host object's free count to see
  // when the worker gave it back.
  static void set_loop(uint64_t agent, uint64_t handler) {
    FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
    tovi_py_fn_method_toviagent_set_agent_loop_handler(clone(agent), handler, &status);
    EXPECT_EQ(status.code, kCallSuccess);
  }
  static void clear_loop(uint64_t agent) {
    FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
    tovi_py_fn_method_toviagent_clear_agent_loop_handler(clone(agent), &status);
    EXPECT_EQ(status.code, kCallSuccess);
  }
  // A wake callback that does nothing, for futures that are polled only once, just to send their
  // request.
  static void ignore_continuation(uint64_t, int8_t) {}

  // Its path is the workspace home of every agent a test makes.
  TempDir dir;
};

// What every run answers on an agent built without an llm handle: set-up finds no provider for
// model "m" and the worker replies with this text.
constexpr std::string_view kNoProvider =
    "Initialization error: No built-in LLM provider is available for model `m`. Supply a custom LlmProvider or "
    "enable the `universal-llm-provider` feature.";

// The eight constructors are called in order, so the first four have no llm handle and must answer
// with kNoProvider, while the last four answer with the model's reply.
TEST_F(AgentWorker, EveryConstructorGivesALiveAgentAndOnlyThoseWithAModelCanRun) {
  auto [llm, model] = host();
  model->default_reply = "Hello!";
  auto [tools_handler, tools_host] = host();
  auto [memory_handler, memory_host] = host();
  std::vector<uint64_t> agents;
  // Passes the shared leading arguments, then the handler arguments in `own`, then the status; one
  // status serves every call because each one is expected to succeed.
  auto lead = [&](FfiCallStatus* status, auto constructor, auto... own) {
    agents.push_back(constructor(text("Bot"), text("You help."), text("m"), 5, optional_text(home()), own..., status));
    EXPECT_EQ(status->code, kCallSuccess);
  };
  FfiCallStatus s{kCallSuccess, kEmptyFfiBuffer};
  lead(&s, tovi_py_fn_constructor_toviagent_new);
  lead(&s, tovi_py_fn_constructor_toviagent_with_memory, strings({"notes"}), memory_handler);
  lead(&s, tovi_py_fn_constructor_toviagent_with_tools, specs({}), tools_handler);
  lead(&s, tovi_py_fn_constructor_toviagent_with_tools_and_memory, specs({}), tools_handler, strings({}),
       memory_handler);
  lead(&s, tovi_py_fn_constructor_toviagent_with_llm, llm);
  lead(&s, tovi_py_fn_constructor_toviagent_with_memory_and_llm, strings({"notes"}), memory_handler, llm);
  lead(&s, tovi_py_fn_constructor_toviagent_with_tools_and_llm, specs({}), tools_handler, llm);
  lead(&s, tovi_py_fn_constructor_toviagent_with_tools_memory_and_llm, specs({}), tools_handler, strings({"notes"}),
       memory_handler, llm);
  for (size_t i = 0; i < agents.size(); ++i) {
    ASSERT_NE(agents[i], 0u);
    // Agent i runs on session "s" + i, for example "s3" for the fourth agent.
    EXPECT_EQ(run(agents[i], "s" + std::to_string(i), "hi"), i < 4 ? std::string(kNoProvider) : "Hello!") << i;
    // Only the failing agents' trace results are compared in full, because only they are certain
    // to end with no steps.
    ToviRunResult traced = trace(tovi_py_fn_method_toviagent_run_with_trace(clone(agents[i]), text("t"), text("hi")));
    if (i < 4) {
      EXPECT_EQ(traced, (ToviRunResult{std::string(kNoProvider), {}}));
    }
  }
  for (uint64_t agent : agents) free_agent(agent);
  // Each constructor took one handle of each handler it names; every one is given back once.
  model->wait_for_frees(4);
  tools_host->wait_for_frees(4);
  memory_host->wait_for_frees(4);
  // The agents all share the name "Bot", so their sessions directory is the same
  // agents/bot/sessions.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".kelvorinth" / "agents" / "bot" / "sessions"));
}

TEST_F(AgentWorker, ArgumentsThatCannotBeLiftedFailTheConstructorAndReleaseWhatWasTaken) {
  auto [tools_handler, tools_host] = host();
  auto [memory_handler, memory_host] = host();
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  // workspace_home cannot be read, and the tools handler comes later in the argument list, so it
  // is never taken over.
  uint64_t agent = tovi_py_fn_constructor_toviagent_with_tools(text("Bot"), text("p"), text("m"), 5, bytes({2}),
                                                               specs({}), tools_handler, &status);
  EXPECT_EQ(agent, 0u);
  EXPECT_EQ(status.code, kCallUnexpectedError);
  EXPECT_EQ(error_text(status), "Failed to convert arg 'workspace_home':\nunexpected tag byte for Option");

  FfiCallStatus bad_tools{kCallSuccess, kEmptyFfiBuffer};
  // The tools argument fails this time; tools_handler comes after it, so its free count still
  // stays 0.
  agent = tovi_py_fn_constructor_toviagent_with_tools(text("Bot"), text("p"), text("m"), 5, optional_text(home()),
                                                      bytes({0, 0, 0, 1}), tools_handler, &bad_tools);
  EXPECT_EQ(agent, 0u);
  EXPECT_EQ(error_text(bad_tools), "Failed to convert arg 'tools':\nnot enough bytes remaining in buffer (0 < 4)");
  EXPECT_EQ(tools_host->free_count(), 0);  // never taken over

  FfiCallStatus bad_memories{kCallSuccess, kEmptyFfiBuffer};
  // memories fails after tools_handler has been wrapped, so that handle is freed once, while
  // memory_handler, after the failing argument, is never touched.
  agent = tovi_py_fn_constructor_toviagent_with_tools_and_memory(text("Bot"), text("p"), text("m"), 5,
                                                                 optional_text(home()), specs({}), tools_handler,
                                                                 bytes({0xFF, 0xFF, 0xFF, 0xFF}), memory_handler,
                                                                 &bad_memories);
  EXPECT_EQ(agent, 0u);
  EXPECT_EQ(error_text(bad_memories),
            "Failed to convert arg 'memories':\nout of range integral type conversion attempted");
  EXPECT_EQ(tools_host->free_count(), 1);  // wrapped before the failing argument: given back
  EXPECT_EQ(memory_host->free_count(), 0);
}

TEST_F(AgentWorker, ASetUpFailureAnswersEveryRequestAndReleasesSetRequestHandlers) {
  auto [tool, tool_host] = host();
  auto [llm, model] = host();
  auto [loop, loop_host] = host();
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  // The 'broken' spec's parameters_json has text after the object, and that alone fails the
  // worker's set-up; the error names only 'broken'.
  uint64_t agent = tovi_py_fn_constructor_toviagent_with_tools_and_llm(
      text("Bot"), text("p"), text("m"), 5, optional_text(home()),
      specs({{"ok", "fine", " {} "}, {"broken", "bad", "{} x"}, {"later", "", ""}}), tool, llm, &status);
  ASSERT_NE(agent, 0u);
  std::string expected =
      "Initialization error: Invalid parameters_json for tool 'broken': trailing characters at line 1 column 4";
  EXPECT_EQ(run(agent, "s", "hi"), expected);
  set_loop(agent, loop);
  // A worker whose set-up failed still serves set_loop, and it frees the new handler before
  // replying, so the count is already 1 when set_loop returns.
  EXPECT_EQ(loop_host->free_count(), 1);  // released by the worker before it answered
  clear_loop(agent);
  EXPECT_EQ(run(agent, "s", "hi"), expected);
  EXPECT_EQ(tool_host->free_count(), 1);  // released during set-up
  EXPECT_EQ(model->free_count(), 0);      // not wrapped; kept until the worker ends
  // Set-up failed before any model call, so the host model was never asked.
  EXPECT_TRUE(model->take_calls().empty());
  free_agent(agent);
  // free_agent ends the worker, and only then is the unwrapped model handle given back.
  model->wait_for_frees(1);
}

TEST_F(AgentWorker, RunWithEventsForwardsEveryStepLiveAndReleasesTheStepHandlerBeforeAnswering) {
  auto [llm, model] = host();
  // The first reply is a response object whose tool_calls entries are JSON strings asking for the
  // built-in write_file; the second reply ends the run.
  model->replies = {R"({"content":"","tool_calls":["{\"id\":\"c1\",\"function\":{\"name\":\"write_file\",)"
                    R"(\"arguments\":{\"path\":\"a.txt\",\"content\":\"hi\"}}}"],"model":"x"})",
                    "All done."};
  auto [steps, step_host] = host();
  uint64_t agent = with_llm(llm);
  ToviRunResult result =
      trace(tovi_py_fn_method_toviagent_run_with_events(clone(agent), text("s1"), text("write it"), steps));
  EXPECT_EQ(result.content, "All done.");
  // The step handler has been freed by the time the future completes.
  EXPECT_EQ(step_host->free_count(), 1);
  std::vector<std::string> expected;
  // Every step in the result must also have reached the host, in the same order, as
  // on_step|index|phase|kind|detail.
  for (const ToviExecutionStep& step : result.steps) {
    expected.push_back("on_step|" + std::to_string(step.index) + "|" + step.phase + "|" + step.kind + "|" +
                       step.detail);
  }
  EXPECT_EQ(step_host->take_calls(), expected);
  ASSERT_GE(result.steps.size(), 4u);
  // Step indexes start at 1, not 0.
  EXPECT_EQ(result.steps[0].index, 1u);
  // write_file with a relative path writes under the session's task directory, tasks/s1 for
  // session "s1".
  std::ifstream written(dir.path() / ".kelvorinth" / "agents" / "bot" / "tasks" / "s1" / "a.txt");
  std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hi");
  free_agent(agent);
}

TEST_F(AgentWorker, HostToolsAndHostMemoriesAreCalledThroughTheirTables) {
  auto [llm, model] = host();
  // A tool call written into the answer text (a reply that is a JSON object as a whole would be read
  // as a response object instead).
  model->replies = {R"(Let me look: {"tool": "weather", "args": {"city": "Oslo"}})", "Sunny in Oslo."};
  auto [tool, tool_host] = host();
  tool_host->default_reply = "sunny";
  auto [memory, memory_host] = host();
  memory_host->recall_bytes = std::string(4, '\0');  // no entries
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  // One host tool and two host memories, "recent" and "facts", which the expected call list below
  // shows being called in that order.
  uint64_t agent = tovi_py_fn_constructor_toviagent_with_tools_memory_and_llm(
      text("Bot"), text("p"), text("m"), 5, optional_text(home()),
      specs({{"weather", "Weather by city", R"({"type":"object"})"}}), tool, strings({"recent", "facts"}), memory,
      llm, &status);
  EXPECT_EQ(run(agent, "s1", "Weather?"), "Sunny in Oslo.");
  std::filesystem::path agent_dir = dir.path() / ".kelvorinth" / "agents" / "bot";
  // The host tool gets its arguments as compact JSON, followed by the agent, task and session
  // directories.
  EXPECT_EQ(tool_host->take_calls(),
            std::vector<std::string>{R"(execute|weather|{"city":"Oslo"}|)" + agent_dir.string() + "|" +
                                     (agent_dir / "tasks" / "s1").string() + "|" + (agent_dir / "sessions").string()});
  EXPECT_EQ(memory_host->take_calls(),
            (std::vector<std::string>{"recall|recent|s1|Weather?|3", "recall|facts|s1|Weather?|3",
                                      // the session is saved (and memory flushed) after the tool batch
                                      "flush|recent|s1", "flush|facts|s1",
                                      "record|recent|s1|Weather?|Sunny in Oslo.",
                                      "record|facts|s1|Weather?|Sunny in Oslo.", "consolidate|recent|s1",
                                      "consolidate|facts|s1", "flush|recent|s1", "flush|facts|s1"}));
  // The system prompt offered the host tool beside the built-ins.
  std::vector<std::string> calls = model->take_calls();
  ASSERT_FALSE(calls.empty());
  // The call record holds the prompt as JSON text, so the quotes around the tool's name and
  // description appear escaped.
  EXPECT_NE(calls[0].find(R"(\"weather\":{\"description\":\"Weather by city\")"), std::string::npos);
  free_agent(agent);
  for (auto* object : {model.get(), tool_host.get(), memory_host.get()}) object->wait_for_frees(1);
}

TEST_F(AgentWorker, FailingHostHandlersEndNothing) {
  auto [llm, model] = host();
  // A nonzero status with a message makes the model callback fail; the failure comes back inside
  // the run's content instead of failing the call.
  model->status_code = 2;
  model->error_message = "model down";
  uint64_t agent = with_llm(llm);
  ToviRunResult result = trace(tovi_py_fn_method_toviagent_run_with_trace(clone(agent), text("s"), text("hi")));
  EXPECT_NE(result.content.find("Provider error: Callback interface failure: model down"), std::string::npos)
      << result.content;
  // The same agent serves the next run once the host answers again.
  model->status_code = 0;
  model->default_reply = "Back.";
  EXPECT_EQ(run(agent, "s", "hi again"), "Back.");
  free_agent(agent);
}

TEST_F(AgentWorker, TheLoopHandlerIsSetReplacedAndCleared) {
  auto [llm, model] = host();
  model->default_reply = "from the model";
  auto [first, first_host] = host();
  // A loop reply may be a JSON object with content or plain text; both become the run's answer.
  first_host->default_reply = R"({"content":"from the first loop"})";
  auto [second, second_host] = host();
  second_host->default_reply = "from the second loop";
  uint64_t agent = with_llm(llm);
  clear_loop(agent);  // with the built-in loop in place: no change
  EXPECT_EQ(run(agent, "s", "one"), "from the model");
  set_loop(agent, first);
  EXPECT_EQ(run(agent, "s", "two"), "from the first loop");
  std::vector<std::string> requests = first_host->take_calls();
  ASSERT_EQ(requests.size(), 1u);
  // rfind at position 0 is a prefix test: the loop handler gets "run|" followed by the request as
  // JSON, starting with the session, message, agent name and model.
  EXPECT_EQ(requests[0].rfind(R"(run|{"session_id":"s","user_message":"two","agent_name":"Bot","model":"m",)", 0), 0u);
  set_loop(agent, second);
  // Replacing a handler frees the one it replaces.
  EXPECT_EQ(first_host->free_count(), 1);
  EXPECT_EQ(run(agent, "s", "three"), "from the second loop");
  clear_loop(agent);
  EXPECT_EQ(second_host->free_count(), 1);
  EXPECT_EQ(run(agent, "s", "four"), "from the model");
  free_agent(agent);
}

TEST_F(AgentWorker, ALoopChangeWaitsForTheRunInProgress) {
  auto [llm, model] = host();
  model->default_reply = "from the model";
  // With hold set, the model callback blocks until release_hold, so the first run is still in
  // progress when the setter starts.
  model->hold = true;
  auto [loop, loop_host] = host();
  loop_host->default_reply = "from the loop";
  uint64_t agent = with_llm(llm);
  uint64_t pending = tovi_py_fn_method_toviagent_run(clone(agent), text("s"), text("first"));
  std::string first;
  std::thread runner([&] { first = PendingDriver::finish(pending).bytes; });
  model->wait_until_held();
  std::thread setter([agent, handler = loop] { set_loop(agent, handler); });
  model->release_hold();
  setter.join();
  runner.join();
  // The run already under way still used the model, and the new loop serves only the next run.
  EXPECT_EQ(first, "from the model");
  EXPECT_EQ(run(agent, "s", "second"), "from the loop");
  free_agent(agent);
}

TEST_F(AgentWorker, WorkflowRegistrationIsReplacedOnlyByReadableArguments) {
  auto [llm, model] = host();
  uint64_t agent = with_llm(llm, "Research Bot");
  ToviAgent& object = object_of(agent);
  // The initial registration is the agent's name with no capabilities.
  EXPECT_EQ(object.registration(), (WorkflowRegistration{"Research Bot", {}}));
  FfiCallStatus bad{kCallSuccess, kEmptyFfiBuffer};
  // A single byte cannot be read as the capabilities sequence, so the call fails and the
  // registration stays as it was.
  tovi_py_fn_method_toviagent_configure_workflow(clone(agent), text("writer"), bytes({0}), &bad);
  EXPECT_EQ(error_text(bad), "Failed to convert arg 'capabilities':\nnot enough bytes remaining in buffer (1 < 4)");
  EXPECT_EQ(object.registration(), (WorkflowRegistration{"Research Bot", {}}));
  FfiCallStatus good{kCallSuccess, kEmptyFfiBuffer};
  // An empty name and duplicate capabilities are stored as given.
  tovi_py_fn_method_toviagent_configure_workflow(clone(agent), text(""), strings({"write", "write"}), &good);
  EXPECT_EQ(good.code, kCallSuccess);
  EXPECT_EQ(object.registration(), (WorkflowRegistration{"", {"write", "write"}}));
  free_agent(agent);
}

TEST_F(AgentWorker, QueueFaultsComeBackAsTheRunContent) {
  auto [llm, model] = host();
  auto [steps, step_host] = host();
  auto [loop, loop_host] = host();
  uint64_t agent = with_llm(llm);
  // Once the request sender is poisoned, every later send fails, yet runs, event runs and loop
  // changes still answer.
  object_of(agent).poison_request_sender();
  EXPECT_EQ(run(agent, "s", "hi"), "Worker error: request mutex poisoned");
  ToviRunResult result =
      trace(tovi_py_fn_method_toviagent_run_with_events(clone(agent), text("s"), text("hi"), steps));
  EXPECT_EQ(result, (ToviRunResult{"Worker error: request mutex poisoned", {}}));
  // The step handler is freed even though no request reached the worker.
  EXPECT_EQ(step_host->free_count(), 1);
  EXPECT_TRUE(step_host->take_calls().empty());
  set_loop(agent, loop);
  EXPECT_EQ(loop_host->free_count(), 1);
  free_agent(agent);

  // A worker that has ended, and one that lets a request go unanswered.
  auto [stopped_sender, stopped_receiver] = make_request_queue<AgentWorkerRequest>();
  // Replacing the receiver with a default one drops the queue's receiving end, so a send sees a
  // stopped worker.
  stopped_receiver = RequestReceiver<AgentWorkerRequest>();
  ToviAgent stopped({"a", {}}, std::move(stopped_sender));
  EXPECT_EQ(send_agent_request(stopped, "s", "hi").content, "Worker error: agent worker has stopped");
  auto [sender, receiver] = make_request_queue<AgentWorkerRequest>();
  ToviAgent dropping({"b", {}}, std::move(sender));
  // This worker takes one request and drops it without replying, which closes its reply channel.
  std::thread worker([&queue = receiver] { (void)queue.receive(); });
  core::AgentRunResult dropped = send_agent_request(dropping, "s", "hi");
  worker.join();
  EXPECT_EQ(dropped.content, "Worker error: agent worker dropped reply channel");
  EXPECT_TRUE(dropped.steps.empty());
}

TEST_F(AgentWorker, AWorkerWhoseSetUpFailedAnswersEveryRunAsFailed) {
  // Spawning directly without a provider succeeds; the failure shows only as a failed run.
  Result<ObjectRef<ToviAgent>> agent = spawn_agent_worker_basic({"Bot", "You help.", "m", 5}, dir.path());
  ASSERT_TRUE(agent);
  core::AgentRunResult result = send_agent_request(**agent, "s", "hi");
  EXPECT_EQ(result.content, kNoProvider);
  EXPECT_TRUE(result.steps.empty());
  EXPECT_EQ(result.outcome, core::RunOutcome::Failed);
}

TEST_F(AgentWorker, AFaultInsideARunAnswersItsTextAsAFailedRun) {
  auto [llm, model] = host();
  model->replies = {"All done."};
  uint64_t handle = with_llm(llm);
  // The step receiver throws, and the run's answer is that exception's text, marked Failed and
  // with no steps.
  auto throwing = std::make_shared<const std::function<void(core::ExecutionStep)>>(
      [](const core::ExecutionStep&) { throw std::runtime_error("step receiver fault"); });
  core::AgentRunResult result = send_agent_request(object_of(handle), "s", "hi", {}, throwing);
  EXPECT_EQ(result.content, "step receiver fault");
  EXPECT_TRUE(result.steps.empty());
  EXPECT_EQ(result.outcome, core::RunOutcome::Failed);
  EXPECT_TRUE(core::run_failed(result));
  free_agent(handle);
}

TEST_F(AgentWorker, ACallFreedBeforeItsFirstPollSendsNothing) {
  auto [llm, model] = host();
  model->default_reply = "answer";
  auto [steps, step_host] = host();
  uint64_t agent = with_llm(llm);
  // Freeing a future before its first poll means its request is never sent; the events call still
  // frees its step handler.
  ffi_tovi_py_future_free_buffer(tovi_py_fn_method_toviagent_run(clone(agent), text("s"), text("never")));
  ffi_tovi_py_future_free_buffer(
      tovi_py_fn_method_toviagent_run_with_events(clone(agent), text("s"), text("never"), steps));
  EXPECT_EQ(step_host->free_count(), 1);
  EXPECT_EQ(run(agent, "s", "once"), "answer");
  std::vector<std::string> calls = model->take_calls();
  // The model saw only the run that was driven, "once".
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("never"), std::string::npos);
  free_agent(agent);
}

TEST_F(AgentWorker, RequestsSentBeforeTheLastReferenceGoesAreStillServed) {
  auto [llm, model] = host();
  model->default_reply = "done";
  model->hold = true;
  uint64_t agent = with_llm(llm);
  for (int i = 0; i < 3; ++i) {
    uint64_t pending =
        tovi_py_fn_method_toviagent_run(clone(agent), text("s" + std::to_string(i)), text("m" + std::to_string(i)));
    // A single poll sends the request, and the future is then freed without waiting for the
    // answer.
    ffi_tovi_py_future_poll_buffer(pending, &AgentWorker::ignore_continuation, 0);  // sends the request
    ffi_tovi_py_future_free_buffer(pending);
  }
  // The agent's last handle goes while the model still holds the first request.
  free_agent(agent);
  model->release_hold();
  // The worker serves all three queued requests before it ends and frees the model handle.
  model->wait_for_frees(1);  // the worker ended after serving the queue
  std::vector<std::string> calls = model->take_calls();
  ASSERT_EQ(calls.size(), 3u);
  // The requests are served in the order they were sent.
  for (int i = 0; i < 3; ++i) EXPECT_NE(calls[i].find("m" + std::to_string(i)), std::string::npos) << i;
}

TEST_F(AgentWorker, ManyRunsOnSeveralAgentsFromSeveralThreads) {
  constexpr int kAgents = 3, kThreads = 4, kRuns = 10;
  auto [llm, model] = host();
  model->default_reply = "pong";
  std::vector<uint64_t> agents;
  for (int a = 0; a < kAgents; ++a) agents.push_back(with_llm(llm, "Agent " + std::to_string(a)));
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        // (t + r) % kAgents spreads each thread's runs over the agents; for example t=1, r=4 goes
        // to agent 2.
        uint64_t agent = agents[(t + r) % kAgents];
        std::string session = "t" + std::to_string(t) + "-r" + std::to_string(r);
        // Even-numbered runs use run, odd ones use run_with_trace, whose result must also carry
        // steps.
        if (r % 2 == 0) {
          if (run(agent, session, "ping") == "pong") ++answered;
        } else {
          ToviRunResult result =
              trace(tovi_py_fn_method_toviagent_run_with_trace(clone(agent), text(session), text("ping")));
          if (result.content == "pong" && !result.steps.empty()) ++answered;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads × 10 runs: all 40 must have answered "pong".
  EXPECT_EQ(answered.load(), kThreads * kRuns);
  for (uint64_t agent : agents) free_agent(agent);
  // Each of the three agents gives its model handle back once.
  model->wait_for_frees(kAgents);
}

}  // namespace
}  // namespace tovi::bindings
