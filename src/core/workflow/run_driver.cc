// The run driver: passes of (a) answered interventions, (b) stop checks, (c) the skip walk,
// (d) the ready set, (e) executing the ready nodes, until the run finishes or waits for a person.
#include "core/workflow/run_driver.h"

#include <atomic>
#include <utility>

#include "base/white_space.h"
#include "core/workflow/conditions.h"
#include "core/workflow/node_readiness.h"
#include "core/workflow/run_event_log.h"
#include "core/workflow/run_interventions.h"
#include "core/workflow/run_state_edits.h"
#include "core/workflow/workflow_clock.h"

namespace tovi::core {

// With a null work, drive_run answers without checking the run's lock.
RunDriver::RunDriver(const WorkflowRuntime& runtime, const RunWork* work) : runtime_(runtime), work_(work) {}

// Passing saves_ lets every save of this driver reuse the same buffers and the run's resolved
// paths.
Status RunDriver::save_state(const WorkflowRunState& state) {
  return runtime_.store_.save_state(state.run_id, state, saves_);
}

namespace {

// Shared by every driver in the process. It is read only when a view is rebuilt, so a change takes
// effect at the next rebuild.
std::atomic<bool> full_walks{false};

}  // namespace

void RunDriver::set_full_walks_for_testing(bool on) { full_walks.store(on, std::memory_order_relaxed); }

RunStateEditor& RunDriver::edit(WorkflowRunState& state) {
  // Compared by address, so a different state object gets a new editor even if its content is
  // equal. The view is dropped first because it holds pointers to the old editor.
  if (!editor_ || &editor_->state() != &state) {
    // The view points into the old editor's state and follows that editor's marks: it ends with
    // it, even though the new editor takes the old one's place.
    view_ = DriveView();
    editor_.emplace(state, saves_.state_writer);
  }
  return *editor_;
}

RunDriver::DriveView& RunDriver::view(const WorkflowDefinition& definition, RunStateEditor& run) {
  // The view is reused only while the definition, the editor and the editor's state are the same
  // objects. Otherwise the index and each node's state pointer are found again by id.
  if (view_.definition == &definition && view_.run == &run && view_.state == &run.state()) return view_;
  view_.definition = &definition;
  view_.run = &run;
  view_.state = &run.state();
  view_.index = std::make_unique<DefinitionIndex>(definition);
  // states[i] belongs to definition.nodes[i]; a null entry marks a node without a state.
  view_.states.assign(definition.nodes.size(), nullptr);
  bool every_state = true;
  for (size_t i = 0; i < definition.nodes.size(); ++i) {
    view_.states[i] = find_node_state(run.state(), definition.nodes[i].id);
    if (view_.states[i] == nullptr) every_state = false;
  }
  // Otherwise the walks meet a node or a source without a state, and fail as the full walks do.
  view_.incremental = every_state && view_.index->closed() && !full_walks.load(std::memory_order_relaxed);
  view_.frontier.clear();
  // The frontier is built below from the current states, so any marks made before now are already
  // covered and are dropped.
  run.clear_edited_nodes();
  if (view_.incremental) {
    for (size_t i = 0; i < definition.nodes.size(); ++i) {
      // Positions arrive in ascending order, so the end hint places each one at the back of the
      // set without a search.
      if (on_frontier(view_, i)) view_.frontier.insert(view_.frontier.end(), i);
    }
  }
  return view_;
}

bool RunDriver::on_frontier(const DriveView& view, size_t position) {
  // Dereferences the node's state and each source's state without a check. It is called only in
  // incremental mode, where every node has a state and the closed index gives every edge a source
  // position.
  if (view.states[position]->status != NodeRunStatus::Pending) return false;
  for (const IndexedEdge& edge : view.index->incoming(position)) {
    if (!is_finished(view.states[*edge.source]->status)) return false;
  }
  return true;
}

// An edited node may enter or leave the frontier itself, and once it finishes, the nodes it leads
// to may have all their sources finished. For an edge A→B, once A completes while B is pending, B
// joins here.
void RunDriver::refresh_frontier(DriveView& view, size_t position) {
  auto put = [&view](size_t at) {
    if (on_frontier(view, at)) {
      view.frontier.insert(at);
    } else {
      view.frontier.erase(at);
    }
  };
  put(position);
  for (size_t next : view.index->outgoing(position)) put(next);
}

void RunDriver::refresh_marked(DriveView& view) {
  // An edited id that is not a node of the definition has no position and is passed over.
  for (std::string_view node_id : view.run->edited_nodes()) {
    if (std::optional<size_t> position = view.index->position(node_id)) refresh_frontier(view, *position);
  }
  view.run->clear_edited_nodes();
}

const NodeRunState* RunDriver::source_state(const DriveView& view, const IndexedEdge& edge) {
  // Without a source position, the edge's from is looked up in the run state; this happens only
  // outside incremental mode.
  if (edge.source) return view.states[*edge.source];
  return find_node_state(view.run->state(), edge.edge->from);
}

std::optional<size_t> RunDriver::next_candidate(DriveView& view, std::optional<size_t> after) {
  if (view.incremental) {
    refresh_marked(view);
    // upper_bound finds the next member after `after` even when the walk has changed the frontier.
    // With frontier {2, 5}, a skip of 2 that lets 3 join yields 3 next. Nodes that join below
    // `after` wait for the next walk.
    auto next = after ? view.frontier.upper_bound(*after) : view.frontier.begin();
    if (next == view.frontier.end()) return std::nullopt;
    return *next;
  }
  // Edits are still marked in this mode, so they are dropped here to keep the list from growing
  // over a drive.
  view.run->clear_edited_nodes();  // no frontier follows them
  const size_t next = after ? *after + 1 : 0;
  if (next >= view.states.size()) return std::nullopt;
  return next;
}

Result<RunDriver::Standing> RunDriver::standing(DriveView& view, size_t position) {
  const NodeRunState* node_state = view.states[position];
  if (node_state == nullptr) return fail(missing_node_state_message(view.definition->nodes[position].id));
  // Only pending nodes can become ready or be skipped; any other status stands as Neither.
  if (node_state->status != NodeRunStatus::Pending) return Standing::Neither;
  const std::vector<IndexedEdge>& incoming = view.index->incoming(position);
  if (incoming.empty()) return Standing::Ready;
  // Read at this call, so condition edges see the context as it now stands, including values set
  // earlier in the same pass.
  const json::Object& values = view.run->state().context.values;
  bool fired = false;
  for (const IndexedEdge& edge : incoming) {
    const NodeRunState* source = source_state(view, edge);
    if (source == nullptr) return fail(missing_node_state_message(edge.edge->from));
    if (!is_finished(source->status)) return Standing::Neither;  // the sources after it are not looked at
    // Once one edge has fired, the short-circuit evaluates no later condition, but the remaining
    // sources are still checked for being finished. For example, a lone on_success edge from a
    // failed source does not fire, so the node is Unreachable.
    fired = fired || edge_fires(*edge.edge, source->status, values);
  }
  return fired ? Standing::Ready : Standing::Unreachable;
}

Result<std::vector<size_t>> RunDriver::ready_positions(DriveView& view) {
  std::vector<size_t> ready;
  // Both modes yield positions in ascending order, so the result follows definition order.
  for (std::optional<size_t> at = next_candidate(view, std::nullopt); at; at = next_candidate(view, *at)) {
    Result<Standing> stands = standing(view, *at);
    if (!stands.ok()) return std::move(stands).take_error();
    if (*stands == Standing::Ready) ready.push_back(*at);
  }
  return ready;
}

Result<json::Value> RunDriver::apply_transform(std::string_view transform_id, const json::Value& input,
                                               const WorkflowContext& context) const {
  // Looked up by id in the runtime's transform registry; the transform receives the input and the
  // run context.
  auto it = runtime_.transforms_.find(transform_id);
  if (it == runtime_.transforms_.end()) return fail("Unknown transform '" + std::string(transform_id) + "'.");
  return it->second->apply(input, context);
}

// The log append comes first. If the listener then fails, the event is already in the log and in
// `events`, but the listener's error is returned.
Status RunDriver::emit_event(std::string_view run_id, std::vector<WorkflowEvent>& events, WorkflowEvent event) {
  if (Status s = log_workflow_event(runtime_.store_, run_id, events, std::move(event), &saves_); !s.ok()) return s;
  if (runtime_.event_listener_) return runtime_.event_listener_->on_event(events.back());
  return ok_status();
}


Result<WorkflowResponse> RunDriver::drive_run(WorkflowDefinition definition, WorkflowRunState state) {
  // The editor is bound to this call's local state, which drive changes in place; the response
  // below is read from that state.
  Result<std::vector<WorkflowEvent>> events = drive(definition, edit(state));
  // The view and the editor point into this call's definition and state: they end with it.
  view_ = DriveView();
  editor_.reset();
  // A removal of the lock file after the last save's look lets another drive take the run: this one
  // answers only if its lock file is still in place after that save.
  if (work_ != nullptr) {
    // Checked even after a failed drive, and a lost lock's error is returned in place of the
    // drive's own error.
    if (Status kept = work_->kept(); !kept.ok()) return std::move(kept).take_error();
  }
  if (!events.ok()) return std::move(events).take_error();
  WorkflowResponse response;
  response.workflow_id = state.workflow_id;
  response.run_id = state.run_id;
  response.status = state.status;
  response.context = std::move(state.context);
  response.events = std::move(events).value();
  return response;
}

Result<std::vector<WorkflowEvent>> RunDriver::drive(const WorkflowDefinition& definition, RunStateEditor& run) {
  std::vector<WorkflowEvent> events;
  // A reference to the editor's state, so each status test below sees the changes made through
  // run.
  const WorkflowRunState& current = run.state();
  // Only a pending run gets the started event; a run that is already running or paused goes on
  // without one.
  if (current.status == WorkflowRunStatus::Pending) {
    run.set_status(WorkflowRunStatus::Running);
    if (Status s = emit_event(current.run_id, events, WorkflowStartedEvent{definition.id, current.run_id}); !s.ok()) {
      return std::move(s).take_error();
    }
  }

  for (;;) {
    // Answers are applied first in each pass, so an answer that fails the run or makes a node
    // pending is seen by the checks below.
    if (Status s = apply_resolved_interventions(definition, run, events); !s.ok()) return std::move(s).take_error();

    if (current.status == WorkflowRunStatus::Failed || current.status == WorkflowRunStatus::Completed ||
        current.status == WorkflowRunStatus::CompletedWithFailures) {
      break;
    }
    if (current.status == WorkflowRunStatus::Paused) {
      // A paused run whose intervention is still unanswered ends the drive; with none left, it
      // runs on.
      if (has_pending_intervention(current)) break;
      run.set_status(WorkflowRunStatus::Running);
    }

    Result<bool> skipped = skip_unreachable_nodes(definition, run, events);
    if (!skipped.ok()) return std::move(skipped).take_error();

    Result<std::vector<size_t>> ready = ready_positions(view(definition, run));
    if (!ready.ok()) return std::move(ready).take_error();
    if (ready->empty()) {
      // A skip can leave nodes earlier in definition order unreachable, and only a new pass finds
      // them. So the run is not finalized until a pass skips nothing and finds nothing ready.
      if (*skipped) continue;
      if (Status s = finalize_run(run, events); !s.ok()) return std::move(s).take_error();
      break;
    }

    for (size_t position : *ready) {
      const std::string& node_id = definition.nodes[position].id;
      // An executed node can pause or fail the run, and the ready nodes after it then stay pending
      // for a later pass or drive.
      if (current.status == WorkflowRunStatus::Paused || current.status == WorkflowRunStatus::Failed) break;
      if (Status s = emit_event(current.run_id, events, NodeReadyEvent{node_id}); !s.ok()) {
        return std::move(s).take_error();
      }
      if (Status s = execute_node(definition, run, events, node_id); !s.ok()) return std::move(s).take_error();
    }
  }

  // Reached on every break, so a finished or waiting run is saved with its last update time. An
  // error returned earlier skips this save.
  run.set_updated_at(now_unix_nanos());
  if (Status s = save_state(current); !s.ok()) return std::move(s).take_error();
  return events;
}

Status RunDriver::apply_resolved_interventions(const WorkflowDefinition& definition, RunStateEditor& run,
                                               std::vector<WorkflowEvent>& events) {
  const std::string& run_id = run.state().run_id;
  // The pending list is taken out and rebuilt. Unanswered requests go back in their old order, and
  // answered ones are applied and dropped.
  std::vector<InterventionRequest> interventions = std::move(run.pending_interventions());
  run.pending_interventions().clear();
  for (InterventionRequest& intervention : interventions) {
    if (intervention.status == InterventionStatus::Pending) {
      run.pending_interventions().push_back(std::move(intervention));
      continue;
    }
    if (Status s = emit_event(run_id, events, InterventionResolvedEvent{intervention.id, intervention.node_id});
        !s.ok()) {
      return s;
    }
    // The view's index maps the intervention's node id to its position; an id the definition lacks
    // fails the pass.
    DriveView& indexed = view(definition, run);
    std::optional<size_t> position = indexed.index->position(intervention.node_id);
    if (!position) return fail(node_not_found_message(intervention.node_id));
    const WorkflowNodeDefinition* node = &definition.nodes[*position];
    NodeRunState* node_state = run.edit_node(node->id);
    // A request without a response counts as the empty text.
    const std::string text = intervention.response.value_or(std::string());

    // A human gate completes its node. The answer holds approved, taken from the truthiness of the
    // response text, and the text itself. It is stored under the node's output key, or under the
    // node id when the node has no state.
    if (intervention.reason == kHumanGateReason) {
      json::Value answer = json::Value::object();
      answer.set("approved", json::Value(is_truthy(json::Value(text))));
      answer.set("response", json::Value(text));
      std::string key = node->id;
      if (node_state != nullptr) {
        node_state->status = NodeRunStatus::Completed;
        node_state->completed_at = now_unix_nanos();
        node_state->output = answer;
        node_state->last_error.reset();
        key = node_state->output_key;
      }
      run.set_value(key, std::move(answer));
      if (Status s = emit_event(run_id, events, NodeCompletedEvent{node->id, key}); !s.ok()) return s;
      continue;
    }

    // The answer is trimmed and lowercased, so " Retry " counts as retry. Retry makes the node
    // pending again for a new attempt, and skip marks it skipped; both leave the run running.
    const std::string word = ascii_lowercase(trim_white_space(text));
    if (word == "retry") {
      if (node_state != nullptr) node_state->status = NodeRunStatus::Pending;
      run.set_status(WorkflowRunStatus::Running);
    } else if (word == "skip") {
      if (node_state != nullptr) {
        node_state->status = NodeRunStatus::Skipped;
        node_state->completed_at = now_unix_nanos();
      }
      run.set_status(WorkflowRunStatus::Running);
      if (Status s = emit_event(run_id, events, NodeSkippedEvent{node->id}); !s.ok()) return s;
    } else {
      // "continue" goes on without the node; any other answer fails the run as well.
      if (node_state != nullptr) {
        node_state->status = NodeRunStatus::Failed;
        node_state->completed_at = now_unix_nanos();
      }
      run.add_failed_node(node->id);
      // The node is listed in failed_nodes, which finalize_run reads to choose
      // CompletedWithFailures over Completed.
      run.set_status(word == "continue" ? WorkflowRunStatus::Running : WorkflowRunStatus::Failed);
    }
  }
  return ok_status();
}

Result<bool> RunDriver::skip_unreachable_nodes(const WorkflowDefinition& definition, RunStateEditor& run,
                                               std::vector<WorkflowEvent>& events) {
  DriveView& indexed = view(definition, run);
  bool skipped_any = false;
  // A node skipped here may leave the nodes its edges lead to unreachable: those after it are
  // looked at further on in this walk, those before it in the next one.
  for (std::optional<size_t> at = next_candidate(indexed, std::nullopt); at; at = next_candidate(indexed, *at)) {
    Result<Standing> stands = standing(indexed, *at);
    if (!stands.ok()) return std::move(stands).take_error();
    if (*stands != Standing::Unreachable) continue;
    const WorkflowNodeDefinition& node = definition.nodes[*at];
    // standing has already shown that this node has a state, so edit_node's result is used
    // unchecked. The edit also marks the node, so the next use of the frontier drops it and looks
    // again at the nodes it leads to.
    NodeRunState* node_state = run.edit_node(node.id);
    node_state->status = NodeRunStatus::Skipped;
    node_state->completed_at = now_unix_nanos();
    if (Status s = emit_event(run.state().run_id, events, NodeSkippedEvent{node.id}); !s.ok()) {
      return std::move(s).take_error();
    }
    skipped_any = true;
  }
  // True tells drive that an empty ready set may still change after another pass.
  return skipped_any;
}

Status RunDriver::finalize_run(RunStateEditor& run, std::vector<WorkflowEvent>& events) {
  const WorkflowRunState& state = run.state();
  // Nothing is ready but a request still waits, so the run pauses instead of completing.
  if (has_pending_intervention(state)) {
    run.set_status(WorkflowRunStatus::Paused);
    return emit_event(state.run_id, events, WorkflowPausedEvent{state.run_id, "Waiting for intervention"});
  }
  // Any node in failed_nodes, including one passed over by a continue answer, makes the ending
  // CompletedWithFailures.
  run.set_status(state.failed_nodes.empty() ? WorkflowRunStatus::Completed : WorkflowRunStatus::CompletedWithFailures);
  // state refers to the editor's state, so the event carries the status just set.
  return emit_event(state.run_id, events, WorkflowCompletedEvent{state.run_id, state.status});
}

}  // namespace tovi::core
