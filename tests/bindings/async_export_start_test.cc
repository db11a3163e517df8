// Asynchronous exports under the fault rule. Starting: an allocation that fails while a method
// takes its arguments over and makes its pending call never throws into the host. The call it
// returns is ready at once and completes with code 2 and the fault's text, and the object
// reference and argument buffers it was given are released. Serving: an allocation that fails
// while the worker answers a workflow call (its files and its reply are written by the JSON
// writers) is answered with the fault's text like any other fault inside a request.
//
// This program replaces the global allocation functions with ones that can be told to fail the
// n-th allocation of the calling thread (test_support/failing_allocation.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/buffer.h"
#include "bindings/fake_host.h"
#include "bindings/frame_exports.h"
#include "bindings/request_queue.h"
#include "bindings/serve_workflow_request.h"
#include "bindings/tovi_agent.h"
#include "bindings/tovi_agent_exports.h"
#include "bindings/tovi_workflow_runtime.h"
#include "bindings/tovi_workflow_runtime_exports.h"
#include "bindings/value_writer.h"
#include "core/workflow/workflow_request.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/failing_allocation.h"
#include "test_support/temp_dir.h"

namespace tovi::bindings {
namespace {

// Longer than any short-string buffer, so that taking it over allocates.
FfiBuffer text_argument(std::string text = "an argument text longer than a short string") {
  return OwnedBuffer::copy_of(text)->release();
}

// An optional text in the value encoding, as the host lowers it.
FfiBuffer answer_argument() {
  std::optional<std::string> answer = "an answer longer than a short string";
  return lower(answer, [](ValueWriter& w, const std::optional<std::string>& v) { w.optional(v, write_string); })
      ->release();
}

struct Objects {
  ObjectRef<ToviAgent> agent;
  ObjectRef<ToviWorkflowRuntime> runtime;
  // Nothing is ever sent: a call whose start succeeds is freed before its first poll.
  RequestReceiver<AgentWorkerRequest> agent_requests;
  RequestReceiver<WorkflowWorkerRequest> workflow_requests;
};

Objects make_objects() {
  Objects objects;
  auto [agent_sender, agent_receiver] = make_request_queue<AgentWorkerRequest>();
  auto [workflow_sender, workflow_receiver] = make_request_queue<WorkflowWorkerRequest>();
  objects.agent = ObjectRef<ToviAgent>::create(WorkflowRegistration{"writer", {}}, std::move(agent_sender));
  objects.runtime = ObjectRef<ToviWorkflowRuntime>::create(std::move(workflow_sender));
  objects.agent_requests = std::move(agent_receiver);
  objects.workflow_requests = std::move(workflow_receiver);
  return objects;
}

// One asynchronous export, started with fresh arguments after `allowed` allocations succeeded.
struct StartCase {
  const char* name;
  std::function<uint64_t(Objects&, long allowed)> start;
};

template <typename Export, typename... Buffers>
uint64_t start_agent_call(Export method, Objects& objects, long allowed, Buffers... args) {
  uint64_t handle = objects.agent.clone().into_handle();
  FailingAllocation failing(allowed);
  return method(handle, args...);
}

template <typename Export, typename... Buffers>
uint64_t start_runtime_call(Export method, Objects& objects, long allowed, Buffers... args) {
  uint64_t handle = objects.runtime.clone().into_handle();
  FailingAllocation failing(allowed);
  return method(handle, args...);
}

std::vector<StartCase> start_cases() {
  return {
      {"agent run",
       [](Objects& o, long n) {
         return start_agent_call(tovi_py_fn_method_toviagent_run, o, n, text_argument(), text_argument());
       }},
      {"agent run with trace",
       [](Objects& o, long n) {
         return start_agent_call(tovi_py_fn_method_toviagent_run_with_trace, o, n, text_argument(), text_argument());
       }},
      {"list workflows",
       [](Objects& o, long n) {
         return start_runtime_call(tovi_py_fn_method_toviworkflowruntime_list_workflows_json, o, n);
       }},
      {"list runs",
       [](Objects& o, long n) { return start_runtime_call(tovi_py_fn_method_toviworkflowruntime_list_runs_json, o, n); }},
      {"inspect",
       [](Objects& o, long n) {
         return start_runtime_call(tovi_py_fn_method_toviworkflowruntime_inspect_json, o, n, text_argument());
       }},
      {"start",
       [](Objects& o, long n) {
         return start_runtime_call(tovi_py_fn_method_toviworkflowruntime_start_json, o, n, text_argument());
       }},
      {"resume",
       [](Objects& o, long n) {
         return start_runtime_call(tovi_py_fn_method_toviworkflowruntime_resume_json, o, n, text_argument());
       }},
      {"submit intervention",
       [](Objects& o, long n) {
         return start_runtime_call(tovi_py_fn_method_toviworkflowruntime_submit_intervention_json, o, n,
                                   text_argument(), text_argument(), answer_argument());
       }},
  };
}

void record_code(uint64_t data, int8_t code) { *reinterpret_cast<int*>(data) = code; }

TEST(AsyncExportStart, AFailedAllocationCompletesTheCallWithTheFaultStatus) {
  for (const StartCase& c : start_cases()) {
    SCOPED_TRACE(c.name);
    Objects objects = make_objects();
    long failures = 0;
    for (long allowed = 0;; ++allowed) {
      uint64_t future = c.start(objects, allowed);
      if (!t_failure_injected) {
        ffi_tovi_py_future_free_buffer(future);  // started without a fault: never polled, nothing sent
        break;
      }
      ++failures;
      int code = -1;
      ffi_tovi_py_future_poll_buffer(future, &record_code, reinterpret_cast<uint64_t>(&code));
      EXPECT_EQ(code, kFutureReady) << "after " << allowed << " allocations";
      FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
      FfiBuffer result = ffi_tovi_py_future_complete_buffer(future, &status);
      ffi_tovi_py_future_free_buffer(future);
      EXPECT_EQ(status.code, kCallUnexpectedError) << "after " << allowed << " allocations";
      EXPECT_EQ(result.len, 0u);
      Result<OwnedBuffer> error = OwnedBuffer::take(status.error_buf);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->bytes(), "std::bad_alloc");
      // The object reference the call was given went with the fault.
      EXPECT_EQ(objects.agent->reference_count(), 1);
      EXPECT_EQ(objects.runtime->reference_count(), 1);
    }
    EXPECT_GE(failures, 2) << "every start allocates its body and its record";
  }
}

// Never called: the workflow served below has no task node.
class NoTaskRunner final : public core::TaskRunner {
 public:
  Result<core::TaskRunOutput> execute(const core::TaskDefinition&, const core::TaskRunRequest&,
                                      const std::filesystem::path&, std::string_view) override {
    return fail("no task runs here");
  }
};

core::WorkflowRuntime transform_runtime(const std::filesystem::path& root) {
  core::WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(root).with_task_runner(std::make_shared<NoTaskRunner>());
  builder.with_workflow(*core::WorkflowDefinition::from_json(
      R"({"id":"w","name":"N","nodes":[)"
      R"({"id":"n","kind":"transform","transform_id":"identity","input_key":"input.doc"}]})"));
  Result<core::WorkflowRuntime> built = std::move(builder).build();
  EXPECT_TRUE(built) << built.error();
  return std::move(*built);
}

// A document with strings, numbers of every kind, nesting and escapes, so that its writing takes
// every writer's paths.
constexpr std::string_view kStartRequest =
    R"({"workflow_id":"w","input":{"doc":{"text":"a line\nand \"quotes\"","n":[1,-2,2.5,1e300],)"
    R"("deep":{"a":[[{}],[]],"b":null,"c":true}}}})";

