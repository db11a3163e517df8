/*
 * Checks WorkflowRuntimeBuilder. Its setters gather a workspace root, tasks, workflows, transforms
 * and a task runner, and build(), called on the moved builder, returns a WorkflowRuntime or an
 * error. The tests set the order build() follows: it checks the runner before touching the disk,
 * then creates or reuses the runs folder under the root, then validates workflows in id order
 * against the registered tasks. Later entries under the same key replace earlier ones. Smaller
 * tests cover the id-ordered workflow listing, the step of now_unix_nanos and the format of
 * workflow session ids.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/stale_temp_files.h"
#include "core/workflow/engine_test_support.h"
#include "core/workflow/run_driver.h"
#include "core/workflow/workflow_clock.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;
using engine_testing::definition;
using engine_testing::ScriptedRunner;
using engine_testing::simple_task;

// Runs the test body with the process's current folder set to a temporary folder.
class InTempFolder {
 public:
  // The old folder is read in the initialiser list, before the body switches folders, so the
  // destructor can go back to it.
  InTempFolder() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary folder before dir_ is destroyed.
  ~InTempFolder() { fs::current_path(previous_); }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path previous_;
};

// Makes a workflow with one task node, n, pointing at task_id, by splicing both ids into JSON
// text.
WorkflowDefinition uses_task(const std::string& workflow_id, const std::string& task_id) {
  return definition(R"({"id":")" + workflow_id + R"(","name":"W","nodes":[{"id":"n","kind":"task","task_id":")" +
                    task_id + R"("}]})");
}

TEST(WorkflowRuntimeBuilder, RequiresATaskRunnerBeforeTouchingTheDisk) {
  TempDir dir;
  WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(dir.path() / "root");
  Result<WorkflowRuntime> built = std::move(builder).build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "WorkflowRuntimeBuilder requires a task runner.");
  // The missing runner is reported before any folder is made, so the root never appears.
  EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

TEST(WorkflowRuntimeBuilder, CreatesTheRunsFolderUnderTheCurrentFolderByDefault) {
  InTempFolder here;
  for (bool explicit_empty_root : {false, true}) {
    WorkflowRuntimeBuilder builder;
    builder.with_task_runner(std::make_shared<ScriptedRunner>());
    // Leaving the root unset and setting it to the empty path both put the runs folder under the
    // current folder. On the second pass that folder already exists.
    if (explicit_empty_root) builder.with_workspace_root("");
    Result<WorkflowRuntime> built = std::move(builder).build();
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_TRUE(fs::is_directory(here.path() / ".kelvorinth" / "workflows" / "runs"));
    // A relative root stays relative.
    EXPECT_TRUE(built->store().runs_dir().is_relative());
  }
}

TEST(WorkflowRuntimeBuilder, ReusesAnExistingRunsFolderAndFailsOnAFileInTheWay) {
  TempDir dir;
  // A runs folder that already holds a run is reused, and the run's folder is left in place.
  fs::create_directories(dir.path() / "a" / ".kelvorinth" / "workflows" / "runs" / "wf-1");
  WorkflowRuntimeBuilder reuse;
  reuse.with_workspace_root(dir.path() / "a").with_task_runner(std::make_shared<ScriptedRunner>());
  EXPECT_TRUE(std::move(reuse).build().ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / ".kelvorinth" / "workflows" / "runs" / "wf-1"));

  fs::create_directories(dir.path() / "b");
  // A regular file where the first folder should be makes folder creation fail. Only the message
  // prefix is checked.
  ASSERT_TRUE(write_file_atomic(dir.path() / "b" / ".kelvorinth", "not a folder").ok());
  WorkflowRuntimeBuilder blocked;
  blocked.with_workspace_root(dir.path() / "b").with_task_runner(std::make_shared<ScriptedRunner>());
  Result<WorkflowRuntime> built = std::move(blocked).build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().rfind("Failed to create workflow workspace: ", 0), 0u) << built.error();
}

// However many runs and task folders the workspace holds, building a runtime reads none of them.
TEST(WorkflowRuntimeBuilder, ReadsNoRunFolder) {
  TempDir dir;
  const fs::path runs = dir.path() / ".kelvorinth" / "workflows" / "runs";
  for (int i = 0; i < 30; ++i) {
    fs::create_directories(runs / ("wf-" + std::to_string(i)) / "tasks" / "n");
    ASSERT_TRUE(write_file_atomic(runs / ("wf-" + std::to_string(i)) / "tasks" / "n" / "out.md", "x").ok());
  }
  // Comparing the sweep counter before and after shows that build() swept no directory entries,
  // despite 30 run folders with files.
  const uint64_t before = directory_entries_swept_for_testing();
  WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(dir.path()).with_task_runner(std::make_shared<ScriptedRunner>());
  ASSERT_TRUE(std::move(builder).build().ok());
  EXPECT_EQ(directory_entries_swept_for_testing(), before);
}

TEST(WorkflowRuntimeBuilder, ValidatesWorkflowsInIdOrderAfterCreatingTheFolder) {
  TempDir dir;
  WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(dir.path()).with_task_runner(std::make_shared<ScriptedRunner>());
  // The workflows are added as b then a, yet the error names a, which shows that validation runs
  // in id order. The runs folder exists by then, so it is created before validation.
  builder.with_workflow(uses_task("b", "missing-b")).with_workflow(uses_task("a", "missing-a"));
  Result<WorkflowRuntime> built = std::move(builder).build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "Workflow 'a' references unknown task 'missing-a'.");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".kelvorinth" / "workflows" / "runs"));
}

TEST(WorkflowRuntimeBuilder, ExaminesRegisteredTasksOnlyThroughWorkflows) {
  TempDir dir;
  TaskDefinition blank = simple_task("blank");
  blank.target = AgentIdTarget{""};
  WorkflowRuntimeBuilder builder;
  // The workflow comes before the task it uses; the task's empty agent id is not examined.
  builder.with_workspace_root(dir.path())
      .with_workflow(uses_task("w", "blank"))
      .with_task(blank)
      .with_task(simple_task("unused"))
      .with_task_runner(std::make_shared<ScriptedRunner>());
  Result<WorkflowRuntime> built = std::move(builder).build();
  ASSERT_TRUE(built.ok()) << built.error();
  // Both registered tasks are kept, including the one no workflow uses.
  EXPECT_EQ(built->tasks().size(), 2u);
  EXPECT_EQ(built->list_workflows().size(), 1u);
}

TEST(WorkflowRuntimeBuilder, LaterEntriesReplaceEarlierOnes) {
  TempDir dir;
  WorkflowRuntimeBuilder builder;
  WorkflowDefinition first = uses_task("w", "t");
  WorkflowDefinition second = first;
  second.name = "second";
  builder.with_workspace_root(dir.path())
      .with_task(simple_task("t", "first"))
      .with_task(simple_task("t", "second"))
      .with_workflow(first)
      .with_workflow(second)
      .with_transform("identity", std::make_shared<ExtractContentTransform>())
      .with_task_runner(std::make_shared<ScriptedRunner>());
  Result<WorkflowRuntime> built = std::move(builder).build();
  ASSERT_TRUE(built.ok()) << built.error();
  // For the same task id, workflow id or transform name, the later call wins.
  EXPECT_EQ(built->tasks().at("t").prompt, "second");
  EXPECT_EQ(built->workflows().at("w").name, "second");
  // The transform registered as identity is an ExtractContentTransform, so {"content":1} yields 1
  // through RunDriver.
  Result<json::Value> replaced = RunDriver(*built).apply_transform("identity", engine_testing::parse(R"({"content":1})"), {});
  EXPECT_EQ(*replaced, json::Value::from_u64(1));
}

TEST(WorkflowRuntime, ListsWorkflowsInIdOrder) {
  TempDir dir;
  WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(dir.path()).with_task_runner(std::make_shared<ScriptedRunner>());
  for (const char* id : {"b", "a", "B", "aa"}) {
    builder.with_workflow(definition(R"({"id":")" + std::string(id) + R"(","name":"n"})"));
  }
  Result<WorkflowRuntime> built = std::move(builder).build();
  ASSERT_TRUE(built.ok()) << built.error();
  std::vector<std::string> ids;
  for (const WorkflowDefinition* d : built->list_workflows()) ids.push_back(d->id);
  // Ids compare byte by byte, so upper-case B sorts before a, and a sorts before aa.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "aa", "b"}));
}

TEST(NowUnixNanos, CountsInStepsOfOneHundred) {
  for (int i = 0; i < 10; ++i) {
    std::string digits = u128_to_string(now_unix_nanos());
    ASSERT_GE(digits.size(), 3u);
    // Each of ten readings must end in two zero digits, which shows the clock steps in hundreds of
    // nanoseconds. u128_to_string gives the full decimal value.
    EXPECT_EQ(digits.substr(digits.size() - 2), "00");
  }
}

TEST(WorkflowSessionId, NamesRunNodeAndAttempt) {
  // The id joins 'wf-', the run id, the node id and 'attempt-' plus the number with hyphens, so a
  // run id that already starts with wf- gives wf-wf-.
  EXPECT_EQ(workflow_session_id("wf-1700", "draft", 3), "wf-wf-1700-draft-attempt-3");
}

}  // namespace
}  // namespace tovi::core
