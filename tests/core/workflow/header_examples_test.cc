// The code examples in the header comments of the workflow headers marked "(examples compiled in
// tests/core/workflow/header_examples_test.cc)", compiled and run (tests/checks/header_examples.py
// checks that every code line of those examples stands here).
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "core/workflow/conditions.h"
#include "core/workflow/run_state_edits.h"
#include "core/workflow/task_runner.h"
#include "json/reader.h"

namespace tovi::core {
namespace {

// --- core/workflow/task_runner.h ---------------------------------------------------------------
class ScriptedRunner : public TaskRunner {
  Result<TaskRunOutput> execute(const TaskDefinition& task, const TaskRunRequest& request,
                                const std::filesystem::path& folder, std::string_view prompt) override;
};

Result<TaskRunOutput> ScriptedRunner::execute(const TaskDefinition& task, const TaskRunRequest&,
                                              const std::filesystem::path&, std::string_view prompt) {
  return TaskRunOutput{std::string(prompt), task.id, {}, json::Value()};
}

TEST(WorkflowHeaderExamples, AScriptedRunner) {
  ScriptedRunner runner;
  TaskRunner& as_runner = runner;
  TaskDefinition task;
  task.id = "draft";
  Result<TaskRunOutput> out = as_runner.execute(task, TaskRunRequest{"w", "wf-1", "d", 1}, ".", "Write");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content, "Write");
  EXPECT_EQ(out->agent_id, "draft");
}

// --- core/workflow/conditions.h ----------------------------------------------------------------
TEST(WorkflowHeaderExamples, ThreeConditions) {
  json::Object values = json::parse(R"({"input":{"priority":"high"},"review":{"approved":false}})")->as_object();
  evaluate_condition("input.priority == 'high'", values);   // comparison with a literal
  evaluate_condition("context.review.approved", values);    // truth of a path ("context." optional)
  evaluate_condition("!review.approved", values);           // negated truth
  EXPECT_TRUE(evaluate_condition("input.priority == 'high'", values));
  EXPECT_FALSE(evaluate_condition("context.review.approved", values));
  EXPECT_TRUE(evaluate_condition("!review.approved", values));
}

// --- core/workflow/run_state_edits.h ----------------------------------------------------------
TEST(WorkflowHeaderExamples, EditsThroughTheEditorReachTheText) {
  WorkflowRunState state;
  state.run_id = "wf-1";
  state.node_states["review"].node_id = "review";
  RunStateText writer;
  std::string text;
  writer.write(state, text);
  RunStateEditor run(state, writer);
  if (NodeRunState* review = run.edit_node("review")) review->status = NodeRunStatus::Running;
  run.set_value("review", json::Value("approved"));
  run.set_status(WorkflowRunStatus::Paused);
  writer.write(state, text);
  EXPECT_EQ(text, state.to_json_pretty());
  EXPECT_EQ(state.node_states.at("review").status, NodeRunStatus::Running);
  EXPECT_EQ(run.edit_node("absent"), nullptr);
}

}  // namespace
}  // namespace tovi::core