// One workflow call, started by the host with fresh arguments; its reply when nothing fails.
struct ServedCase {
  const char* name;
  std::function<uint64_t(uint64_t runtime)> start;
  std::function<void(const std::string& reply)> check_reply;
};

// The call made as the host makes it and served on this thread in place of the worker, with the
// allocation after the first `allowed` ones failing while the worker answers it. The call's code
// and reply text.
testing::PendingOutcome serve_failing(Objects& objects, core::WorkflowRuntime& runtime, const ServedCase& c,
                                      long allowed) {
  uint64_t future = c.start(objects.runtime.clone().into_handle());
  int code = -1;
  ffi_tovi_py_future_poll_buffer(future, &record_code, reinterpret_cast<uint64_t>(&code));  // sends the request
  std::optional<WorkflowWorkerRequest> request = objects.workflow_requests.receive();
  EXPECT_TRUE(request.has_value());
  if (!request) return {};
  std::string reply;
  {
    FailingAllocation failing(allowed);
    reply = answer_workflow_request(runtime, *request);
  }
  deliver_workflow_reply(*request, std::move(reply));
  return testing::PendingDriver::finish(future);
}

TEST(AsyncExportServe, AFailedAllocationWhileTheWorkerAnswersAnswersTheFaultText) {
  TempDir root;
  core::WorkflowRuntime runtime = transform_runtime(root.path());
  Result<core::WorkflowRequest> request = core::WorkflowRequest::from_json(kStartRequest);
  ASSERT_TRUE(request) << request.error();
  Result<core::WorkflowResponse> stored = runtime.start("w", request->input);
  ASSERT_TRUE(stored) << stored.error();
  const std::string stored_run = stored->run_id;
  const std::string stored_state = runtime.inspect(stored_run)->to_json();

  const std::vector<ServedCase> cases = {
      {"start (the run's files written pretty, the reply compact)",
       [](uint64_t r) {
         return tovi_py_fn_method_toviworkflowruntime_start_json(r, text_argument(std::string(kStartRequest)));
       },
       [](const std::string& reply) {
         Result<json::Value> read = json::parse(reply);
         ASSERT_TRUE(read) << reply;
         ASSERT_NE(read->find("status"), nullptr) << reply;
         EXPECT_EQ(*read->find("status"), json::Value("completed")) << reply;
       }},
      {"inspect (a run state)",
       [&](uint64_t r) { return tovi_py_fn_method_toviworkflowruntime_inspect_json(r, text_argument(stored_run)); },
       [&](const std::string& reply) { EXPECT_EQ(reply, stored_state); }},
      {"inspect of a missing run (an error object)",
       [](uint64_t r) { return tovi_py_fn_method_toviworkflowruntime_inspect_json(r, text_argument("wf-missing")); },
       [&](const std::string& reply) { EXPECT_EQ(reply, core::error_json(runtime.inspect("wf-missing").error())); }},
      {"list workflows",
       [](uint64_t r) { return tovi_py_fn_method_toviworkflowruntime_list_workflows_json(r); },
       [&](const std::string& reply) {
         EXPECT_EQ(reply, "[" + json::quoted(runtime.workflows().at("w").to_json()) + "]");
       }},
  };
  const std::string fault_reply = core::error_json("std::bad_alloc");
  for (const ServedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Objects objects = make_objects();
    long faults = 0;
    for (long allowed = 0;; ++allowed) {
      SCOPED_TRACE("after " + std::to_string(allowed) + " allocations");
      testing::PendingOutcome outcome = serve_failing(objects, runtime, c, allowed);
      EXPECT_EQ(outcome.code, kCallSuccess);
      const bool injected = t_failure_injected;
      // Otherwise the failure was met where the library can do without the allocation, and the
      // reply is the normal one.
      if (injected && outcome.bytes == fault_reply) {
        ++faults;
      } else {
        c.check_reply(outcome.bytes);
      }
      if (!injected) break;
    }
    EXPECT_GE(faults, 1);
    EXPECT_EQ(objects.runtime->reference_count(), 1);
  }
}

