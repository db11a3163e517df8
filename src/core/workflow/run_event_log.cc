/*
 * Appends each workflow event as one JSON line to the run's event log. The path is either resolved
 * from the run id for each call or taken from a driver's kept buffers. log_workflow_event adds the
 * event to the caller's list only after that append has succeeded. A failed append is reported
 * with a prefix that names the step it stopped at.
 */
#include "core/workflow/run_event_log.h"

#include <utility>

#include "base/append_record.h"

namespace tovi::core {

Status WorkflowStore::append_event(std::string_view run_id, const WorkflowEvent& event) const {
  Result<std::filesystem::path> path = run_events_path(run_id);
  if (!path.ok()) return std::move(path).take_error();
  return append_event_at(*path, event);
}

Status WorkflowStore::append_event(std::string_view run_id, const WorkflowEvent& event,
                                   StateSaveBuffers& buffers) const {
  // keep_paths fills buffers.paths for the run, and this append uses the events path kept there.
  if (Status kept = keep_paths(run_id, buffers); !kept.ok()) return kept;
  return append_event_at(buffers.paths.events, event);
}

Status WorkflowStore::append_event_at(const std::filesystem::path& path, const WorkflowEvent& event) const {
  std::string line = workflow_event_to_json(event);
  line.push_back('\n');
  // The folder is made when missing; the fragment of a cut-short append is ended first, in the
  // same write, so it cannot swallow this event.
  AppendStep step = AppendStep::Open;
  // The step that append_record had reached when it failed selects the message prefix below.
  if (Status s = append_record(path, line, step); !s.ok()) {
    const char* what = step == AppendStep::Folder ? "Failed to create workflow event directory: "
                       : step == AppendStep::Open ? "Failed to open workflow event log: "
                                                  : "Failed to append workflow event: ";
    return fail(what + s.error());
  }
  return ok_status();
}

Status log_workflow_event(const WorkflowStore& store, std::string_view run_id, std::vector<WorkflowEvent>& events,
                          WorkflowEvent event, StateSaveBuffers* buffers) {
  // Without buffers, the events path is resolved from the run id for this one append alone.
  Status appended = buffers ? store.append_event(run_id, event, *buffers) : store.append_event(run_id, event);
  if (!appended.ok()) return appended;
  events.push_back(std::move(event));
  return ok_status();
}

}  // namespace tovi::core
