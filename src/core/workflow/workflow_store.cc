#include "core/workflow/workflow_store.h"

#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/atomic_write.h"
#include "base/file.h"
#include "base/guarded_writes.h"
#include "base/os_error.h"
#include "base/swept_folders.h"
#include "base/utf8.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;

std::string with_cause(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text.append(cause);
  return text;
}

// Writes one whole document (the pieces of its text) in place of the old content, making its
// folder when it is missing. Under a run's lock the lock is looked at just before the file is
// replaced (guarded_writes.h): when it is no longer current the lock's error comes back and nothing
// is written. With `written`, a successful write gives the identity of the file it
// put in place (nothing when it could not be learnt).
Status write_document(const fs::path& path, std::span<const std::string_view> pieces,
                      std::optional<FileIdentity>* written = nullptr) {
  // A run's documents are written under its lock, by the work holding it (a drive, an answer).
  WriteStep step = WriteStep::Write;
  if (Status s = write_file_atomic_making_folder(path, pieces, step, written, &guarded_write_allowed); !s.ok()) {
    if (step == WriteStep::Refused) return s;
    return fail(with_cause(step == WriteStep::Folder ? "Failed to create workflow directory: "
                                                     : "Failed to write workflow state: ",
                           s.error()));
  }
  return ok_status();
}

Status write_document(const fs::path& path, std::string_view text, std::optional<FileIdentity>* written = nullptr) {
  return write_document(path, std::span<const std::string_view>(&text, 1), written);
}

// Reads one whole document as UTF-8 text and parses it.
template <typename T, typename Parse>
Result<T> read_document(const fs::path& path, Parse parse) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return fail(with_cause("Failed to read workflow file: ", text.error()));
  if (!is_valid_utf8(*text)) return fail("Failed to read workflow file: stream did not contain valid UTF-8");
  Result<T> record = parse(*text);
  if (!record.ok()) return fail(with_cause("Failed to parse workflow file: ", record.error()));
  return record;
}

// The names of a run's files in its folder.
constexpr std::string_view kStateFile = kRunStateFileName;
constexpr std::string_view kEventsFile = "events.jsonl";
constexpr std::string_view kWorkflowFile = "workflow.json";
constexpr std::string_view kInterventionsFile = "interventions.json";

}  // namespace

bool is_plain_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  constexpr std::string_view kRefused("/\\:\0", 4);
  return id.find_first_of(kRefused) == std::string_view::npos;
}

WorkflowStore::WorkflowStore(std::filesystem::path root)
    : workflows_dir_(std::move(root) / ".kelvorinth" / "workflows"), runs_dir_(workflows_dir_ / "runs") {}

Status WorkflowStore::ensure_workspace() const {
  if (Status s = create_dir_all(runs_dir_); !s.ok()) {
    return fail(with_cause("Failed to create workflow workspace: ", s.error()));
  }
  return ok_status();
}

Status check_run_id(std::string_view run_id) {
  if (is_plain_folder_name(run_id)) return ok_status();
  return fail("Workflow run id '" + std::string(run_id) + "' is not a valid run folder name.");
}

Result<fs::path> WorkflowStore::run_dir(std::string_view run_id) const {
  if (Status checked = check_run_id(run_id); !checked.ok()) return std::move(checked).take_error();
  return runs_dir_ / fs::path(run_id);
}

Result<fs::path> WorkflowStore::run_file(std::string_view run_id, std::string_view name) const {
  Result<fs::path> dir = run_dir(run_id);
  if (!dir.ok()) return dir;
  return *dir / fs::path(name);
}

Result<fs::path> WorkflowStore::run_state_path(std::string_view run_id) const {
  return run_file(run_id, kStateFile);
}

Result<fs::path> WorkflowStore::run_events_path(std::string_view run_id) const {
  return run_file(run_id, kEventsFile);
}

Result<fs::path> WorkflowStore::run_workflow_path(std::string_view run_id) const {
  return run_file(run_id, kWorkflowFile);
}

Result<fs::path> WorkflowStore::run_interventions_path(std::string_view run_id) const {
  return run_file(run_id, kInterventionsFile);
}

Result<fs::path> WorkflowStore::run_task_path(std::string_view run_id, std::string_view node_id) const {
  Result<fs::path> dir = run_dir(run_id);
  if (!dir.ok()) return dir;
  if (!is_plain_folder_name(node_id)) {
    return fail("Workflow node '" + std::string(node_id) + "' is not a valid task workspace name.");
  }
  return *dir / "tasks" / fs::path(node_id);
}

