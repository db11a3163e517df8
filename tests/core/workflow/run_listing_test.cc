#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/file.h"
#include "core/workflow/workflow_store.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;

WorkflowRunState state(const std::string& run_id, const std::string& workflow_id = "w") {
  WorkflowRunState s;
  s.workflow_id = workflow_id;
  s.run_id = run_id;
  s.input = json::Value::object();
  return s;
}

std::vector<std::string> listed(const WorkflowStore& store) {
  Result<std::vector<WorkflowRunState>> runs = store.list_runs();
  EXPECT_TRUE(runs.ok()) << runs.error();
  std::vector<std::string> out;
  if (runs.ok()) {
    for (const WorkflowRunState& s : *runs) out.push_back(s.run_id + "/" + s.workflow_id);
  }
  return out;
}

TEST(RunListing, MissingOrEmptyRunsFolderGivesNoRuns) {
  TempDir dir;
  WorkflowStore store(dir.path() / "nowhere");
  EXPECT_TRUE(listed(store).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));  // the listing creates nothing
  ASSERT_TRUE(store.ensure_workspace().ok());
  EXPECT_TRUE(listed(store).empty());
}

TEST(RunListing, ListsLoadableRunsByTheirRunIds) {
  TempDir dir;
  WorkflowStore store(dir.path());
  ASSERT_TRUE(store.save_state("b", state("b")).ok());
  ASSERT_TRUE(store.save_state("a", state("a")).ok());
  ASSERT_TRUE(store.save_state("a-1", state("a-1")).ok());
  // A folder named apart from its run_id is listed under the run_id of its file; two folders with
  // one run_id are both listed, in the order of their folder names.
  ASSERT_TRUE(store.save_state("z", state("0-first", "from-z")).ok());
  ASSERT_TRUE(store.save_state("m", state("dup", "from-m")).ok());
  ASSERT_TRUE(store.save_state("c", state("dup", "from-c")).ok());
  // Not runs: a folder without a state, a damaged state, a file, a link to a run folder.
  ASSERT_TRUE(store.create_run_dir("started-only").ok());
  ASSERT_TRUE(store.save_state("damaged", state("damaged")).ok());
  ASSERT_TRUE(write_file_atomic(store.runs_dir() / "damaged" / "state.json", "{\"workflow_id\":").ok());
  ASSERT_TRUE(write_file_atomic(store.runs_dir() / "file", state("file").to_json()).ok());
  fs::create_directory_symlink(store.runs_dir() / "a", store.runs_dir() / "link");
  // A folder whose name the store refuses.
  fs::create_directories(store.runs_dir() / "x:y");
  ASSERT_TRUE(write_file_atomic(store.runs_dir() / "x:y" / "state.json", state("x:y").to_json()).ok());

  EXPECT_EQ(listed(store), (std::vector<std::string>{"0-first/from-z", "a/w", "a-1/w", "b/w", "dup/from-c",
                                                     "dup/from-m"}));
  // Listing changes nothing on disk.
  EXPECT_EQ(*read_file(store.runs_dir() / "damaged" / "state.json"), "{\"workflow_id\":");
  EXPECT_FALSE(fs::exists(store.runs_dir() / "started-only" / "state.json"));
}

TEST(RunListing, EngineRunIdsComeOutInStartOrder) {
  TempDir dir;
  WorkflowStore store(dir.path());
  for (const char* id : {"wf-1734000000000000002", "wf-1734000000000000010", "wf-1734000000000000001"}) {
    ASSERT_TRUE(store.save_state(id, state(id)).ok());
  }
  EXPECT_EQ(listed(store), (std::vector<std::string>{"wf-1734000000000000001/w", "wf-1734000000000000002/w",
                                                     "wf-1734000000000000010/w"}));
}

TEST(RunListing, UnreadableRunsFolderFailsTheListing) {
  TempDir dir;
  WorkflowStore store(dir.path());
  fs::create_directories(store.workflows_dir());
  ASSERT_TRUE(write_file_atomic(store.runs_dir(), "not a folder").ok());
  Result<std::vector<WorkflowRunState>> runs = store.list_runs();
  ASSERT_FALSE(runs.ok());
  EXPECT_EQ(runs.error(), "Failed to read workflow runs: Not a directory (os error 20)");
}

}  // namespace
}  // namespace tovi::core
