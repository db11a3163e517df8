/*
 * Turns one workflow task attempt into one agent run. `select_agent` resolves the task's target to
 * a single registration, and `execute` finds that id in the agent map. It then sends the run
 * request, blocks on the reply and maps the reply to either an error or a `TaskRunOutput`. The
 * constructor sets the registrations and the map, and the shown methods only read them, so
 * pointers returned into `registrations_` stay valid while the executor lives.
 */
#include "bindings/workflow_agent_executor.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/white_space.h"
#include "bindings/send_agent_request.h"
#include "core/agent/run_outcome.h"
#include "json/value.h"

namespace tovi::bindings {
namespace {

// Puts ", " between entries and not after the last one: {"a", "b"} gives "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(texts[i]);
  }
  return out;
}

Error agent_not_found(std::string_view agent_id) {
  return fail("Workflow target agent '" + std::string(agent_id) + "' not found.");
}

// Exact-text membership that ignores order and extra capabilities. An empty required list matches
// every registration, so it fails as ambiguous whenever two or more agents are registered.
bool has_every(const WorkflowRegistration& registration, const std::vector<std::string>& required) {
  const std::vector<std::string>& held = registration.capabilities;
  return std::all_of(required.begin(), required.end(), [&](const std::string& capability) {
    return std::find(held.begin(), held.end(), capability) != held.end();
  });
}

}  // namespace

WorkflowAgentExecutor::WorkflowAgentExecutor(std::vector<WorkflowRegistration> registrations,
                                             WorkflowAgentMap agents)
    : registrations_(std::move(registrations)), agents_(std::move(agents)) {}

Result<const WorkflowRegistration*> WorkflowAgentExecutor::select_agent(const core::TaskTarget& target) const {
  // An id target takes the first registration whose id equals it exactly.
  if (const auto* by_id = std::get_if<core::AgentIdTarget>(&target)) {
    for (const WorkflowRegistration& registration : registrations_) {
      if (registration.agent_id == by_id->agent_id) return &registration;
    }
    return agent_not_found(by_id->agent_id);
  }
  // Any target that is not an id target is read as a capabilities target.
  const std::vector<std::string>& required = std::get<core::CapabilitiesTarget>(target).capabilities;
  std::vector<const WorkflowRegistration*> matches;
  for (const WorkflowRegistration& registration : registrations_) {
    if (has_every(registration, required)) matches.push_back(&registration);
  }
  if (matches.empty()) return fail("No agent matched workflow capabilities: " + joined(required));
  if (matches.size() > 1) {
    std::vector<std::string> ids;
    ids.reserve(matches.size());
    for (const WorkflowRegistration* match : matches) ids.push_back(match->agent_id);
    // Sorting makes the message independent of registration order: matches "b" then "a" are
    // reported as "a, b".
    std::sort(ids.begin(), ids.end());
    return fail("Multiple agents matched workflow capabilities " + joined(required) + ": " + joined(ids));
  }
  return matches.front();
}

Result<core::TaskRunOutput> WorkflowAgentExecutor::execute(const core::TaskDefinition& task,
                                                           const core::TaskRunRequest& request,
                                                           const std::filesystem::path& task_folder,
                                                           std::string_view prompt) {
  Result<const WorkflowRegistration*> chosen = select_agent(task.target);
  // A selection failure becomes the attempt's error unchanged.
  if (!chosen) return std::move(chosen).take_error();
  const std::string& agent_id = (*chosen)->agent_id;
  auto agent = agents_.find(agent_id);
  // A registration without a map entry fails with the same text as an unknown id target.
  if (agent == agents_.end()) return agent_not_found(agent_id);

  // Derived from run, node and attempt, and repeated in the output document below.
  std::string session_id = core::workflow_session_id(request.run_id, request.node_id, request.attempt);
  core::AgentRunOptions options;
  options.workspace_dir = task_folder;
  options.workspace_dir_made = true;  // made by the engine for this attempt
  options.workflow_task = request;
  // No step callback: nothing of a task run reaches the host's step handlers.
  // Sent for the drive this thread serves: a host callback of the task run is a work asked for by it.
  RunDelivery delivery = send_run_request(*agent->second, sent_by_current_work(), session_id, std::string(prompt),
                                          std::move(options), nullptr);
  // Not sent (poisoned mutex, ended worker), or released unanswered: the queue's text fails the
  // attempt as it is.
  if (delivery.result) return fail(std::move(delivery.result->content));
  // Blocks this thread until the agent's worker answers. An empty optional means the reply slot
  // was dropped unanswered.
  std::optional<core::AgentRunResult> answered = delivery.reply->wait();
  if (!answered) return fail(std::string(kAgentReplyDroppedText));
  core::AgentRunResult reply = std::move(*answered);

  const std::string& content = reply.content;
  // A failed run produces no output document; only the trimmed content is returned, as the error.
  if (core::run_failed(reply)) return fail(std::string(trim_white_space(content)));

  json::Value output = json::Value::object();
  output.set("agent_id", json::Value(agent_id));
  output.set("attempt", json::Value::from_u64(request.attempt));
  output.set("content", json::Value(content));
  output.set("session_id", json::Value(session_id));
  // `content` refers into `reply` and was already copied into `output` above, so moving
  // `reply.content` here is its last use.
  return core::TaskRunOutput{std::move(reply.content), agent_id, std::move(reply.steps), std::move(output)};
}

}  // namespace tovi::bindings