Result<bool> WorkflowStore::create_run_dir(std::string_view run_id, NewRunFolder& folder) const {
  Result<fs::path> dir = run_dir(run_id);
  if (!dir.ok()) return std::move(dir).take_error();
  // What the folder's clean-up needs, worked out before there is anything to clean up.
  folder.dir_ = *dir;
  if (Status s = create_dir_all(runs_dir_); !s.ok()) {
    return fail(with_cause("Failed to create workflow run directory: ", s.error()));
  }
  // One mkdir decides: it fails when anything already stands under the name.
  std::error_code ec;
  if (!fs::create_directory(*dir, ec)) {
    if (!ec || ec == std::errc::file_exists) return false;
    return fail(with_cause("Failed to create workflow run directory: ", os_error_text(ec.value())));
  }
  folder.made_ = true;
  if (Result<bool> made = make_dir(*dir / "tasks"); !made.ok()) {
    // No run without its tasks folder: the guard removes the run folder.
    return fail(with_cause("Failed to create workflow run directory: ", made.error()));
  }
  // Made here, so empty of stale temporary files: a resume in this process need not walk it.
  note_folder_made(*dir);
  return true;
}

Result<bool> WorkflowStore::create_run_dir(std::string_view run_id) const {
  NewRunFolder folder;
  Result<bool> made = create_run_dir(run_id, folder);
  if (made.ok()) folder.keep();
  return made;
}

Status WorkflowStore::save_workflow(std::string_view run_id, const WorkflowDefinition& definition) const {
  Result<fs::path> path = run_workflow_path(run_id);
  if (!path.ok()) return std::move(path).take_error();
  return write_document(*path, definition.to_json_pretty());
}

Status WorkflowStore::save_state(std::string_view run_id, const WorkflowRunState& state) const {
  StateSaveBuffers buffers;
  return save_state(run_id, state, buffers);
}

Status WorkflowStore::keep_paths(std::string_view run_id, StateSaveBuffers& buffers) const {
  StateSaveBuffers::RunPaths& paths = buffers.paths;
  if (paths.run_id.empty() || paths.run_id != run_id) {
    Result<fs::path> dir = run_dir(run_id);
    if (!dir.ok()) return std::move(dir).take_error();
    paths.state = *dir / kStateFile;
    paths.interventions = *dir / kInterventionsFile;
    paths.events = *dir / kEventsFile;
    paths.run_id = run_id;
  }
  return ok_status();
}

Status WorkflowStore::save_state(std::string_view run_id, const WorkflowRunState& state,
                                 StateSaveBuffers& buffers) const {
  if (Status kept = keep_paths(run_id, buffers); !kept.ok()) return kept;
  // The kept texts of the state go to the file as they are, not joined into one buffer first.
  const std::vector<std::string_view>& pieces = buffers.state_writer.gather(state);
  if (Status s = write_document(buffers.paths.state, std::span<const std::string_view>(pieces)); !s.ok()) return s;

  buffers.interventions_text.clear();
  {
    json::Writer writer(buffers.interventions_text, json::Style::Pretty);
    write_interventions(writer, state.pending_interventions);
  }
  const fs::path& path = buffers.paths.interventions;
  if (buffers.written_interventions == buffers.interventions_text &&
      buffers.interventions_file.unchanged(path, [&] { return std::string_view(buffers.written_interventions); })) {
    return ok_status();
  }
  buffers.interventions_file.forget();  // unknown until the write has succeeded
  std::optional<FileIdentity> written;
  if (Status s = write_document(path, buffers.interventions_text, &written); !s.ok()) return s;
  buffers.interventions_file.remember(path, written);
  std::swap(buffers.written_interventions, buffers.interventions_text);
  return ok_status();
}

Result<WorkflowRunState> WorkflowStore::load_state(std::string_view run_id) const {
  Result<fs::path> path = run_state_path(run_id);
  if (!path.ok()) return std::move(path).take_error();
  return read_document<WorkflowRunState>(*path, &WorkflowRunState::from_json);
}

Result<WorkflowDefinition> WorkflowStore::load_workflow(std::string_view run_id) const {
  Result<fs::path> path = run_workflow_path(run_id);
  if (!path.ok()) return std::move(path).take_error();
  // A resume: the run's documents may have temporary files of a drive killed in the middle beside
  // them. Its task folders are swept by the runs in them.
  sweep_stale_temp_files_once(path->parent_path(), SweepDepth::Folder);
  return read_document<WorkflowDefinition>(*path, &WorkflowDefinition::from_json);
}

}  // namespace tovi::core
