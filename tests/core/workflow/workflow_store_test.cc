/*
 * Exercises WorkflowStore, which keeps each workflow run in its own folder under the root's runs
 * folder. There it writes the definition, the state, a separate copy of the pending interventions,
 * an events log and a tasks folder. The tests run in a fresh temporary folder through the
 * WorkflowStoreTest fixture, using small helpers that list folder entries, read a file (or show
 * its read error), and build a two-node definition, a run state and a pending intervention. They
 * cover path building without touching disk, run folder creation and name collisions, atomic saves
 * and the order in which they can fail, reuse of StateSaveBuffers to skip rewriting an unchanged
 * interventions file, removal of stale temporary files on resume, load errors, and refusal of ids
 * that are not single plain folder names.
 */
#include "core/workflow/workflow_store.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/file.h"
#include "base/swept_folders.h"
#include "test_support/dead_pid.h"
#include "test_support/outside_edits.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_names.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Lists only the names directly inside dir, without recursing.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A read failure comes back as "<error>", so an equality check that fails still shows why the read
// failed.
std::string contents(const fs::path& path) {
  Result<std::string> bytes = read_file(path);
  return bytes.ok() ? *bytes : "<" + bytes.error() + ">";
}

// The gate node is a human gate, then a task node t writes to output key out and fails the
// workflow on failure. A success edge runs from gate to t, and the whole workflow has retry policy
// 2.
WorkflowDefinition definition() {
  WorkflowDefinition w{"w", "W", {}, {}, RetryPolicy{2}, {}};
  w.nodes.push_back({"gate", HumanGateNode{"Approve?"}, {}, {}, {}});
  w.nodes.push_back({"t", TaskNode{"task", std::nullopt}, "out", {}, FailurePolicy::FailWorkflow});
  w.edges.push_back({"gate", "t", WorkflowEdgeTransition::on_success()});
  return w;
}

WorkflowRunState state(const std::string& run_id) {
  WorkflowRunState s;
  s.workflow_id = "w";
  s.run_id = run_id;
  s.status = WorkflowRunStatus::Running;
  s.created_at = 10;
  s.updated_at = 11;
  s.input = json::Value::object();
  s.context.values["input"] = json::Value::object();
  // The single gate node state is pending with no attempts, and its output key matches its id.
  s.node_states["gate"] = {"gate", NodeRunStatus::Pending, 0, {}, {}, {}, "gate", {}, {}, {}};
  return s;
}

InterventionRequest intervention(const std::string& id) {
  // The intervention always names run wf-1 and node gate, whatever run state it is later put into.
  return {id, "w", "wf-1", "gate", "Approve?", "human_gate", std::nullopt, InterventionStatus::Pending, 12,
          std::nullopt};
}

class WorkflowStoreTest : public ::testing::Test {
 protected:
  // dir is declared before store, so its folder exists by the time store is built from dir.path().
  TempDir dir;
  WorkflowStore store{dir.path()};
  fs::path run(const std::string& id) const { return store.runs_dir() / id; }
};

