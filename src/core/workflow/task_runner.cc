/*
 * Builds a task attempt's session id by plain joining; for example, run r1, node n, attempt 2
 * gives "wf-r1-n-attempt-2".
 */
#include "core/workflow/task_runner.h"

namespace tovi::core {

std::string workflow_session_id(std::string_view run_id, std::string_view node_id, uint64_t attempt) {
  std::string id = "wf-";
  id.append(run_id);
  id.push_back('-');
  id.append(node_id);
  id.append("-attempt-");
  id.append(std::to_string(attempt));
  return id;
}

}  // namespace tovi::core
