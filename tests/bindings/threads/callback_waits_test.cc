// Host callbacks that call the library back for work that would wait for them, through the exports
// with a fake C host: a run on the callback's own agent, a turn on its own session through another
// agent object, a start on the runtime driving it, a resume or answer of its run through another
// runtime. Each ends at once with an error text while the outer turn or drive completes; listing
// and inspecting from a task's callback are answered. A call that a callback gave up (cancelled or
// freed) is no longer waited for: a later turn that would wait only through it waits and is
// answered. A call answered by a worker whose set-up failed leaves no wait behind once the worker
// is gone. Every wait in these tests has a deadline, so a hang shows as a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/fake_host.h"
#include "bindings/send_agent_request.h"
#include "bindings/tovi_agent_exports.h"
#include "bindings/tovi_workflow_runtime.h"
#include "bindings/tovi_workflow_runtime_exports.h"
#include "bindings/value_writer.h"
#include "bindings/workflow_worker.h"
#include "base/lock_owner.h"
#include "base/wait_graph.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/temp_dir.h"

namespace tovi::bindings {
namespace {

using testing::FakeHost;
using testing::HostObject;
using testing::PendingDriver;

// Calls made from inside a callback give up well before the outer call does, so that a wait that
// never ends shows as a wrong answer of the inner call while the outer one still completes.
constexpr std::chrono::seconds kInnerDeadline{10};
constexpr std::chrono::seconds kDeadline{60};

FfiBuffer text(std::string_view bytes) { return OwnedBuffer::copy_of(bytes)->release(); }

FfiBuffer optional_text(std::optional<std::string> value) {
  return lower(value, [](ValueWriter& w, const std::optional<std::string>& v) { w.optional(v, write_string); })
      ->release();
}

uint64_t clone_agent(uint64_t agent) {
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  return tovi_py_fn_clone_toviagent(agent, &status);
}

uint64_t clone_runtime(uint64_t runtime) {
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  return tovi_py_fn_clone_toviworkflowruntime(runtime, &status);
}

// The reply of a buffer call, or "<no answer in time>".
std::string finished(uint64_t future, std::chrono::seconds limit = kInnerDeadline) {
  std::optional<testing::PendingOutcome> outcome = PendingDriver::finish_within(future, limit);
  if (!outcome) return "<no answer in time>";
  EXPECT_EQ(outcome->code, kCallSuccess) << outcome->bytes;
  return outcome->bytes;
}

std::string run(uint64_t agent, std::string_view session, std::string_view message,
                std::chrono::seconds limit = kInnerDeadline) {
  return finished(tovi_py_fn_method_toviagent_run(clone_agent(agent), text(session), text(message)), limit);
}

std::string member(const std::string& document, std::string_view key) {
  Result<json::Value> value = json::parse(document);
  if (!value) return "<not JSON: " + document + ">";
  const json::Value* found = value->find(key);
  if (found == nullptr) return "<absent>";
  return found->is_string() ? found->as_string() : json::write_compact(*found);
}

class CallbackWaits : public ::testing::Test {
 protected:
  ~CallbackWaits() override {
    FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
    for (uint64_t agent : agents_) tovi_py_fn_free_toviagent(agent, &status);
    for (uint64_t runtime : runtimes_) tovi_py_fn_free_toviworkflowruntime(runtime, &status);
  }

  // An agent whose model is a new host object (answering `reply`), its handle kept for the test.
  std::pair<uint64_t, std::shared_ptr<HostObject>> agent(std::string name, std::string reply) {
    auto [llm, model] = FakeHost::instance().add();
    model->default_reply = std::move(reply);
    FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
    uint64_t made = tovi_py_fn_constructor_toviagent_with_llm(text(name), text("You help."), text("m"), 5,
                                                              optional_text(dir.path().string()), llm, &status);
    EXPECT_EQ(status.code, kCallSuccess);
    agents_.push_back(made);
    return {made, model};
  }