// The path getters only join names, so nothing is created on disk. An empty root gives a relative
// path, "." is kept as a leading part, and a trailing slash does not double the separator.
TEST(WorkflowStorePaths, JoinsTheRootAndTouchesNothing) {
  TempDir dir;
  WorkflowStore store(dir.path() / "root");
  EXPECT_EQ(store.workflows_dir(), dir.path() / "root" / ".kelvorinth" / "workflows");
  EXPECT_EQ(store.runs_dir(), dir.path() / "root" / ".kelvorinth" / "workflows" / "runs");
  EXPECT_FALSE(fs::exists(dir.path() / "root"));
  EXPECT_EQ(WorkflowStore("").runs_dir(), fs::path(".kelvorinth/workflows/runs"));
  EXPECT_EQ(WorkflowStore(".").runs_dir(), fs::path("./.kelvorinth/workflows/runs"));
  EXPECT_EQ(WorkflowStore("rel/").runs_dir(), fs::path("rel/.kelvorinth/workflows/runs"));

  // The per-run paths return Results because the run id is checked first. A node name with a
  // space, such as "Node A", is accepted as a task folder name.
  EXPECT_EQ(*store.run_state_path("wf-1"), store.runs_dir() / "wf-1" / "state.json");
  EXPECT_EQ(*store.run_events_path("wf-1"), store.runs_dir() / "wf-1" / "events.jsonl");
  EXPECT_EQ(*store.run_workflow_path("wf-1"), store.runs_dir() / "wf-1" / "workflow.json");
  EXPECT_EQ(*store.run_interventions_path("wf-1"), store.runs_dir() / "wf-1" / "interventions.json");
  EXPECT_EQ(*store.run_task_path("wf-1", "Node A"), store.runs_dir() / "wf-1" / "tasks" / "Node A");
  EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

TEST_F(WorkflowStoreTest, EnsureWorkspaceCreatesTheRunsFolderOnce) {
  // A second call succeeds without changes, and only runs is created inside the workflows folder.
  ASSERT_TRUE(store.ensure_workspace().ok());
  ASSERT_TRUE(store.ensure_workspace().ok());
  EXPECT_TRUE(fs::is_directory(store.runs_dir()));
  EXPECT_EQ(entries(store.workflows_dir()), std::set<std::string>{"runs"});

  // When the root is a regular file, creating folders under it fails, and the error carries the
  // system text with code 20.
  ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x").ok());
  Status blocked = WorkflowStore(dir.path() / "file").ensure_workspace();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Failed to create workflow workspace: Not a directory (os error 20)");
}

// Set-up reads no run folder, whatever the runs hold. A resume's first read of the run's
// definition removes what a drive killed in the middle left beside the run's documents; its task
// folders are left to the runs in them.
TEST_F(WorkflowStoreTest, SetUpReadsNoRunAndAResumeSweepsItsRunFolder) {
  // The record of swept folders is kept for the whole process, so it is cleared first; otherwise
  // an earlier test could already have swept wf-1.
  forget_swept_folders_for_testing();
  ASSERT_TRUE(store.create_run_dir("wf-1").ok());
  ASSERT_TRUE(store.save_workflow("wf-1", definition()).ok());
  ASSERT_TRUE(store.save_state("wf-1", state("wf-1")).ok());
  // The 50 extra run folders would push the entry count far past the bound checked below if set-up
  // or a load read every run.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(create_dir_all(run("wf-" + std::to_string(100 + i)) / "tasks").ok());
  const pid_t dead = dead_pid();
  // A temporary name made by a process that no longer exists is stale and should be removed. The
  // file in the task folder has the same kind of name but must survive.
  const fs::path stale = run("wf-1") / temp_name_of("state.json", dead, 7);
  const fs::path task_stale = run("wf-1") / "tasks" / "t" / temp_name_of("out.md", dead, 0);
  // A live process's file, one of another pid namespace's writer, one of the older shape.
  const fs::path kept[] = {run("wf-1") / temp_name_of("state.json", ::getppid(), 1),
                           run("wf-1") / temp_name_of("state.json", dead, 2, other_temp_token()),
                           run("wf-1") / (".state.json.tovi-tmp-" + std::to_string(dead) + "-3"), task_stale};
  for (const fs::path& path : {stale, task_stale}) {
    ASSERT_TRUE(create_dir_all(path.parent_path()).ok());
    ASSERT_TRUE(write_file_atomic(path, "partial").ok());
  }
  for (const fs::path& path : kept) ASSERT_TRUE(write_file_atomic(path, "kept").ok());
  // What follows is a new process: the one that made wf-1 knew it empty and would not walk it.
  forget_swept_folders_for_testing();

  const uint64_t before = directory_entries_swept_for_testing();
  ASSERT_TRUE(store.ensure_workspace().ok());
  ASSERT_TRUE(WorkflowStore(dir.path()).ensure_workspace().ok());
  // Neither the fixture's store nor a second store for the same root reads any entry, so the stale
  // file is still there.
  EXPECT_EQ(directory_entries_swept_for_testing(), before);
  EXPECT_TRUE(fs::exists(stale));

  ASSERT_TRUE(store.load_workflow("wf-1").ok());
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& path : kept) EXPECT_EQ(contents(path), "kept") << path;
  EXPECT_EQ(contents(run("wf-1") / "state.json"), state("wf-1").to_json_pretty());
  // Only that run's folder was read, and only once.
  EXPECT_LT(directory_entries_swept_for_testing() - before, 10u);
  // wf-1 is now recorded as swept, so a stale file written after the first load survives a second
  // load.
  ASSERT_TRUE(write_file_atomic(stale, "partial").ok());
  ASSERT_TRUE(store.load_workflow("wf-1").ok());
  EXPECT_TRUE(fs::exists(stale));
}

