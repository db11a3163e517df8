// The workflow store: every workflow run on disk, one folder per run under
// <root>/.kelvorinth/workflows/runs/<run id>/:
//   workflow.json       the definition the run was started with (pretty), written once
//   state.json          the run state (pretty), rewritten at every save
//   interventions.json  the state's pending interventions (pretty array, "[]" when none), written
//                       right after state.json (saves through kept buffers skip it when they
//                       wrote the same bytes to the very file that is there)
//   events.jsonl        one compact event per line, appended
//   tasks/<node id>/    the working folder of each task node
// and beside the run folders the empty lock file ".run-locks" of the runs' locks (RunLock), made
// by the first lock; a file, so never taken for a run.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   WorkflowStore store(root);                       // computes the two folders, touches nothing
//   if (Status s = store.ensure_workspace(); !s.ok()) return s;
//   Result<bool> made = store.create_run_dir(run_id);  // false when the name is taken: a start never
//                                                      // takes over an existing run
//   if (Status s = store.save_workflow(run_id, definition); !s.ok()) return s;
//   if (Status s = store.save_state(run_id, state); !s.ok()) return s;
//   Result<WorkflowRunState> loaded = store.load_state(run_id);
//
// The store keeps nothing but its two paths: every read goes to the file, every document write
// replaces the whole file (written to a temporary file beside it and renamed over it, so a crash
// leaves the old or the new document, never a torn one), every event is one append. Nothing is
// ever deleted but what writers killed in the middle left (see load_workflow) and the folder of a
// run whose start failed before its state was first saved (NewRunFolder). Run ids and node
// ids name folders unchanged and must be single plain names (not empty, not "." or "..", without
// "/", "\", ":" or NUL); any other id is refused before a path is built.
//
// Operations block the calling thread on the file system. The store has no lock of its own:
// within one workflow runtime its operations never overlap, and the runtime's operations that
// rewrite a run hold the run's lock (RunLock, the run id's name in ".run-locks"), so that runtimes
// sharing a root, in one process or several, take turns on a run. Failures are the texts below,
// each ending with the cause's message ("No such file or directory (os error 2)").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/kept_file.h"
#include "base/result.h"
#include "core/workflow/new_run_folder.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_event.h"
#include "core/workflow/run_state_text.h"
#include "core/workflow/workflow_run_state.h"

namespace tovi::core {

// The buffers of one run's saves, kept across them: each save writes its texts into them (their
// capacity stays for the next save; the state's pieces that did not change are not written
// again, and the state's pieces go to the file without being joined), and they remember the
// bytes their last save gave interventions.json and the file it wrote, so that a save that would
// write the same bytes again leaves the file alone while it is still exactly that file.
struct StateSaveBuffers {
  // The paths of the run's rewritten and appended files, worked out at the first save or append
  // of a run and kept while the run id stays the same.
  struct RunPaths {
    std::string run_id;  // empty until worked out
    std::filesystem::path state;
    std::filesystem::path interventions;
    std::filesystem::path events;
  };
  RunPaths paths;
  RunStateText state_writer;
  std::string interventions_text;
  KeptFile interventions_file;        // the interventions.json the last save wrote
  std::string written_interventions;  // its bytes (valid while interventions_file remembers it)
};

// The name of a run's state file in its folder; a C string, so that it is looked for without
// building a path (new_run_folder.h).
inline constexpr char kRunStateFileName[] = "state.json";

class WorkflowStore {
 public:
  // workflows_dir = root/.kelvorinth/workflows, runs_dir = workflows_dir/runs; the root is used
  // as given (a relative root stays relative, an empty one is the current folder).
  explicit WorkflowStore(std::filesystem::path root);

  const std::filesystem::path& workflows_dir() const { return workflows_dir_; }
  const std::filesystem::path& runs_dir() const { return runs_dir_; }

  // Creates runs_dir with every missing folder above it; reads no folder, so it costs the same
  // whatever the runs hold. "Failed to create workflow workspace: {}".
  Status ensure_workspace() const;

  // Paths of the run's files, or the refusal of the run id (and of the node id).
  Result<std::filesystem::path> run_state_path(std::string_view run_id) const;
  Result<std::filesystem::path> run_events_path(std::string_view run_id) const;
  Result<std::filesystem::path> run_workflow_path(std::string_view run_id) const;
  Result<std::filesystem::path> run_interventions_path(std::string_view run_id) const;
  // runs_dir/run id/tasks/node id; the caller creates the folder.
  Result<std::filesystem::path> run_task_path(std::string_view run_id, std::string_view node_id) const;

