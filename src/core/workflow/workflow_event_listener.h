// A receiver of every event of every run of one runtime, told after the event's line is in the
// run's events.jsonl and the event is in the operation's event list.
#pragma once

#include "base/result.h"
#include "core/workflow/workflow_event.h"

namespace tovi::core {

class WorkflowEventListener {
 public:
  virtual ~WorkflowEventListener() = default;

  // Called on the workflow worker's thread, once per event, and waited for. An error text ends
  // the operation that emitted the event (the event stays logged).
  virtual Status on_event(const WorkflowEvent& event) = 0;
};

}  // namespace tovi::core