TEST_F(WorkflowStoreTest, StartingARunWritesItsFolderAndFiles) {
  Result<bool> created = store.create_run_dir("wf-1");
  ASSERT_TRUE(created.ok()) << created.error();
  // true means the folder was newly made; the tasks folder inside it is made at the same time.
  EXPECT_TRUE(*created);
  ASSERT_TRUE(store.save_workflow("wf-1", definition()).ok());
  ASSERT_TRUE(store.save_state("wf-1", state("wf-1")).ok());
  // save_state also writes interventions.json, as "[]" when nothing is pending. Both the state and
  // the definition are stored in their pretty form.
  EXPECT_EQ(entries(run("wf-1")), (std::set<std::string>{"interventions.json", "state.json", "tasks", "workflow.json"}));
  EXPECT_TRUE(fs::is_directory(run("wf-1") / "tasks"));
  EXPECT_EQ(contents(run("wf-1") / "workflow.json"), definition().to_json_pretty());
  EXPECT_EQ(contents(run("wf-1") / "state.json"), state("wf-1").to_json_pretty());
  EXPECT_EQ(contents(run("wf-1") / "interventions.json"), "[]");

  Result<WorkflowDefinition> snapshot = store.load_workflow("wf-1");
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(*snapshot, definition());
  Result<WorkflowRunState> loaded = store.load_state("wf-1");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, state("wf-1"));
}

TEST_F(WorkflowStoreTest, ANewRunFolderNeverTakesAnExistingName) {
  // Whatever stands under the name, create_run_dir answers "taken" and touches nothing.
  ASSERT_TRUE(*store.create_run_dir("wf-run"));
  ASSERT_TRUE(store.save_state("wf-run", state("wf-run")).ok());
  ASSERT_TRUE(write_file_atomic(run("wf-file"), "x").ok());
  // The link points at a path that does not exist. It still counts as taken, and it is not
  // followed, so nowhere is never created.
  fs::create_symlink(dir.path() / "nowhere", run("wf-link"));
  for (const char* id : {"wf-run", "wf-file", "wf-link"}) {
    Result<bool> created = store.create_run_dir(id);
    ASSERT_TRUE(created.ok()) << id << ": " << created.error();
    EXPECT_FALSE(*created) << id;
  }
  EXPECT_EQ(entries(run("wf-run")), (std::set<std::string>{"interventions.json", "state.json", "tasks"}));
  EXPECT_EQ(contents(run("wf-run") / "state.json"), state("wf-run").to_json_pretty());
  EXPECT_EQ(contents(run("wf-file")), "x");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // A missing runs folder is made first.
  fs::remove_all(store.runs_dir());
  // After the runs folder is removed, create_run_dir makes it again before the run folder.
  EXPECT_TRUE(*store.create_run_dir("wf-new"));
  EXPECT_TRUE(fs::is_directory(run("wf-new") / "tasks"));
}

