// The `ToviWorkflowRuntime` constructor. It lifts its four arguments in order on the caller's
// thread, starts the workflow worker and returns the new handle at once; the worker does the
// rest. Every argument buffer is taken over first, so each is released whatever happens; on a
// lifting failure the values lifted so far (agent references included) are released and the
// status is "Failed to convert arg '{}':\n{}".
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/buffer.h"
#include "bindings/call_status.h"
#include "bindings/tovi_workflow_runtime_exports.h"
#include "bindings/value_reader.h"
#include "bindings/workflow_worker.h"

using namespace tovi;
using namespace tovi::bindings;

namespace {

// Each handle is taken over as a reference as soon as its 8 bytes are read, so a reading error
// later on releases every reference taken.
std::vector<ObjectRef<ToviAgent>> read_agents(ValueReader& reader) {
  return reader.sequence([](ValueReader& item) {
    uint64_t handle = item.handle();
    return item.failed() ? ObjectRef<ToviAgent>() : ObjectRef<ToviAgent>::adopt(handle);
  });
}

// One argument already taken over: its value, or the argument's failure.
template <typename Read>
auto lift_taken(std::string_view name, Result<OwnedBuffer>& taken, Read&& read)
    -> Result<std::invoke_result_t<Read&, ValueReader&>> {
  if (!taken) return fail(taken.error());
  auto value = read_top_level(taken->bytes(), read);
  *taken = OwnedBuffer();
  if (!value) return fail(arg_error_text(name, value.error()));
  return value;
}

Result<FfiObjectHandle> construct(FfiBuffer agents, FfiBuffer tasks_json, FfiBuffer workflows_json,
                                  FfiBuffer workspace_home) {
  Result<OwnedBuffer> buffers[] = {OwnedBuffer::take(agents), OwnedBuffer::take(tasks_json),
                                   OwnedBuffer::take(workflows_json), OwnedBuffer::take(workspace_home)};
  WorkflowWorkerConfig config;
  auto lifted_agents = lift_taken("agents", buffers[0], read_agents);
  if (!lifted_agents) return std::move(lifted_agents).take_error();
  config.agents = std::move(*lifted_agents);
  auto tasks = lift_taken("tasks_json", buffers[1], read_strings);
  if (!tasks) return std::move(tasks).take_error();
  config.tasks_json = std::move(*tasks);
  auto workflows = lift_taken("workflows_json", buffers[2], read_strings);
  if (!workflows) return std::move(workflows).take_error();
  config.workflows_json = std::move(*workflows);
  auto home = lift_taken("workspace_home", buffers[3], read_optional_string);
  if (!home) return std::move(home).take_error();
  config.workspace_home = std::move(*home);
  Result<ObjectRef<ToviWorkflowRuntime>> runtime = spawn_workflow_worker(std::move(config));
  if (!runtime) return std::move(runtime).take_error();
  return std::move(*runtime).into_handle();
}

}  // namespace

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviworkflowruntime_new(FfiBuffer agents, FfiBuffer tasks_json,
                                                                    FfiBuffer workflows_json, FfiBuffer workspace_home,
                                                                    FfiCallStatus* status) {
  return guarded<FfiObjectHandle>(status,
                                  [&] { return construct(agents, tasks_json, workflows_json, workspace_home); });
}