  uint64_t runtime(std::vector<uint64_t> agents, std::vector<std::string> tasks, std::vector<std::string> workflows) {
    WorkflowWorkerConfig config;
    for (uint64_t agent : agents) config.agents.push_back(ObjectRef<ToviAgent>::adopt(clone_agent(agent)));
    config.tasks_json = std::move(tasks);
    config.workflows_json = std::move(workflows);
    config.workspace_home = dir.path().string();
    Result<ObjectRef<ToviWorkflowRuntime>> spawned = spawn_workflow_worker(std::move(config));
    EXPECT_TRUE(spawned);
    uint64_t handle = std::move(*spawned).into_handle();
    runtimes_.push_back(handle);
    return handle;
  }

  TempDir dir;

 private:
  std::vector<uint64_t> agents_;
  std::vector<uint64_t> runtimes_;
};

TEST_F(CallbackWaits, ARunOnTheCallbacksOwnAgentFailsAtOnce) {
  auto [agent, model] = this->agent("Bot", R"({"content":"outer","tool_calls":[],"model":"m"})");
  std::vector<std::string> inner;
  model->before_answer = [&, agent = agent] {
    if (inner.empty()) inner.push_back(run(agent, "other", "inner"));
  };
  EXPECT_EQ(run(agent, "s1", "hello", kDeadline), "outer");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0], kAgentWorkerBusyText);
}

TEST_F(CallbackWaits, ATurnOnTheCallbacksSessionThroughAnotherAgentObjectFailsAtOnce) {
  for (const char* spelling : {"s1", "S1!"}) {
    SCOPED_TRACE(spelling);
    auto [outer, model] = agent("Shared", R"({"content":"outer","tool_calls":[],"model":"m"})");
    auto [other, other_model] = agent("Shared", R"({"content":"inner","tool_calls":[],"model":"m"})");
    std::vector<std::string> inner;
    model->before_answer = [&, other = other] {
      if (inner.empty()) inner.push_back(run(other, spelling, "inner question"));
    };
    EXPECT_EQ(run(outer, "s1", "outer question", kDeadline), "outer");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_NE(inner[0], "inner");
    EXPECT_NE(inner[0].find("s1.json"), std::string::npos) << inner[0];
    EXPECT_TRUE(other_model->take_calls().empty());
  }
}