// A run folder whose "tasks" folder cannot be made is no run: it is removed again. Here the path of
// "tasks" is one byte longer than the system takes a path; the run folder's own path is not.
TEST_F(WorkflowStoreTest, ARunFolderWhoseTasksFolderCannotBeMadeIsRemovedAgain) {
  fs::path root = dir.path();
  while (WorkflowStore(root).runs_dir().native().size() < PATH_MAX - 256) root /= std::string(200, 'd');
  WorkflowStore deep(root);
  const size_t runs_length = deep.runs_dir().native().size();
  // The id length leaves room for the separator, "/tasks" and the "wf-" prefix. With PATH_MAX 4096
  // and a runs path of 3900 bytes, that gives 4096 - 3900 - 1 - 6 - 3 = 186 sevens, and 3900 + 1 +
  // 3 + 186 + 6 = 4096.
  const std::string run_id = "wf-" + std::string(PATH_MAX - runs_length - 1 - "/tasks"s.size() - 3, '7');
  ASSERT_EQ((deep.runs_dir() / run_id / "tasks").native().size(), static_cast<size_t>(PATH_MAX));

  Result<bool> created = deep.create_run_dir(run_id);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "Failed to create workflow run directory: File name too long (os error 36)");
  // The failed run folder was removed again, so the runs folder is empty.
  EXPECT_EQ(entries(deep.runs_dir()), std::set<std::string>{});
}

TEST_F(WorkflowStoreTest, SavingRewritesStateAndInterventions) {
  ASSERT_TRUE(store.create_run_dir("wf-1").ok());
  WorkflowRunState s = state("wf-1");
  s.status = WorkflowRunStatus::Paused;
  s.pending_interventions = {intervention("int-1"), intervention("int-2")};
  ASSERT_TRUE(store.save_state("wf-1", s).ok());
  EXPECT_EQ(contents(run("wf-1") / "state.json"), s.to_json_pretty());
  const std::string interventions = contents(run("wf-1") / "interventions.json");
  // interventions.json holds the pending list on its own as a pretty top-level array, starting "["
  // and ending with the last member's null. The same list sits one level deeper inside state.json.
  EXPECT_EQ(interventions, interventions_to_json_pretty(s.pending_interventions));
  EXPECT_EQ(interventions.substr(0, 20), "[\n  {\n    \"id\": \"int");
  EXPECT_EQ(interventions.substr(interventions.size() - 10), "null\n  }\n]");
  // The state's pending list sits one level deeper inside state.json.
  EXPECT_NE(contents(run("wf-1") / "state.json").find("\"pending_interventions\": [\n    {\n      \"id\": \"int-1\",\n"),
            std::string::npos);

  s.pending_interventions.clear();
  s.status = WorkflowRunStatus::Completed;
  ASSERT_TRUE(store.save_state("wf-1", s).ok());
  // Once the list is cleared, the next save writes "[]" rather than removing the file.
  EXPECT_EQ(contents(run("wf-1") / "interventions.json"), "[]");
  EXPECT_EQ(store.load_state("wf-1")->status, WorkflowRunStatus::Completed);
  // Only the documents remain: no temporary files.
  EXPECT_EQ(entries(run("wf-1")), (std::set<std::string>{"interventions.json", "state.json", "tasks"}));
}

