/*
 * Assembles a workflow runtime from its registered parts. The builder gathers tasks, workflows and
 * transforms in maps keyed by id, and the runner, listener and clock in single fields. build then
 * moves them all into one runtime, after making its store's runs folder, and checks each workflow
 * against the tasks and transforms the runtime ended up with.
 */
#include <utility>

#include "core/workflow/workflow_clock.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::core {

WorkflowRuntimeBuilder::WorkflowRuntimeBuilder() {
  // These go through with_transform, so a caller's later transform under either id replaces the
  // built-in one.
  with_transform(kIdentityTransformId, std::make_shared<IdentityTransform>());
  with_transform(kExtractContentTransformId, std::make_shared<ExtractContentTransform>());
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_workspace_root(std::filesystem::path root) {
  workspace_root_ = std::move(root);
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_task(TaskDefinition task) {
  // The id is copied out first because the task itself is moved into the map in the same call.
  std::string id = task.id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_workflow(WorkflowDefinition definition) {
  std::string id = definition.id;
  workflows_.insert_or_assign(std::move(id), std::move(definition));
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_transform(std::string id,
                                                               std::shared_ptr<WorkflowTransform> transform) {
  transforms_.insert_or_assign(std::move(id), std::move(transform));
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_task_runner(std::shared_ptr<TaskRunner> runner) {
  task_runner_ = std::move(runner);
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_event_listener(std::shared_ptr<WorkflowEventListener> listener) {
  event_listener_ = std::move(listener);
  return *this;
}

WorkflowRuntimeBuilder& WorkflowRuntimeBuilder::with_run_id_clock(RunIdClock clock) {
  run_id_clock_ = std::move(clock);
  return *this;
}

Result<WorkflowRuntime> WorkflowRuntimeBuilder::build() && {
  if (!task_runner_) return fail("WorkflowRuntimeBuilder requires a task runner.");
  WorkflowStore store(workspace_root_.value_or(std::filesystem::path(".")));
  if (Status s = store.ensure_workspace(); !s.ok()) return std::move(s).take_error();
  // A clock that is unset, or was given empty, falls back to now_unix_nanos.
  WorkflowRuntime runtime(std::move(tasks_), std::move(workflows_), std::move(transforms_), std::move(store),
                          std::move(task_runner_), std::move(event_listener_),
                          run_id_clock_ ? std::move(run_id_clock_) : RunIdClock(&now_unix_nanos));
  // The runs folder is already made here, so a build that fails validation still leaves it in
  // place.
  for (const auto& [id, definition] : runtime.workflows()) {
    if (Status s = validate_workflow(runtime.tasks(), runtime.transforms(), definition); !s.ok()) {
      return std::move(s).take_error();
    }
  }
  return runtime;
}

}  // namespace tovi::core