// A start whose lock is refused (the runs' lock file is a folder) returns its error, and removes the
// run folder it made on the way out. An allocation that fails anywhere in it, that clean-up
// included, is answered as the request's fault, and the runs folder is left as it was.
TEST(AsyncExportServe, AFailedAllocationInAStartWhoseLockIsRefusedAnswersTheFaultText) {
  TempDir root;
  core::WorkflowRuntime runtime = transform_runtime(root.path());
  const std::filesystem::path runs = runtime.store().runs_dir();
  std::filesystem::create_directories(runs / ".run-locks");
  const ServedCase start = {
      "start", [](uint64_t r) {
        return tovi_py_fn_method_toviworkflowruntime_start_json(r, text_argument(std::string(kStartRequest)));
      },
      nullptr};
  const std::string fault_reply = core::error_json("std::bad_alloc");
  const std::string lock_refused = R"({"error":"Cannot lock the drive of run 'wf-)";
  Objects objects = make_objects();
  long faults = 0;
  for (long allowed = 0;; ++allowed) {
    SCOPED_TRACE("after " + std::to_string(allowed) + " allocations");
    testing::PendingOutcome outcome = serve_failing(objects, runtime, start, allowed);
    EXPECT_EQ(outcome.code, kCallSuccess);
    const bool injected = t_failure_injected;
    if (injected && outcome.bytes == fault_reply) {
      ++faults;
    } else {
      EXPECT_TRUE(outcome.bytes.starts_with(lock_refused)) << outcome.bytes;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(runs)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{".run-locks"});
    if (!injected) break;
  }
  EXPECT_GE(faults, 20);
  EXPECT_EQ(objects.runtime->reference_count(), 1);
}

}  // namespace
}  // namespace tovi::bindings