// Kept buffers write the same documents, and leave interventions.json alone when they last gave
// it the same bytes for the same run (the file keeps its inode: it was not replaced).
TEST_F(WorkflowStoreTest, KeptBuffersSkipOnlyAnUnchangedInterventionsFile) {
  ASSERT_TRUE(store.create_run_dir("wf-1").ok());
  ASSERT_TRUE(store.create_run_dir("wf-2").ok());
  // An unchanged inode means the file was left in place; an atomic replace gives it a new one.
  auto ino = [&](const std::string& run_id) {
    struct stat st {};
    EXPECT_EQ(::stat((run(run_id) / "interventions.json").c_str(), &st), 0);
    return st.st_ino;
  };
  StateSaveBuffers buffers;
  WorkflowRunState s = state("wf-1");
  struct Step {
    std::string run_id;
    std::vector<std::string> interventions;
    bool rewritten;
  } steps[] = {
      {"wf-1", {}, true},           // first save through these buffers
      {"wf-1", {}, false},          // same bytes: left alone
      {"wf-1", {"int-1"}, true},    // changed
      {"wf-1", {"int-1"}, false},
      {"wf-2", {"int-1"}, true},    // another run
      {"wf-1", {"int-1"}, true},    // back: these buffers last wrote wf-2
      {"wf-1", {}, true},
  };
  for (const Step& step : steps) {
    s.run_id = step.run_id;
    s.pending_interventions.clear();
    for (const std::string& id : step.interventions) s.pending_interventions.push_back(intervention(id));
    // updated_at grows at every step, so state.json always changes; only interventions.json may be
    // skipped.
    s.updated_at += 100;
    const bool existed = fs::exists(run(step.run_id) / "interventions.json");
    // An absent file is given inode 0, so the first save to a run always counts as a rewrite.
    const auto before = existed ? ino(step.run_id) : 0;
    ASSERT_TRUE(store.save_state(step.run_id, s, buffers).ok());
    EXPECT_EQ(contents(run(step.run_id) / "state.json"), s.to_json_pretty());
    EXPECT_EQ(contents(run(step.run_id) / "interventions.json"), interventions_to_json_pretty(s.pending_interventions));
    EXPECT_EQ(ino(step.run_id) != before, step.rewritten) << step.run_id << " " << step.interventions.size();
    // Events appended through the same buffers go to the run they name.
    ASSERT_TRUE(store.append_event(step.run_id, NodeReadyEvent{step.run_id}, buffers).ok());
  }
  // Six of the seven steps name wf-1, so wf-1's log holds six lines and wf-2's holds one.
  std::string six;
  for (int i = 0; i < 6; ++i) six += "{\"type\":\"node_ready\",\"node_id\":\"wf-1\"}\n";
  EXPECT_EQ(contents(run("wf-1") / "events.jsonl"), six);
  EXPECT_EQ(contents(run("wf-2") / "events.jsonl"), "{\"type\":\"node_ready\",\"node_id\":\"wf-2\"}\n");
  // A run id that names no plain folder is refused with the same text, whatever the buffers hold.
  for (const char* bad : {"", "..", "a/b"}) {
    // The refusal must come before the buffers are used, so buffers holding wf-1's state do not
    // change the error text.
    s.run_id = bad;
    EXPECT_EQ(store.save_state(bad, s, buffers).error(), store.save_state(bad, s).error()) << bad;
    EXPECT_EQ(store.append_event(bad, NodeReadyEvent{"n"}, buffers).error(),
              store.append_event(bad, NodeReadyEvent{"n"}).error()) << bad;
  }
}

// Whatever happens to interventions.json between two saves through kept buffers that would give
// it the same bytes, it ends as the saved state says: the run folder removed (a task's runner may
// do it), the file removed, changed by someone else (also at the same size with the old
// modification time put back), or replaced by a second runtime's save of the same run.
TEST_F(WorkflowStoreTest, InterventionsFileEndsAsTheStateSays) {
  WorkflowRunState asked = state("wf-1");
  asked.pending_interventions = {intervention("int-1")};
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> meanwhile;
  };
  // The cases cover folder removal, file removal, a rewrite by another writer, and another
  // runtime's save with different pending interventions. The edits from kOutsideEdits are added
  // after them.
  std::vector<Case> cases = {
      {"run folder removed", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"file removed", [](const fs::path& folder) { fs::remove(folder / "interventions.json"); }},
      {"file changed", [](const fs::path& folder) {
         ASSERT_TRUE(write_file_atomic(folder / "interventions.json", "[\"changed\"]").ok());
       }},
      {"another runtime's save", [&](const fs::path& folder) {
         StateSaveBuffers other;
         ASSERT_TRUE(store.save_state("wf-1", asked, other).ok());
         // The other buffers wrote int-1, so the file no longer matches the "[]" the first buffers
         // last wrote.
         ASSERT_NE(contents(folder / "interventions.json"), "[]");
       }},
  };
  for (OutsideEdit edit : kOutsideEdits) {
    cases.push_back({std::string("file ") + outside_edit_name(edit), [edit](const fs::path& folder) {
                       ASSERT_TRUE(edit_from_outside(folder / "interventions.json", "{}", edit));
                     }});
  }
  // Each case starts from a fresh run folder and fresh buffers. Its outside change is made between
  // two saves that would give interventions.json the same bytes, and the file must end as the
  // saved state's list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(run("wf-1"));
    ASSERT_TRUE(store.create_run_dir("wf-1").ok());
    StateSaveBuffers buffers;
    WorkflowRunState s = state("wf-1");
    ASSERT_TRUE(store.save_state("wf-1", s, buffers).ok());
    c.meanwhile(run("wf-1"));
    // Only updated_at changes, so the interventions bytes the buffers remember are still the ones
    // they would write.
    s.updated_at += 1;
    ASSERT_TRUE(store.save_state("wf-1", s, buffers).ok());
    Result<WorkflowRunState> saved = store.load_state("wf-1");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, s);
    EXPECT_EQ(contents(run("wf-1") / "interventions.json"), interventions_to_json_pretty(saved->pending_interventions));
  }
}

