// The run's event log: every event of a run is appended as one line to its events.jsonl
// (WorkflowStore::append_event) before anything else learns of it.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/workflow/workflow_event.h"
#include "core/workflow/workflow_store.h"

namespace tovi::core {

// Appends the event to the run's log, then adds it at the end of `events` (the event list of the
// current start or resume). When the append fails its text is returned and `events` is unchanged,
// so a call's answer never shows an event that the log does not hold. A driver passes its kept
// buffers, whose paths of the run serve every append of its drive.
Status log_workflow_event(const WorkflowStore& store, std::string_view run_id, std::vector<WorkflowEvent>& events,
                          WorkflowEvent event, StateSaveBuffers* buffers = nullptr);

}  // namespace tovi::core