  // Creates a new run folder with its "tasks" folder: true when it made the run folder, false when
  // that name is already taken (by a folder or anything else), in which case nothing is touched.
  // The run folder is made with one exclusive step, so two runtimes on one root never share it.
  // runs_dir is made first when missing. "Failed to create workflow run directory: {}".
  // From the moment the run folder is made, `folder` (which answers for no folder yet) answers for
  // it (new_run_folder.h): when this call fails or throws afterwards (the "tasks" folder cannot be
  // made), or the start fails before the run's state is first saved, the folder goes again.
  Result<bool> create_run_dir(std::string_view run_id, NewRunFolder& folder) const;
  // The same for a folder the caller keeps once it is made whole.
  Result<bool> create_run_dir(std::string_view run_id) const;

  // Writes workflow.json. Failures as for save_state.
  Status save_workflow(std::string_view run_id, const WorkflowDefinition& definition) const;
  // Writes state.json, then interventions.json; the first failure ends the save (state.json is
  // then already replaced when interventions.json fails). The run folder is made again if it is
  // missing. "Failed to create workflow directory: {}", "Failed to serialize workflow state: {}",
  // "Failed to write workflow state: {}" (the same texts for every document).
  Status save_state(std::string_view run_id, const WorkflowRunState& state) const;
  // The same save through kept buffers: interventions.json is not rewritten when these buffers
  // last gave it the same bytes and the file there is still exactly the one they wrote (KeptFile:
  // not removed with its folder, not replaced by another runtime's save, not edited).
  Status save_state(std::string_view run_id, const WorkflowRunState& state, StateSaveBuffers& buffers) const;

  // Reads state.json / workflow.json. "Failed to read workflow file: {}" (missing, unreadable, not
  // UTF-8), "Failed to parse workflow file: {}" (with the reader's message and position). Reading
  // workflow.json (what a resume does first) also sweeps the run folder, not its task folders, of
  // temporary files that a drive killed in the middle left (`sweep_stale_temp_files_once`: the
  // first such read of the run in the process walks the folder); a new run's folder has none.
  Result<WorkflowRunState> load_state(std::string_view run_id) const;
  Result<WorkflowDefinition> load_workflow(std::string_view run_id) const;

  // Appends the event's compact JSON and a line feed to events.jsonl, making the run folder if it
  // is missing. A log that does not end with a line feed (an append cut short) gets one first, in
  // the same write, so the event is a whole line of its own and the fragment stays a line apart.
  // "Failed to create workflow event directory: {}", "Failed to serialize workflow event: {}",
  // "Failed to open workflow event log: {}", "Failed to append workflow event: {}".
  Status append_event(std::string_view run_id, const WorkflowEvent& event) const;
  // The same append with the paths kept in `buffers` (the driver's, for its run).
  Status append_event(std::string_view run_id, const WorkflowEvent& event, StateSaveBuffers& buffers) const;

  // Every run under runs_dir whose state loads, sorted by the states' run_id (byte order, stable
  // over the folder names' order). A missing runs folder gives an empty list; runs whose state
  // does not load are left out silently; files and symbolic links are not runs. Changes nothing.
  // "Failed to read workflow runs: {}", "Failed to iterate workflow runs: {}",
  // "Failed to inspect workflow run entry: {}".
  Result<std::vector<WorkflowRunState>> list_runs() const;

 private:
  // Makes `buffers.paths` the run's, worked out anew when they are of another run (or none); the
  // refusal of the run id as run_state_path gives it.
  Status keep_paths(std::string_view run_id, StateSaveBuffers& buffers) const;
  Status append_event_at(const std::filesystem::path& path, const WorkflowEvent& event) const;

  Result<std::filesystem::path> run_dir(std::string_view run_id) const;
  Result<std::filesystem::path> run_file(std::string_view run_id, std::string_view name) const;

  std::filesystem::path workflows_dir_;
  std::filesystem::path runs_dir_;
};

// Whether an id may name a folder: a single plain name, not empty, not "." or "..", without "/",
// "\", ":" or NUL (the file system would cut the name short at a NUL).
bool is_plain_folder_name(std::string_view id);

// "Workflow run id '{}' is not a valid run folder name." unless the id is a single plain folder
// name; checked before any run file is touched.
Status check_run_id(std::string_view run_id);

}  // namespace tovi::core