TEST_F(WorkflowStoreTest, SavingAfterTheRunFolderWasRemovedMakesItAgain) {
  ASSERT_TRUE(store.create_run_dir("wf-1").ok());
  fs::remove_all(run("wf-1"));
  // The save makes the run folder again, but not its tasks folder.
  ASSERT_TRUE(store.save_state("wf-1", state("wf-1")).ok());
  EXPECT_EQ(entries(run("wf-1")), (std::set<std::string>{"interventions.json", "state.json"}));
}

TEST_F(WorkflowStoreTest, LoadingReportsReadAndParseFailures) {
  EXPECT_EQ(store.load_state("missing").error(),
            "Failed to read workflow file: No such file or directory (os error 2)");
  EXPECT_EQ(store.load_workflow("missing").error(),
            "Failed to read workflow file: No such file or directory (os error 2)");
  ASSERT_TRUE(store.create_run_dir("r").ok());
  // Bad JSON is reported as a parse failure, while bytes that are not valid UTF-8 are already a
  // read failure.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Failed to parse workflow file: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "Failed to parse workflow file: expected value at line 1 column 1"},
      {"{\"workflow_id\":\"w\"", "Failed to parse workflow file: EOF while parsing an object at line 1 column 18"},
      {state("r").to_json() + "\n x", "Failed to parse workflow file: trailing characters at line 2 column 2"},
      {"\"\xFF\"", "Failed to read workflow file: stream did not contain valid UTF-8"},
  };
  for (const auto& [bytes, error] : cases) {
    ASSERT_TRUE(write_file_atomic(run("r") / "state.json", bytes).ok());
    ASSERT_TRUE(write_file_atomic(run("r") / "workflow.json", bytes).ok());
    EXPECT_EQ(store.load_state("r").error(), error) << bytes;
    // The other texts fail before any field is read, so both readers give the same error; the
    // texts naming workflow_id are checked only against the state reader.
    if (bytes.find("workflow_id") == std::string::npos) {
      EXPECT_EQ(store.load_workflow("r").error(), error) << bytes;
    }
  }
  // A state file is not a definition: the reader names what it misses.
  ASSERT_TRUE(write_file_atomic(run("r") / "workflow.json", R"({"id":"w"})").ok());
  EXPECT_EQ(store.load_workflow("r").error(), "Failed to parse workflow file: missing field `name` at line 1 column 10");
  fs::create_directories(run("folder") / "state.json");
  EXPECT_EQ(store.load_state("folder").error(), "Failed to read workflow file: Is a directory (os error 21)");
}

