// One attempt of one node: the frame common to every node kind, and the outcome.
#include <utility>

#include "core/workflow/node_readiness.h"
#include "core/workflow/run_driver.h"
#include "core/workflow/run_interventions.h"
#include "core/workflow/run_state_edits.h"
#include "core/workflow/stored_value_depth.h"
#include "core/workflow/workflow_clock.h"

namespace tovi::core {
namespace {

// The first policy set among node, task and workflow wins, so a node's policy overrides its task's
// even when it is smaller. With none set, one attempt is allowed and there is no retry. For
// example, with the node unset and the task's max_attempts at 3, attempts 1 and 2 are retried and
// the third failure is final.
uint64_t retry_limit(const WorkflowDefinition& definition, const WorkflowNodeDefinition& node,
                     const TaskDefinition* task) {
  if (node.retry_policy) return node.retry_policy->max_attempts;
  if (task != nullptr && task->retry_policy) return task->retry_policy->max_attempts;
  if (definition.retry_policy) return definition.retry_policy->max_attempts;
  return 1;
}

// Uses the same precedence as retry_limit. With no policy anywhere, a node that runs out of
// attempts fails and the run goes on.
FailurePolicy failure_policy(const WorkflowDefinition& definition, const WorkflowNodeDefinition& node,
                             const TaskDefinition* task) {
  if (node.failure_policy) return *node.failure_policy;
  if (task != nullptr && task->failure_policy) return *task->failure_policy;
  if (definition.failure_policy) return *definition.failure_policy;
  return FailurePolicy::ContinueBestEffort;
}

// The first intervention of the node that still waits for an answer.
const InterventionRequest* waiting_intervention(const WorkflowRunState& state, const std::string& node_id) {
  // Resolved entries still in the list are passed over, so only a question that is still open is
  // reported.
  for (const InterventionRequest& intervention : state.pending_interventions) {
    if (intervention.node_id == node_id && intervention.status != InterventionStatus::Resolved) return &intervention;
  }
  return nullptr;
}

}  // namespace

// Runs one attempt of the node: it marks the node running with the next attempt number, runs its
// kind, then stores the output or applies the pause, retry or failure handling, and saves the
// state once at the end. Any error before that save returns early, so the edits made up to that
// point are not saved.
Status RunDriver::execute_node(const WorkflowDefinition& definition, RunStateEditor& run,
                               std::vector<WorkflowEvent>& events, std::string_view node_id) {
  const WorkflowRunState& state = run.state();
  DriveView& indexed = view(definition, run);
  std::optional<size_t> position = indexed.index->position(node_id);
  if (!position) return fail(node_not_found_message(node_id));
  const WorkflowNodeDefinition* node = &definition.nodes[*position];
  Result<std::optional<TaskDefinition>> resolved = resolve_node_task(runtime_.tasks_, *node);
  if (!resolved.ok()) return std::move(resolved).take_error();
  const TaskDefinition* task = resolved->has_value() ? &**resolved : nullptr;
  // This is checked before anything is edited, so a missing state ends the call with nothing
  // changed.
  if (indexed.states[*position] == nullptr) return fail(missing_node_state_message(node->id));

  // Attempts count from one. A node that has already run twice starts attempt 3, and that number
  // also goes into its session id.
  const uint64_t attempt = indexed.states[*position]->attempts + 1;
  const std::string output_key = resolve_output_key(*node, task);
  const std::string session_id = workflow_session_id(state.run_id, node->id, attempt);
  // The sources of the activated incoming edges, in edge order, once per edge.
  std::vector<std::string> sources;
  // Sources whose state is missing are left out. Each fired edge adds its source, so two edges
  // from one node list that node twice.
  for (const IndexedEdge& edge : indexed.index->incoming(*position)) {
    const NodeRunState* source = source_state(indexed, edge);
    if (source != nullptr && edge_fires(*edge.edge, source->status, state.context.values)) {
      sources.push_back(edge.edge->from);
    }
  }

  NodeRunState* node_state = run.edit_node(node->id);
  node_state->status = NodeRunStatus::Running;
  node_state->attempts = attempt;
  node_state->started_at = now_unix_nanos();
  node_state->session_id = session_id;
  node_state->output_key = output_key;
  node_state->activated_incoming = std::move(sources);
  if (Status s = emit_event(state.run_id, events, NodeStartedEvent{node->id, attempt}); !s.ok()) return s;

  // An error here is a drive error, not a failed attempt: it returns at once and leaves the node
  // marked running.
  Result<NodeKindResult> result = run_node_kind(definition, run, *node, task, attempt, session_id);
  if (!result.ok()) return std::move(result).take_error();
  // An output that would leave state.json too deep to read back fails the attempt like any other
  // failure, before it is stored anywhere.
  if (const json::Value* output = std::get_if<json::Value>(&*result);
      output != nullptr && !nests_within(*output, kMaxStoredValueDepth)) {
    *result = AttemptFailure{output_too_deep_message(node->id)};
  }

  // The output is stored in two places: under the output key in the context values, where later
  // conditions and bindings read it, and as the node's own output.
  if (json::Value* output = std::get_if<json::Value>(&*result)) {
    run.set_value(output_key, *output);
    // The node is looked up again after run_node_kind, which may itself have edited the run (a
    // human gate does).
    node_state = run.edit_node(node->id);
    node_state->status = NodeRunStatus::Completed;
    node_state->completed_at = now_unix_nanos();
    node_state->output = std::move(*output);
    node_state->last_error.reset();
    if (Status s = emit_event(state.run_id, events, NodeCompletedEvent{node->id, output_key}); !s.ok()) return s;
  } else {
    std::string error = std::move(std::get<AttemptFailure>(*result).text);
    // A paused run at this point means the kind paused it, so neither the retry limit nor the
    // failure policy is applied.
    if (state.status == WorkflowRunStatus::Paused) {
      // The node asked a person (a human gate): report the question and the pause.
      if (const InterventionRequest* asked = waiting_intervention(state, node->id)) {
        if (Status s = emit_event(state.run_id, events, InterventionRequestedEvent{asked->id, node->id, asked->reason});
            !s.ok()) {
          return s;
        }
      }
      if (Status s = emit_event(state.run_id, events, WorkflowPausedEvent{state.run_id, error}); !s.ok()) return s;
    } else if (attempt < retry_limit(definition, *node, task)) {
      node_state = run.edit_node(node->id);
      node_state->status = NodeRunStatus::Pending;
      node_state->last_error = error;
      if (Status s = emit_event(state.run_id, events, NodeRetryScheduledEvent{node->id, attempt, error}); !s.ok()) {
        return s;
      }
    } else {
      node_state = run.edit_node(node->id);
      node_state->last_error = error;
      node_state->completed_at = now_unix_nanos();
      // The node pauses instead of failing: it is not added to the failed nodes, and the raised
      // question waits for one of the four replies.
      if (failure_policy(definition, *node, task) == FailurePolicy::PauseForIntervention) {
        node_state->status = NodeRunStatus::Paused;
        std::string prompt = "Node '" + node->id + "' failed after " + std::to_string(attempt) +
                             " attempt(s). Reply with retry, skip, continue, or fail.";
        const InterventionRequest& raised =
            run.raise_intervention(node->id, std::move(prompt), "step_failure:" + error);
        run.set_status(WorkflowRunStatus::Paused);
        if (Status s = emit_event(state.run_id, events, InterventionRequestedEvent{raised.id, node->id, error});
            !s.ok()) {
          return s;
        }
      } else {
        // Both remaining policies mark the node failed and record it, but only FailWorkflow also
        // ends the run and reports its completion with the failed status.
        const bool fail_run = failure_policy(definition, *node, task) == FailurePolicy::FailWorkflow;
        node_state->status = NodeRunStatus::Failed;
        run.add_failed_node(node->id);
        if (fail_run) run.set_status(WorkflowRunStatus::Failed);
        if (Status s = emit_event(state.run_id, events, NodeFailedEvent{node->id, error}); !s.ok()) return s;
        if (fail_run) {
          if (Status s = emit_event(state.run_id, events, WorkflowCompletedEvent{state.run_id, state.status}); !s.ok()) {
            return s;
          }
        }
      }
    }
  }

  // Every path that reaches this line saves once, with the updated time set just before.
  run.set_updated_at(now_unix_nanos());
  return save_state(state);
}

}  // namespace tovi::core
