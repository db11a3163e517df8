/*
 * Builds a workflow runtime from its task, workflow and transform maps, store, task runner, event
 * listener and run id clock, all moved in. It answers listing and inspection calls: workflows come
 * from the in-memory map, while runs and single run states come from the store.
 */
#include "core/workflow/workflow_runtime.h"

#include <utility>


namespace tovi::core {

WorkflowRuntime::WorkflowRuntime(TaskMap tasks, WorkflowMap workflows, TransformMap transforms, WorkflowStore store,
                                 std::shared_ptr<TaskRunner> task_runner,
                                 std::shared_ptr<WorkflowEventListener> event_listener, RunIdClock run_id_clock)
    : tasks_(std::move(tasks)),
      workflows_(std::move(workflows)),
      transforms_(std::move(transforms)),
      store_(std::move(store)),
      task_runner_(std::move(task_runner)),
      event_listener_(std::move(event_listener)),
      run_id_clock_(std::move(run_id_clock)) {}

// insert_or_assign, so the run input replaces any "input" value already in the context rather than
// being dropped.
void insert_run_input(json::Object& values, json::Value input) { values.insert_or_assign("input", std::move(input)); }

std::vector<const WorkflowDefinition*> WorkflowRuntime::list_workflows() const {
  std::vector<const WorkflowDefinition*> definitions;
  definitions.reserve(workflows_.size());
  // The pointers point into workflows_, so they stay valid only while the runtime lives and the
  // map is unchanged. They come out in the map's iteration order.
  for (const auto& [id, definition] : workflows_) definitions.push_back(&definition);
  return definitions;
}

Result<std::vector<WorkflowRunState>> WorkflowRuntime::list_runs() const { return store_.list_runs(); }

Result<WorkflowRunState> WorkflowRuntime::inspect(std::string_view run_id) const { return inspect_run(store_, run_id); }

Result<WorkflowRunState> inspect_run(const WorkflowStore& store, std::string_view run_id) {
  // The run id is checked before the store is touched; a rejected id returns the check's error and
  // nothing is loaded.
  if (Status s = check_run_id(run_id); !s.ok()) return std::move(s).take_error();
  return store.load_state(run_id);
}

}  // namespace tovi::core
