// Fixtures for the workflow engine tests: a scripted task runner, definitions from JSON text and a
// runtime over a temporary workspace.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomic_write.h"
#include "base/file.h"
#include "core/workflow/run_state_text.h"
#include "core/workflow/task_runner.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_runtime.h"
#include "json/writer.h"
#include "json/reader.h"
#include "test_support/folder_snapshot.h"
#include "test_support/temp_dir.h"

namespace tovi::core::engine_testing {

// One call that the scripted runner received.
struct RunnerCall {
  std::string task_id;
  TaskRunRequest request;
  std::filesystem::path folder;
  std::string prompt;
  bool folder_existed = false;
};

// Answers each attempt from a script: per node id, a queue of results; a node without a scripted
// result gets {content "done:<node>", agent "agent-1", output null}.
class ScriptedRunner final : public TaskRunner {
 public:
  Result<TaskRunOutput> execute(const TaskDefinition& task, const TaskRunRequest& request,
                                const std::filesystem::path& task_folder, std::string_view prompt) override {
    calls.push_back({task.id, request, task_folder, std::string(prompt), std::filesystem::is_directory(task_folder)});
    auto& queue = script[request.node_id];
    if (queue.empty()) return TaskRunOutput{"done:" + request.node_id, "agent-1", {}, json::Value()};
    Result<TaskRunOutput> next = std::move(queue.front());
    queue.pop_front();
    return next;
  }

  // Queues results for a node.
  void then_fail(const std::string& node_id, std::string error) { script[node_id].push_back(fail(std::move(error))); }
  void then_output(const std::string& node_id, json::Value output, std::string content = "answer") {
    script[node_id].push_back(TaskRunOutput{std::move(content), "agent-1", {}, std::move(output)});
  }

  std::vector<std::string> called_nodes() const {
    std::vector<std::string> nodes;
    for (const RunnerCall& call : calls) nodes.push_back(call.request.node_id);
    return nodes;
  }

  std::map<std::string, std::deque<Result<TaskRunOutput>>> script;
  std::vector<RunnerCall> calls;
};

inline WorkflowDefinition definition(std::string_view text) {
  Result<WorkflowDefinition> d = WorkflowDefinition::from_json(text);
  EXPECT_TRUE(d.ok()) << d.error();
  return d.ok() ? std::move(d).value() : WorkflowDefinition{};
}

inline TaskDefinition task(std::string_view text) {
  Result<TaskDefinition> t = TaskDefinition::from_json(text);
  EXPECT_TRUE(t.ok()) << t.error();
  return t.ok() ? std::move(t).value() : TaskDefinition{};
}

// A task for the agent "agent-1" with the given prompt and extra members.
inline TaskDefinition simple_task(const std::string& id, const std::string& prompt = "Do it",
                                  const std::string& extra = "") {
  return task(R"({"id":")" + id + R"(","target":{"type":"agent_id","value":"agent-1"},"prompt":)" +
              json::quoted(prompt) + extra + "}");
}

inline json::Value parse(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? std::move(v).value() : json::Value();
}

// The "type" of every event, in order.
inline std::vector<std::string> event_types(const std::vector<WorkflowEvent>& events) {
  std::vector<std::string> types;
  for (const WorkflowEvent& e : events) types.push_back(workflow_event_type(e));
  return types;
}

// Each event as its compact JSON line.
inline std::vector<std::string> event_lines(const std::vector<WorkflowEvent>& events) {
  std::vector<std::string> lines;
  for (const WorkflowEvent& e : events) lines.push_back(workflow_event_to_json(e));
  return lines;
}

// The lines of a run's events.jsonl.
inline std::vector<std::string> log_lines(const WorkflowRuntime& runtime, const std::string& run_id) {
  Result<std::string> text = read_file(runtime.store().runs_dir() / run_id / "events.jsonl");
  std::vector<std::string> lines;
  if (!text.ok()) return lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A runtime over a temporary workspace with a scripted runner. Every save checks its state.json
// text against a fresh write of the whole state, in every build (see RunStateText): a change the
// driver did not mark stops the test program.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() { RunStateText::set_checking_for_testing(true); }

  // Builds the runtime from the tasks and workflows given; fails the test when the build fails.
  WorkflowRuntime& build(std::vector<WorkflowDefinition> workflows, std::vector<TaskDefinition> tasks = {}) {
    WorkflowRuntimeBuilder builder;
    builder.with_workspace_root(dir.path()).with_task_runner(runner);
    if (run_id_clock) builder.with_run_id_clock(run_id_clock);
    for (TaskDefinition& t : tasks) builder.with_task(std::move(t));
    for (WorkflowDefinition& w : workflows) builder.with_workflow(std::move(w));
    Result<WorkflowRuntime> built = std::move(builder).build();
    EXPECT_TRUE(built.ok()) << built.error();
    if (!built.ok()) throw std::runtime_error(built.error());
    runtime = std::make_unique<WorkflowRuntime>(std::move(built).value());
    return *runtime;
  }

  // Starts the workflow and expects success.
  WorkflowResponse start(const std::string& workflow_id, json::Value input = json::Value::object()) {
    Result<WorkflowResponse> response = runtime->start(workflow_id, std::move(input));
    EXPECT_TRUE(response.ok()) << response.error();
    if (!response.ok()) throw std::runtime_error(response.error());
    return std::move(response).value();
  }

  WorkflowResponse resume(const std::string& run_id) {
    Result<WorkflowResponse> response = runtime->resume(run_id);
    EXPECT_TRUE(response.ok()) << response.error();
    if (!response.ok()) throw std::runtime_error(response.error());
    return std::move(response).value();
  }

  WorkflowRunState inspect(const std::string& run_id) {
    Result<WorkflowRunState> state = runtime->inspect(run_id);
    EXPECT_TRUE(state.ok()) << state.error();
    if (!state.ok()) throw std::runtime_error(state.error());
    return std::move(state).value();
  }

  // Answers the run's only pending intervention (the first one when several wait).
  WorkflowRunState answer(const std::string& run_id, std::optional<std::string> response, size_t index = 0) {
    WorkflowRunState state = inspect(run_id);
    EXPECT_LT(index, state.pending_interventions.size());
    Result<WorkflowRunState> answered =
        runtime->submit_intervention(run_id, state.pending_interventions.at(index).id, std::move(response));
    EXPECT_TRUE(answered.ok()) << answered.error();
    if (!answered.ok()) throw std::runtime_error(answered.error());
    return std::move(answered).value();
  }

  std::filesystem::path run_dir(const std::string& run_id) const { return runtime->store().runs_dir() / run_id; }

  TempDir dir;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  RunIdClock run_id_clock;  // the runtime's own clock unless a test sets one before build()
  std::unique_ptr<WorkflowRuntime> runtime;
};

}  // namespace tovi::core::engine_testing
