// The workflow engine: registered tasks, workflows and transforms, the run store, the task runner
// that reaches the agents, and every operation on runs.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   WorkflowRuntimeBuilder builder;
//   builder.with_workspace_root(root).with_task(task).with_workflow(definition).with_task_runner(runner);
//   Result<WorkflowRuntime> runtime = std::move(builder).build();
//   Result<WorkflowResponse> run = runtime->start("review", input);        // drives until done or paused
//   Result<WorkflowRunState> answered = runtime->submit_intervention(run->run_id, id, "approve");  // stored only
//   Result<WorkflowResponse> more = runtime->resume(run->run_id);          // applies it, drives on
//
// A run lives in its folder <root>/.kelvorinth/workflows/runs/<run id>/ (workflow.json, state.json,
// interventions.json, events.jsonl, tasks/<node id>/); the runtime keeps nothing per run. Its
// registries never change after the build.
//
// Threading: a runtime belongs to one thread (the workflow worker) and serves one operation at a
// time; operations block on file work and on the task runner. A start, a resume and an answer hold
// their run's lock (RunLock) from their first read of the run's files to their end, so that the
// operations on one run by several runtimes, in one process or several, follow each other; inspect
// and list take no lock and never wait. Each of the three is a work of its own (`RunWork`), asked
// for by whatever the thread serves: one asked for, through host callbacks, by the drive that holds
// the run's lock (a task's model asking another runtime to resume or answer its own run) fails at
// once with the lock's error instead of waiting for a drive that waits for it; so does a lock that
// cannot be taken at all.
//
// Failures are texts. Within a run, a node attempt that fails (runner, transform, task folder) is
// an ordinary outcome handled by retries and failure policies; an error (a file that cannot be
// written, a definition that does not fit the state) ends the operation, and the run keeps its
// last saved state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time_ns.h"
#include "core/workflow/task_definition.h"
#include "core/workflow/task_runner.h"
#include "core/workflow/transforms.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_event.h"
#include "core/workflow/workflow_event_listener.h"
#include "core/workflow/workflow_request.h"
#include "core/workflow/workflow_run_state.h"
#include "core/workflow/workflow_store.h"
#include "core/workflow/workflow_validation.h"
#include "json/value.h"

namespace tovi::core {

// Registered workflows by id, in ascending byte order; ids match exactly.
using WorkflowMap = std::map<std::string, WorkflowDefinition, std::less<>>;

// The clock whose reading names a new run "wf-{}" (nanoseconds since 1970, in ticks of 100 ns).
using RunIdClock = std::function<u128()>;

// A node attempt that produced no output; its text goes through retries and the failure policy.
struct AttemptFailure {
  std::string text;
};

// What the kind-specific work of a node attempt produced: an output, or a failure.
using NodeKindResult = std::variant<json::Value, AttemptFailure>;

class WorkflowRuntime {
 public:
  WorkflowRuntime(WorkflowRuntime&&) noexcept = default;
  WorkflowRuntime& operator=(WorkflowRuntime&&) noexcept = default;
  WorkflowRuntime(const WorkflowRuntime&) = delete;
  WorkflowRuntime& operator=(const WorkflowRuntime&) = delete;

  const TaskMap& tasks() const { return tasks_; }
  const WorkflowMap& workflows() const { return workflows_; }
  const TransformMap& transforms() const { return transforms_; }
  const WorkflowStore& store() const { return store_; }

  // --- Operations on runs --------------------------------------------------------------------

  // Creates a run of the registered workflow (its folder, workflow.json, the first state.json) and
  // drives it until it completes, fails or pauses. The run folder is always a new one: a name that
  // is taken is passed over for the next free one. A start that fails before the first state.json
  // is in place removes the folder it made (nothing in it could be resumed); one that fails later
  // leaves a run to resume. "Workflow '{}' not found.", validation texts, the input-depth text
  // (before anything is written), store texts, driver texts.
  Result<WorkflowResponse> start(std::string_view workflow_id, json::Value input);