TEST_F(WorkflowStoreTest, WriteFailuresNameTheirStep) {
  ASSERT_TRUE(store.create_run_dir("wf-1").ok());
  // A folder standing at the file's path makes the atomic write fail with "Is a directory".
  fs::create_directories(run("wf-1") / "workflow.json");
  EXPECT_EQ(store.save_workflow("wf-1", definition()).error(),
            "Failed to write workflow state: Is a directory (os error 21)");

  // A state that cannot be written leaves interventions.json untouched.
  fs::create_directories(run("wf-1") / "state.json");
  ASSERT_TRUE(write_file_atomic(run("wf-1") / "interventions.json", "old").ok());
  EXPECT_EQ(store.save_state("wf-1", state("wf-1")).error(),
            "Failed to write workflow state: Is a directory (os error 21)");
  EXPECT_EQ(contents(run("wf-1") / "interventions.json"), "old");

  // When interventions.json cannot be written, state.json has already been replaced.
  ASSERT_TRUE(store.create_run_dir("wf-2").ok());
  // Here the second write fails, after state.json has already been replaced with the new state.
  fs::create_directories(run("wf-2") / "interventions.json");
  EXPECT_EQ(store.save_state("wf-2", state("wf-2")).error(),
            "Failed to write workflow state: Is a directory (os error 21)");
  EXPECT_EQ(contents(run("wf-2") / "state.json"), state("wf-2").to_json_pretty());

  // The run folder's place is taken by a file.
  ASSERT_TRUE(write_file_atomic(run("wf-3"), "x").ok());
  // Only the start of the message is fixed, and the file standing where the run folder should be
  // is left as it was.
  EXPECT_EQ(store.save_state("wf-3", state("wf-3")).error().rfind("Failed to create workflow directory: ", 0), 0u);
  EXPECT_EQ(contents(run("wf-3")), "x");
}

TEST_F(WorkflowStoreTest, RefusesIdsThatAreNotSinglePlainNames) {
  ASSERT_TRUE(store.ensure_workspace().ok());
  ASSERT_TRUE(store.create_run_dir("ok").ok());
  // Refused: the empty name, "." and "..", any forward or backward slash, any colon, and any NUL
  // byte.
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "../x", "/abs", "a\\b", "\\lead", "C:", "C:x", "a:b",
                                        // A NUL would cut the name short at the file system.
                                        "ok\0"s, "..\0"s, "\0"s, "a\0b"s};
  // Every path getter and every method that reads or writes a run refuses with the same text
  // before touching disk. A bad node name given to run_task_path gets its own message.
  for (const std::string& id : bad) {
    const std::string refused = "Workflow run id '" + id + "' is not a valid run folder name.";
    EXPECT_EQ(store.run_state_path(id).error(), refused);
    EXPECT_EQ(store.run_events_path(id).error(), refused);
    EXPECT_EQ(store.run_workflow_path(id).error(), refused);
    EXPECT_EQ(store.run_interventions_path(id).error(), refused);
    EXPECT_EQ(store.run_task_path(id, "n").error(), refused);
    EXPECT_EQ(store.create_run_dir(id).error(), refused);
    EXPECT_EQ(store.save_workflow(id, definition()).error(), refused);
    EXPECT_EQ(store.save_state(id, state(id)).error(), refused);
    EXPECT_EQ(store.load_state(id).error(), refused);
    EXPECT_EQ(store.load_workflow(id).error(), refused);
    EXPECT_EQ(store.append_event(id, NodeReadyEvent{"n"}).error(), refused);
    EXPECT_EQ(store.run_task_path("ok", id).error(), "Workflow node '" + id + "' is not a valid task workspace name.");
  }
  // Nothing was made anywhere: not in the runs folder, not above it.
  EXPECT_EQ(entries(store.runs_dir()), std::set<std::string>{"ok"});
  EXPECT_EQ(entries(store.workflows_dir()), std::set<std::string>{"runs"});
  EXPECT_EQ(entries(run("ok")), std::set<std::string>{"tasks"});
  EXPECT_TRUE(is_plain_folder_name("wf-1734567890123456789"));
  // Names made of dots only beyond "..", names with a leading dot, and names with spaces are still
  // plain folder names.
  EXPECT_TRUE(is_plain_folder_name("...") && is_plain_folder_name(".hidden") && is_plain_folder_name("a b"));
}

}  // namespace
}  // namespace tovi::core
