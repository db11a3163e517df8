#include "core/workflow/run_event_log.h"

#include <fstream>
#include <utility>

#include "base/file.h"

namespace tovi::core {
namespace {

// Whether the log's last byte is something other than a line feed: the tail of an append that was
// cut short. A missing, empty or unreadable log needs nothing (the append reports what is wrong).
bool ends_in_fragment(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  if (!in || !in.seekg(-1, std::ios::end)) return false;
  char last = 0;
  return in.get(last) && last != '\n';
}

}  // namespace

Status WorkflowStore::append_event(std::string_view run_id, const WorkflowEvent& event) const {
  Result<std::filesystem::path> path = run_events_path(run_id);
  if (!path.ok()) return std::move(path).take_error();
  if (Status s = create_dir_all(path->parent_path()); !s.ok()) {
    return fail("Failed to create workflow event directory: " + s.error());
  }
  std::string line;
  // The fragment of a cut-short append is ended first, in the same write, so it cannot swallow
  // this event.
  if (ends_in_fragment(*path)) line.push_back('\n');
  line.append(workflow_event_to_json(event));
  line.push_back('\n');
  AppendStep step = AppendStep::open;
  if (Status s = append_file(*path, line, step); !s.ok()) {
    return fail((step == AppendStep::open ? "Failed to open workflow event log: " : "Failed to append workflow event: ") +
                s.error());
  }
  return ok_status();
}

Status log_workflow_event(const WorkflowStore& store, std::string_view run_id, std::vector<WorkflowEvent>& events,
                          WorkflowEvent event) {
  if (Status s = store.append_event(run_id, event); !s.ok()) return s;
  events.push_back(std::move(event));
  return ok_status();
}

}  // namespace tovi::core
