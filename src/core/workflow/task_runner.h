// The engine's road to an agent: a TaskRunner runs one attempt of one task node and reports what
// the agent answered.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   class ScriptedRunner : public TaskRunner {
//     Result<TaskRunOutput> execute(const TaskDefinition& task, const TaskRunRequest& request,
//                                   const std::filesystem::path& folder, std::string_view prompt) override;
//   };
//
// The engine calls a runner only from node execution on its worker thread, once per attempt, never
// for two attempts at the same time, and waits for the result. A call may block as long as the
// agent run lasts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/agent/execution_step.h"
#include "core/tooling/task_run_request.h"
#include "core/workflow/task_definition.h"
#include "json/value.h"

namespace tovi::core {

// What a successful task attempt produced.
struct TaskRunOutput {
  std::string content;               // the agent's final answer
  std::string agent_id;              // the agent that ran the attempt
  std::vector<ExecutionStep> steps;  // the agent run's steps; the engine does not read them
  // The node output (after the task's output transform). When it is null there, the engine
  // stores {"agent_id", "attempt", "content", "session_id"} instead.
  json::Value output;
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // Runs one attempt. `task` is the node's resolved task, `request` the attempt's identity,
  // `task_folder` the node's working folder <runs>/<run id>/tasks/<node id> (it exists), `prompt`
  // the rendered task prompt. Every argument is borrowed for the call only. An error text is the
  // attempt's failure, taken unchanged.
  virtual Result<TaskRunOutput> execute(const TaskDefinition& task, const TaskRunRequest& request,
                                        const std::filesystem::path& task_folder, std::string_view prompt) = 0;
};

// The agent session of one task attempt, also recorded in the node state:
// "wf-{run id}-{node id}-attempt-{attempt}".
std::string workflow_session_id(std::string_view run_id, std::string_view node_id, uint64_t attempt);

}  // namespace tovi::core
