// Starting an asynchronous export under the fault rule: an allocation that fails while a method
// takes its arguments over and makes its pending call never throws into the host. The call it
// returns is ready at once and completes with code 2 and the fault's text, and the object
// reference and argument buffers it was given are released.
//
// This program replaces the global allocation functions with ones that can be told to fail the
// n-th allocation of the calling thread; unarmed, they are plain malloc and free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bindings/buffer.h"
#include "bindings/frame_exports.h"
#include "bindings/request_queue.h"
#include "bindings/tovi_agent.h"
#include "bindings/tovi_agent_exports.h"
#include "bindings/tovi_workflow_runtime.h"
#include "bindings/tovi_workflow_runtime_exports.h"
#include "bindings/value_writer.h"

namespace {

// Allocations of this thread left before the injected failure; negative when unarmed.
thread_local long t_allocations_before_failure = -1;
thread_local bool t_failure_injected = false;

void* allocate(std::size_t size) {
  if (t_allocations_before_failure >= 0 && t_allocations_before_failure-- == 0) {
    t_failure_injected = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tovi::bindings {
namespace {

// Fails the allocation after the first `allowed` ones of this thread while it lives.
class FailingAllocation {
 public:
  explicit FailingAllocation(long allowed) {
    t_failure_injected = false;
    t_allocations_before_failure = allowed;
  }
  ~FailingAllocation() { t_allocations_before_failure = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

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

}  // namespace
}  // namespace tovi::bindings