  // Drives a stored run on from its state, with the definition it was started with, both read once
  // any other drive of the run (or answer to it) has ended. The events are those of this call
  // only. A state whose run_id is not the requested id (a copied or renamed run folder) is refused
  // before anything is written. "Workflow run id '{}' is not a valid run folder name.", the
  // store's read texts, validation texts, the run id mismatch, driver texts.
  Result<WorkflowResponse> resume(std::string_view run_id);

  // The stored state of a run, as it is; writes nothing.
  Result<WorkflowRunState> inspect(std::string_view run_id) const;

  // Every stored run whose state loads, ascending by run id.
  Result<std::vector<WorkflowRunState>> list_runs() const;

  // The registered workflows in ascending id order. Never fails.
  std::vector<const WorkflowDefinition*> list_workflows() const;

  // Stores a person's answer to a pending intervention (the run is not driven; the next resume
  // applies it) and returns the saved state. Waits for a drive of the run that is under way, and
  // answers from the state it left. "Intervention '{}' not found for run '{}'."
  Result<WorkflowRunState> submit_intervention(std::string_view run_id, std::string_view intervention_id,
                                               std::optional<std::string> response);

 private:
  friend class WorkflowRuntimeBuilder;
  friend class RunDriver;  // drives runs over the registries, store, runner and listener
  WorkflowRuntime(TaskMap tasks, WorkflowMap workflows, TransformMap transforms, WorkflowStore store,
                  std::shared_ptr<TaskRunner> task_runner, std::shared_ptr<WorkflowEventListener> event_listener,
                  RunIdClock run_id_clock);

  TaskMap tasks_;
  WorkflowMap workflows_;
  TransformMap transforms_;
  WorkflowStore store_;
  std::shared_ptr<TaskRunner> task_runner_;
  std::shared_ptr<WorkflowEventListener> event_listener_;
  RunIdClock run_id_clock_;
};

// Assembles a WorkflowRuntime. Starts with the built-in transforms "identity" and
// "extract_content"; the with_ operations only store (a later entry with the same id replaces an
// earlier one) and check nothing.
class WorkflowRuntimeBuilder {
 public:
  WorkflowRuntimeBuilder();

  // The folder under which .kelvorinth/workflows/runs lies; "." when none is set. Stored as given.
  WorkflowRuntimeBuilder& with_workspace_root(std::filesystem::path root);
  WorkflowRuntimeBuilder& with_task(TaskDefinition task);
  WorkflowRuntimeBuilder& with_workflow(WorkflowDefinition definition);
  WorkflowRuntimeBuilder& with_transform(std::string id, std::shared_ptr<WorkflowTransform> transform);
  WorkflowRuntimeBuilder& with_task_runner(std::shared_ptr<TaskRunner> runner);
  // A receiver of every event; runtimes are built without one unless it is given here.
  WorkflowRuntimeBuilder& with_event_listener(std::shared_ptr<WorkflowEventListener> listener);
  // The clock that names new runs; now_unix_nanos unless given (tests give one that stands still or
  // goes back).
  WorkflowRuntimeBuilder& with_run_id_clock(RunIdClock clock);

  // Checks for a task runner ("WorkflowRuntimeBuilder requires a task runner."), creates the runs
  // folder ("Failed to create workflow workspace: {}"), then validates every workflow in ascending
  // id order (the first validation text). Consumes the builder.
  Result<WorkflowRuntime> build() &&;

 private:
  TaskMap tasks_;
  WorkflowMap workflows_;
  TransformMap transforms_;
  std::optional<std::filesystem::path> workspace_root_;
  std::shared_ptr<TaskRunner> task_runner_;
  std::shared_ptr<WorkflowEventListener> event_listener_;
  RunIdClock run_id_clock_;
};

// `WorkflowRuntime::inspect` over a store alone: any thread may ask it, since a store keeps nothing
// but its paths.
Result<WorkflowRunState> inspect_run(const WorkflowStore& store, std::string_view run_id);

// Stores the run input under "input" in the context values, replacing any value there.
void insert_run_input(json::Object& values, json::Value input);

}  // namespace tovi::core
