// The workflow worker's task runner: runs one attempt of a task node as an ordinary agent run on
// the agent that the task's target names, through that agent's own worker.
//
// For each attempt it picks the registration (by exact agent id, or the one registration that has
// every required capability), sends the agent's worker a run request in the session
// "wf-{run id}-{node id}-attempt-{attempt}" with the node's task folder as the run's workspace and
// the attempt as its workflow task, for the drive the thread serves (its current work, so that the
// run's host callbacks are works asked for by the drive), blocks until the answer arrives, and
// judges it with
// `core::run_failed`: a failed run is a failed attempt whose text is the trimmed answer; anything
// else is the attempt's output {"agent_id", "attempt", "content", "session_id"}.
//
// The executor is fixed once built; it holds one reference per agent, so the agents and their
// workers live as long as it does. It runs on the workflow worker thread only, one attempt at a
// time; the only locks it takes are the agent's request-sender mutex, for the send alone, and the
// mutex of the work the agent's worker serves, for one look before it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bindings/exported_object.h"
#include "bindings/tovi_agent.h"
#include "bindings/workflow_registration.h"
#include "core/agent/execution_step.h"
#include "core/workflow/task_runner.h"

namespace tovi::bindings {

// Registered agents by their workflow agent id (exact text).
using WorkflowAgentMap = std::map<std::string, ObjectRef<ToviAgent>, std::less<>>;

class WorkflowAgentExecutor final : public core::TaskRunner {
 public:
  // `registrations` in the order of the runtime's agents; `agents` keyed by the same ids.
  WorkflowAgentExecutor(std::vector<WorkflowRegistration> registrations, WorkflowAgentMap agents);

  Result<core::TaskRunOutput> execute(const core::TaskDefinition& task, const core::TaskRunRequest& request,
                                      const std::filesystem::path& task_folder, std::string_view prompt) override;

  // The registration that runs tasks with this target:
  // "Workflow target agent '{}' not found.", "No agent matched workflow capabilities: {}",
  // "Multiple agents matched workflow capabilities {}: {}".
  Result<const WorkflowRegistration*> select_agent(const core::TaskTarget& target) const;

 private:
  std::vector<WorkflowRegistration> registrations_;
  WorkflowAgentMap agents_;
};

}  // namespace tovi::bindings