// Agent objects A1 and A of one name. A1's turn on "s1" holds its lock; a host thread asks A for a
// turn on "s1", which waits for that lock on A's worker; A1's model callback then asks A for a turn
// on "s2", which would queue behind it. Whichever of the two comes to wait second is refused at
// once (the second waits for the first, which waits for it): every call ends, and the outer turn
// completes.
TEST_F(CallbackWaits, ARunQueuedBehindAWaitForTheCallbacksOwnLockFailsAtOnce) {
  auto [outer, model] = agent("Shared", R"({"content":"outer","tool_calls":[],"model":"m"})");
  auto [other, other_model] = agent("Shared", R"({"content":"inner","tool_calls":[],"model":"m"})");
  std::optional<std::string> queued, waiting;
  std::thread host;
  model->before_answer = [&, other = other] {
    if (queued) return;
    host = std::thread([&, other = other] { waiting = run(other, "s1", "from a host thread", kDeadline); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets A's worker reach the lock
    queued = run(other, "s2", "from the callback");
  };
  EXPECT_EQ(run(outer, "s1", "outer question", kDeadline), "outer");
  host.join();
  ASSERT_TRUE(queued && waiting);
  // Either the callback's run was refused and the host thread's turn answered after the outer one,
  // or the host thread's turn was refused and the callback's run answered.
  const bool run_refused = *queued == kAgentWorkerWaitsText && *waiting == "inner";
  const bool turn_refused = *queued == "inner" &&
                            waiting->find("is held by a call that waits for this one") != std::string::npos;
  EXPECT_TRUE(run_refused || turn_refused) << "callback: " << *queued << "\nhost thread: " << *waiting;
}

// Two agents started from host threads whose model callbacks each run a turn on the other: the
// second of the two runs to be sent would wait for the first's agent, which waits for it, and is
// refused at once; the other is answered, and both outer turns complete.
TEST_F(CallbackWaits, AgentsWhoseCallbacksRunEachOtherDoNotWaitForEver) {
  auto [a, a_model] = agent("A", R"({"content":"from A","tool_calls":[],"model":"m"})");
  auto [b, b_model] = agent("B", R"({"content":"from B","tool_calls":[],"model":"m"})");
  std::atomic<int> in_callbacks{0};
  std::optional<std::string> a_inner, b_inner;
  auto both_in_callbacks = [&] {
    ++in_callbacks;
    const auto deadline = std::chrono::steady_clock::now() + kInnerDeadline;
    while (in_callbacks.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  a_model->before_answer = [&, b = b] {
    if (a_inner) return;
    both_in_callbacks();
    a_inner = run(b, "from-a", "inner");
  };
  b_model->before_answer = [&, a = a] {
    if (b_inner) return;
    both_in_callbacks();
    b_inner = run(a, "from-b", "inner");
  };
  std::optional<std::string> a_outer, b_outer;
  std::thread a_host([&, a = a] { a_outer = run(a, "s", "outer", kDeadline); });
  std::thread b_host([&, b = b] { b_outer = run(b, "s", "outer", kDeadline); });
  a_host.join();
  b_host.join();
  EXPECT_EQ(a_outer, "from A");
  EXPECT_EQ(b_outer, "from B");
  ASSERT_TRUE(a_inner && b_inner);
  const bool a_refused = *a_inner == kAgentWorkerWaitsText && *b_inner == "from A";
  const bool b_refused = *b_inner == kAgentWorkerWaitsText && *a_inner == "from B";
  EXPECT_TRUE(a_refused || b_refused) << "A's callback: " << *a_inner << "\nB's callback: " << *b_inner;
}

enum class GiveUp { Cancel, Free };

void ignore_code(uint64_t, int8_t) {}

// Z's turn on "s0" has a model callback that runs a turn of A, whose model callback sends B a run
// and gives the call up (cancels or frees it), with B busy with a run from a host thread
// (`b_busy`: the request is queued when given up) or idle (it is under way). A's turn ends; Z's
// callback goes on, holding "s0" and waiting for nothing, until the turn below is answered or half
// a second has passed. In the `turn_in_b_call`-th model call of B (1: B's own run when busy;
// otherwise A's given-up request) a second agent object of Z's name runs a turn on "s0": it waits
// for Z's turn and is answered, since no work waits for B on the given-up call's behalf any more,
// and the given-up request is served as a call from a host thread.
struct GivenUpCase {
  const char* name;
  GiveUp how;
  bool b_busy;
  int turn_in_b_call;
};

// What the callbacks of one case share; held by every callback, so that none outlives it.
struct GivenUpState {
  std::promise<void> a_done_set, b_called_set;
  std::shared_future<void> a_done = a_done_set.get_future().share();
  std::shared_future<void> b_called = b_called_set.get_future().share();
  std::promise<std::string> turn_set;
  std::shared_future<std::string> turn = turn_set.get_future().share();
  std::atomic<int> b_calls{0};
  std::optional<std::string> a_answer;
  uint64_t cancelled = 0;  // a cancelled call, freed at the end: the cancel alone ends the wait
};

TEST_F(CallbackWaits, ACallGivenUpInACallbackIsNoLongerWaitedFor) {
  const GivenUpCase cases[] = {
      {"cancelled while queued, turn from the busy run", GiveUp::Cancel, true, 1},
      {"freed while queued, turn from the busy run", GiveUp::Free, true, 1},
      {"cancelled while queued, turn from the given-up request", GiveUp::Cancel, true, 2},
      {"freed while queued, turn from the given-up request", GiveUp::Free, true, 2},
      {"cancelled under way, turn from the given-up request", GiveUp::Cancel, false, 1},
      {"freed under way, turn from the given-up request", GiveUp::Free, false, 1},
  };
  for (const GivenUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, a_model] = agent("A", R"({"content":"from A","tool_calls":[],"model":"m"})");
    auto [b, b_model] = agent("B", R"({"content":"from B","tool_calls":[],"model":"m"})");
    auto [z, z_model] = agent("Z", R"({"content":"from Z","tool_calls":[],"model":"m"})");
    auto [z2, z2_model] = agent("Z", R"({"content":"from Z2","tool_calls":[],"model":"m"})");
    auto state = std::make_shared<GivenUpState>();

    b_model->before_answer = [state, c, z2 = z2] {
      const int call = ++state->b_calls;
      if (call == 1) state->b_called_set.set_value();
      if (call == 1 || call == c.turn_in_b_call) state->a_done.wait_for(kInnerDeadline);
      if (call == c.turn_in_b_call) state->turn_set.set_value(run(z2, "s0", "from B's callback"));
    };
    a_model->before_answer = [state, c, b = b] {
      uint64_t future = tovi_py_fn_method_toviagent_run(clone_agent(b), text("given-up"), text("never mind"));
      ffi_tovi_py_future_poll_buffer(future, &ignore_code, 0);  // sends the request
      if (!c.b_busy) state->b_called.wait_for(kInnerDeadline);  // B has taken it up
      if (c.how == GiveUp::Free) {
        ffi_tovi_py_future_free_buffer(future);
      } else {
        ffi_tovi_py_future_cancel_buffer(future);
        state->cancelled = future;
      }
    };
    z_model->before_answer = [state, a = a] {
      state->a_answer = run(a, "a", "run A");
      state->a_done_set.set_value();
      state->turn.wait_for(std::chrono::milliseconds(500));  // holds "s0", waits for no work
    };

    std::optional<std::string> b_answer;
    std::thread b_host;
    if (c.b_busy) {
      b_host = std::thread([&, b = b] { b_answer = run(b, "b", "keep B busy", kDeadline); });
      state->b_called.wait_for(kInnerDeadline);
    }
    EXPECT_EQ(run(z, "s0", "outer question", kDeadline), "from Z");
    EXPECT_EQ(state->a_answer, "from A");
    ASSERT_EQ(state->turn.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(state->turn.get(), "from Z2");
    if (b_host.joinable()) b_host.join();
    EXPECT_EQ(b_answer, c.b_busy ? std::optional<std::string>("from B") : std::nullopt);
    // B serves its queue in order: once this is answered, so is the given-up request.
    EXPECT_EQ(run(b, "b", "after", kDeadline), "from B");
    if (state->cancelled != 0) ffi_tovi_py_future_free_buffer(state->cancelled);
  }
}

// A thread that keeps asking the graph whether a work of its own may wait for a waitable another
// work holds: each ask walks every wait on record and reads the holder of what it waits for.
class GraphAsker {
 public:
  GraphAsker() : thread_([this] { ask(); }) {}
  ~GraphAsker() {
    stop_ = true;
    thread_.join();
  }
  GraphAsker(const GraphAsker&) = delete;
  GraphAsker& operator=(const GraphAsker&) = delete;

 private:
  void ask() {
    LockOwnerScope holder(nullptr);
    Waitable held;
    held.set_holder(holder.owner());
    const LockOwnerRef waiter = std::make_shared<LockOwner>();
    while (!stop_.load()) {
      Wait wait;
      EXPECT_EQ(wait.begin(waiter, held), WaitVerdict::Waits);
    }
    held.set_holder(nullptr);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A host callback (of Z's turn) calls a runtime or an agent whose set-up failed, which answers the
// request with its set-up error (a runtime without taking the request up). The host frees its own
// handle after the first poll, so the call's body holds the last reference: the poll that finishes
// the call lets it go, and the worker ends and frees what senders wait for while the call is still
// to be completed. By then the callback's wait must be over: another thread asks the graph all
// along (under AddressSanitizer a read of a freed waitable stops the test), and builds with the
// debug checks stop when a waitable is destroyed with a wait on record. Every fourth call is
// cancelled after the first poll instead.
struct FailedSetUpCase {
  const char* name;
  uint64_t (*make)(const std::filesystem::path& home);  // a handle of the host's own
  uint64_t (*call)(uint64_t target);                     // a call on a clone of it
  void (*free)(uint64_t target, FfiCallStatus* status);
  const char* answer_starts;
};

uint64_t runtime_with_an_unknown_node_kind(const std::filesystem::path& home) {
  WorkflowWorkerConfig config;
  config.workflows_json = {R"({"id":"bad","name":"Bad","nodes":[{"id":"x","kind":"no-such-kind"}]})"};
  config.workspace_home = home.string();
  Result<ObjectRef<ToviWorkflowRuntime>> spawned = spawn_workflow_worker(std::move(config));
  return spawned ? std::move(*spawned).into_handle() : 0;
}

uint64_t agent_without_a_model(const std::filesystem::path& home) {
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  return tovi_py_fn_constructor_toviagent_new(text("NoModel"), text("You help."), text("m"), 5,
                                              optional_text(home.string()), &status);
}

TEST_F(CallbackWaits, ACallAnsweredByAWorkerWhoseSetUpFailedLeavesNoWaitBehind) {
  // The worker's end races the end of the call's poll: each round is one more chance for the worker.
  constexpr int kRounds = 200;
  const FailedSetUpCase cases[] = {
      {"runtime", &runtime_with_an_unknown_node_kind,
       [](uint64_t runtime) {
         return tovi_py_fn_method_toviworkflowruntime_start_json(clone_runtime(runtime),
                                                                 text(R"({"workflow_id":"bad"})"));
       },
       &tovi_py_fn_free_toviworkflowruntime, R"({"error":"Initialization error: )"},
      {"agent", &agent_without_a_model,
       [](uint64_t agent) { return tovi_py_fn_method_toviagent_run(clone_agent(agent), text("s"), text("hi")); },
       &tovi_py_fn_free_toviagent, "Initialization error: "},
  };
  GraphAsker asker;
  for (const FailedSetUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [z, z_model] = agent("Z", R"({"content":"from Z","tool_calls":[],"model":"m"})");
    std::vector<std::string> inner;
    z_model->before_answer = [&] {
      if (!inner.empty()) return;
      for (int round = 0; round < kRounds; ++round) {
        const uint64_t target = c.make(dir.path());
        ASSERT_NE(target, 0u);
        const uint64_t future = c.call(target);
        PendingDriver call(future);
        call.poll();  // sends the request
        FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
        c.free(target, &status);
        if (round % 4 == 3) {  // given up: answered to no one, the worker goes once the call is freed
          ffi_tovi_py_future_cancel_buffer(future);
          ffi_tovi_py_future_free_buffer(future);
          continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + kInnerDeadline;
        std::optional<int8_t> code;
        while ((code = call.woken(deadline)) && *code != kFutureReady) call.poll();
        inner.push_back(code ? call.complete_and_free().bytes : "<no answer in time>");
      }
    };
    EXPECT_EQ(run(z, "s0", "outer question", kDeadline), "from Z");
    ASSERT_EQ(inner.size(), size_t{kRounds - kRounds / 4});
    for (const std::string& answer : inner) EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer;
  }
}

const char* const kTask = R"({"id":"work","target":{"type":"agent_id","value":"writer"},"prompt":"Do it"})";
const char* const kWorkflow = R"({"id":"one","name":"One","nodes":[{"id":"t","kind":"task","task_id":"work"}]})";

TEST_F(CallbackWaits, ATaskCallbackListsAndInspectsItsRunButCannotStartOnItsRuntime) {
  auto [writer, model] = agent("writer", R"({"content":"done","tool_calls":[],"model":"m"})");
  uint64_t driving = runtime({writer}, {kTask}, {kWorkflow});
  std::optional<std::string> listed, inspected, workflows, started;
  model->before_answer = [&, driving = driving] {
    if (listed) return;
    listed = finished(tovi_py_fn_method_toviworkflowruntime_list_runs_json(clone_runtime(driving)));
    Result<json::Value> runs = json::parse(*listed);
    std::string run_id = runs && runs->size() == 1 ? member(json::write_compact(runs->as_array()[0]), "run_id") : "";
    inspected = finished(tovi_py_fn_method_toviworkflowruntime_inspect_json(clone_runtime(driving), text(run_id)));
    workflows = finished(tovi_py_fn_method_toviworkflowruntime_list_workflows_json(clone_runtime(driving)));
    started = finished(
        tovi_py_fn_method_toviworkflowruntime_start_json(clone_runtime(driving), text(R"({"workflow_id":"one"})")));
  };
  std::string drive = finished(
      tovi_py_fn_method_toviworkflowruntime_start_json(clone_runtime(driving), text(R"({"workflow_id":"one"})")),
      kDeadline);
  EXPECT_EQ(member(drive, "status"), "completed") << drive;
  ASSERT_TRUE(listed && inspected && workflows && started);
  Result<json::Value> runs = json::parse(*listed);
  ASSERT_TRUE(runs && runs->size() == 1) << *listed;
  EXPECT_EQ(member(json::write_compact(runs->as_array()[0]), "run_id"), member(drive, "run_id"));
  // The run as last saved, before the drive ended.
  EXPECT_EQ(member(json::write_compact(runs->as_array()[0]), "status"), member(*inspected, "status"));
  EXPECT_TRUE(member(*inspected, "status") == "pending" || member(*inspected, "status") == "running") << *inspected;
  EXPECT_EQ(json::parse(*workflows)->size(), 1u) << *workflows;
  EXPECT_EQ(member(*started, "error").rfind("Worker error: workflow worker is busy with the call this request", 0),
            0u)
      << *started;
}

TEST_F(CallbackWaits, ATaskCallbackResumingOrAnsweringItsRunThroughAnotherRuntimeFailsAtOnce) {
  auto [writer, model] = agent("writer", R"({"content":"done","tool_calls":[],"model":"m"})");
  uint64_t driving = runtime({writer}, {kTask}, {kWorkflow});
  uint64_t second = runtime({}, {kTask}, {kWorkflow});
  std::optional<std::string> resumed, answered;
  model->before_answer = [&, driving = driving, second = second] {
    if (resumed) return;
    std::string listed = finished(tovi_py_fn_method_toviworkflowruntime_list_runs_json(clone_runtime(driving)));
    Result<json::Value> runs = json::parse(listed);
    std::string run_id = runs && runs->size() == 1 ? member(json::write_compact(runs->as_array()[0]), "run_id") : "";
    resumed = finished(tovi_py_fn_method_toviworkflowruntime_resume_json(clone_runtime(second), text(run_id)));
    answered = finished(tovi_py_fn_method_toviworkflowruntime_submit_intervention_json(
        clone_runtime(second), text(run_id), text("no-such-question"), optional_text("yes")));
  };
  std::string drive = finished(
      tovi_py_fn_method_toviworkflowruntime_start_json(clone_runtime(driving), text(R"({"workflow_id":"one"})")),
      kDeadline);
  EXPECT_EQ(member(drive, "status"), "completed") << drive;
  ASSERT_TRUE(resumed && answered);
  for (const std::string* reply : {&*resumed, &*answered}) {
    std::string error = member(*reply, "error");
    EXPECT_NE(error.find(member(drive, "run_id")), std::string::npos) << *reply;
    EXPECT_EQ(error.find("not found"), std::string::npos) << *reply;
  }
}

}  // namespace
}  // namespace tovi::bindings
