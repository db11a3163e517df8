// The workflow task attempt that one agent run serves.
#pragma once

#include <cstdint>
#include <string>

namespace tovi::core {

struct TaskRunRequest {
  std::string workflow_id;
  std::string run_id;
  std::string node_id;
  uint64_t attempt = 1;  // from 1
};

}  // namespace tovi::core
