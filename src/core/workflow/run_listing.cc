// WorkflowStore::list_runs: every stored run, from the disk alone.
#include <algorithm>
#include <system_error>
#include <utility>

#include "base/os_error.h"
#include "base/utf8.h"
#include "core/workflow/workflow_store.h"

namespace tovi::core {

Result<std::vector<WorkflowRunState>> WorkflowStore::list_runs() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(runs_dir_, ec);
  if (ec) {
    // A runs folder that does not exist yet means no run was ever stored, which gives an empty
    // list rather than an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<WorkflowRunState>{};
    return fail("Failed to read workflow runs: " + os_error_text(ec.value()));
  }
  std::vector<std::string> run_ids;
  for (const fs::directory_iterator end; it != end;) {
    // The entry's own type: a symbolic link to a folder is not a run.
    fs::file_status status = it->symlink_status(ec);
    if (ec) return fail("Failed to inspect workflow run entry: " + os_error_text(ec.value()));
    // Only real directories count; the folder name is converted lossily to UTF-8 to form the run
    // id.
    if (status.type() == fs::file_type::directory) run_ids.push_back(utf8_lossy(it->path().filename().native()));
    it.increment(ec);
    if (ec) return fail("Failed to iterate workflow runs: " + os_error_text(ec.value()));
  }
  // Sorting the names makes the loads happen in run id order.
  std::sort(run_ids.begin(), run_ids.end());

  std::vector<WorkflowRunState> states;
  for (const std::string& run_id : run_ids) {
    Result<WorkflowRunState> state = load_state(run_id);
    // A run whose state does not load is left out rather than failing the whole listing.
    if (state.ok()) states.push_back(std::move(state).value());
  }
  // The order follows the run_id inside each loaded state; the stable sort keeps folder-name order
  // among equal ids.
  std::stable_sort(states.begin(), states.end(),
                   [](const WorkflowRunState& a, const WorkflowRunState& b) { return a.run_id < b.run_id; });
  return states;
}

}  // namespace tovi::core
