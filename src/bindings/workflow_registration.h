// An agent's identity for workflows: the id under which workflow runtimes route tasks to it and
// the capabilities they match. Set by `configure_workflow`; copied once by each workflow worker
// when it starts.
#pragma once

#include <string>
#include <vector>

namespace tovi::bindings {

struct WorkflowRegistration {
  std::string agent_id;                   // by default the agent's name
  std::vector<std::string> capabilities;  // by default none

  bool operator==(const WorkflowRegistration&) const = default;
};

}  // namespace tovi::bindings
