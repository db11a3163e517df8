#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/workflow/new_run_folder.h"
#include "core/workflow/node_readiness.h"
#include "core/workflow/run_driver.h"
#include "core/workflow/run_work.h"
#include "core/workflow/stored_value_depth.h"
#include "core/workflow/workflow_clock.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::core {

Result<WorkflowResponse> WorkflowRuntime::start(std::string_view workflow_id, json::Value input) {
  auto registered = workflows_.find(workflow_id);
  if (registered == workflows_.end()) return fail("Workflow '" + std::string(workflow_id) + "' not found.");
  WorkflowDefinition definition = registered->second;
  if (Status s = validate_workflow(tasks_, transforms_, definition); !s.ok()) return std::move(s).take_error();

  // The input is stored in state.json, which must read back for the run to go on.
  if (!nests_within(input, kMaxStoredValueDepth)) return fail(input_too_deep_message());

  // Declared before the run folder's guard: a start that fails before its first save removes its
  // new folder while it still holds the run's lock, and lets the lock go after that.
  std::optional<RunWork> work;
  NewRunFolder folder;
  // The run is named after the clock. A name already taken (a second runtime on this workspace
  // read the same tick, or the clock was set back) is never reused: take a new reading, or the
  // next tick when the clock has not moved past the taken one.
  u128 stamp = run_id_clock_();
  std::string run_id;
  for (;;) {
    run_id = "wf-" + u128_to_string(stamp);
    Result<bool> created = store_.create_run_dir(run_id, folder);
    if (!created.ok()) return std::move(created).take_error();
    if (*created) break;
    stamp = std::max(run_id_clock_(), stamp + 100);
  }
  // Held through the drive: a resume of this run by another runtime waits for it.
  work.emplace(store_, run_id, RunFolder::JustMade);
  if (Status held = work->held(); !held.ok()) return std::move(held).take_error();
  if (Status s = store_.save_workflow(run_id, definition); !s.ok()) return std::move(s).take_error();

  WorkflowRunState state;
  insert_run_input(state.context.values, input);
  state.input = std::move(input);
  state.created_at = now_unix_nanos();
  state.updated_at = state.created_at;
  state.workflow_id = definition.id;
  state.run_id = run_id;
  state.status = WorkflowRunStatus::Pending;
  for (const WorkflowNodeDefinition& node : definition.nodes) {
    Result<std::optional<TaskDefinition>> task = resolve_node_task(tasks_, node);
    if (!task.ok()) return std::move(task).take_error();
    NodeRunState node_state;
    node_state.node_id = node.id;
    node_state.status = NodeRunStatus::Pending;
    node_state.output_key = resolve_output_key(node, task->has_value() ? &**task : nullptr);
    state.node_states.insert_or_assign(node.id, std::move(node_state));
  }
  RunDriver driver(*this, &*work);
  if (Status s = driver.save_state(state); !s.ok()) return std::move(s).take_error();
  folder.keep();

  return driver.drive_run(std::move(definition), std::move(state));
}

}  // namespace tovi::core
