/*
 * Builds the JSON tables that read and write workflow definitions, nodes, edges and transitions. A
 * node's kind is flattened into the node object. When reading, the node table sets aside every key
 * it does not list, and read_node_kind turns "kind" plus those leftovers into the kind variant.
 * When writing, a write-only field puts the kind between "id" and "output_key". Every table is a
 * function-local static built on first use.
 */
#include "core/workflow/workflow_definition.h"

#include <utility>

#include "base/no_destructor.h"
#include "core/workflow/workflow_tables.h"
#include "json/messages.h"
#include "json/source.h"
#include "json/writer.h"

namespace tovi::core {

namespace {

using Transition = WorkflowEdgeTransition;

const std::vector<std::string>& kind_names() {
  // The names follow WorkflowNodeKind's declaration order. node_kind_name indexes this list by
  // variant index, and read_node_kind switches on the position read from it, so all three must
  // change together.
  static const NoDestructor names(std::vector<std::string>{"task", "decision", "human_gate", "transform", "join"});
  return *names;
}

// The members of each kind that carries any, as they stand flattened in the node's object.
const json::RecordTable<TaskNode>& task_node_table() {
  static const NoDestructor table(json::RecordTable<TaskNode>(
      "WorkflowNodeKind", {json::optional("task_id", &TaskNode::task_id),
                           json::optional("task", &TaskNode::task, task_definition_table())}));
  return *table;
}

const json::RecordTable<DecisionNode>& decision_node_table() {
  static const NoDestructor table(json::RecordTable<DecisionNode>("WorkflowNodeKind",
                                                   {json::required("condition", &DecisionNode::condition)}));
  return *table;
}

const json::RecordTable<HumanGateNode>& human_gate_node_table() {
  static const NoDestructor table(json::RecordTable<HumanGateNode>("WorkflowNodeKind",
                                                    {json::required("prompt", &HumanGateNode::prompt)}));
  return *table;
}

const json::RecordTable<TransformNode>& transform_node_table() {
  static const NoDestructor table(json::RecordTable<TransformNode>(
      "WorkflowNodeKind", {json::required("transform_id", &TransformNode::transform_id),
                           json::optional("input_key", &TransformNode::input_key)}));
  return *table;
}

// Reads the kind's members from the node members set aside beside "kind".
template <typename K>
Status read_kind_members(const json::RecordTable<K>& table, json::BufferedValue members, WorkflowNodeKind& kind) {
  // The kind's members are read as an object built from the leftover keys, so a missing required
  // member, such as a decision with no "condition", fails here.
  Result<K> read = json::read_record(members, table);
  if (!read.ok()) return std::move(read).take_error();
  kind = std::move(read).value();
  return ok_status();
}

// The node's kind, from the members that are not the node's own: "kind" is the tag, the others are
// the kind's members (those of other kinds are ignored). Errors are bare messages; the node reader
// places them at the node's closing brace.
Status read_node_kind(json::BufferedValue::Members& rest, WorkflowNodeDefinition& node) {
  std::optional<size_t> tag;
  json::BufferedValue::Members members;
  // Every pair is moved out of rest, so rest holds moved-from entries afterwards. Pairs other than
  // "kind" go into members for the kind read.
  for (auto& [key, value] : rest) {
    if (key != "kind") {
      members.emplace_back(std::move(key), std::move(value));
      continue;
    }
    // A second "kind" key is refused even when both name the same kind.
    if (tag) return fail(json::duplicate_field("kind"));
    json::BufferedSource source(value);
    size_t index = 0;
    // The tag's position in kind_names selects the case below; for example, "human_gate" gives 2.
    if (Status s = json::read_variant_identifier(source, kind_names(), index); !s.ok()) return s;
    tag = index;
  }
  // This check runs after the whole scan, so a node without "kind" fails even when its kind's
  // members are present.
  if (!tag) return fail(json::missing_field("kind"));
  json::BufferedValue object = json::BufferedValue::object(std::move(members));
  // Case numbers follow kind_names order, and the default branch handles join at position 4.
  switch (*tag) {
    case 0:
      return read_kind_members(task_node_table(), std::move(object), node.kind);
    case 1:
      return read_kind_members(decision_node_table(), std::move(object), node.kind);
    case 2:
      return read_kind_members(human_gate_node_table(), std::move(object), node.kind);
    case 3:
      return read_kind_members(transform_node_table(), std::move(object), node.kind);
    default:
      node.kind = JoinNode{};  // a join node has no members: everything beside "kind" is ignored
      return ok_status();
  }
}

template <typename K>
void write_kind_members(json::Writer& w, const json::RecordTable<K>& table, const K& kind) {
  // Keys are written in table order; for example, a transform node gives "transform_id" then
  // "input_key".
  for (const json::Field<K>& f : table.fields()) {
    w.key(f.key);
    f.write(w, kind);
  }
}

// "kind" and the kind's members, in the middle of the node's object.
void write_node_kind(json::Writer& w, const WorkflowNodeKind& kind) {
  w.key("kind");
  // A join node gets only this "kind" member, because no branch below matches JoinNode.
  w.string(node_kind_name(kind));
  if (const auto* task = std::get_if<TaskNode>(&kind)) {
    write_kind_members(w, task_node_table(), *task);
  } else if (const auto* decision = std::get_if<DecisionNode>(&kind)) {
    write_kind_members(w, decision_node_table(), *decision);
  } else if (const auto* gate = std::get_if<HumanGateNode>(&kind)) {
    write_kind_members(w, human_gate_node_table(), *gate);
  } else if (const auto* transform = std::get_if<TransformNode>(&kind)) {
    write_kind_members(w, transform_node_table(), *transform);
  }
}

}  // namespace

// Indexing works because kind_names follows the variant's order; a kind added to the variant needs
// a name at the same position.
const std::string& node_kind_name(const WorkflowNodeKind& kind) { return kind_names()[kind.index()]; }

const json::TaggedTable<WorkflowEdgeTransition>& edge_transition_table() {
  // The selector maps the Type enum's value to a table position, so the entries must stay in
  // Always, OnSuccess, OnFailure, Condition order.
  static const NoDestructor table(json::TaggedTable<Transition>(
      "WorkflowEdgeTransition", [](const Transition& t) { return static_cast<size_t>(t.type); },
      {json::unit_variant<Transition>("always", "Always", [](Transition& t) { t = Transition::always(); }),
       json::unit_variant<Transition>("on_success", "OnSuccess", [](Transition& t) { t = Transition::on_success(); }),
       json::unit_variant<Transition>("on_failure", "OnFailure", [](Transition& t) { t = Transition::on_failure(); }),
       json::content_variant<Transition, std::string>(
           "condition", json::string_codec(),
           [](Transition& t, std::string&& expression) { t = Transition::when(std::move(expression)); },
           [](const Transition& t) -> const std::string& { return t.condition; })}));
  return *table;
}

const json::RecordTable<WorkflowEdgeDefinition>& edge_definition_table() {
  static const NoDestructor table(json::RecordTable<WorkflowEdgeDefinition>(
      "WorkflowEdgeDefinition",
      {json::required("from", &WorkflowEdgeDefinition::from), json::required("to", &WorkflowEdgeDefinition::to),
       json::required("transition", &WorkflowEdgeDefinition::transition, edge_transition_table())}));
  return *table;
}

const json::RecordTable<WorkflowNodeDefinition>& node_definition_table() {
  // object_only refuses the array form for nodes. set_aside_unknown hands every key this table
  // does not list, "kind" included, to read_node_kind.
  static const NoDestructor table(json::RecordTable<WorkflowNodeDefinition>(
      json::RecordTable<WorkflowNodeDefinition>(
          "WorkflowNodeDefinition",
          {json::required("id", &WorkflowNodeDefinition::id),
           json::write_only<WorkflowNodeDefinition>(
               [](json::Writer& w, const WorkflowNodeDefinition& node) { write_node_kind(w, node.kind); }),
           json::optional("output_key", &WorkflowNodeDefinition::output_key),
           json::optional("retry_policy", &WorkflowNodeDefinition::retry_policy, retry_policy_table()),
           json::optional("failure_policy", &WorkflowNodeDefinition::failure_policy, failure_policy_table())})
          .object_only()
          .set_aside_unknown(read_node_kind)));
  return *table;
}

const json::RecordTable<WorkflowDefinition>& workflow_definition_table() {
  static const NoDestructor table(json::RecordTable<WorkflowDefinition>(
      "WorkflowDefinition",
      {json::required("id", &WorkflowDefinition::id), json::required("name", &WorkflowDefinition::name),
       json::defaulted("nodes", &WorkflowDefinition::nodes, json::list_of(node_definition_table().codec())),
       json::defaulted("edges", &WorkflowDefinition::edges, json::list_of(edge_definition_table().codec())),
       json::optional("retry_policy", &WorkflowDefinition::retry_policy, retry_policy_table()),
       json::optional("failure_policy", &WorkflowDefinition::failure_policy, failure_policy_table())}));
  return *table;
}

std::string WorkflowNodeDefinition::to_json() const {
  return json::write_record_compact(*this, node_definition_table());
}

std::string WorkflowEdgeDefinition::to_json() const {
  return json::write_record_compact(*this, edge_definition_table());
}

Result<WorkflowDefinition> WorkflowDefinition::from_json(std::string_view text) {
  return json::read_record_text(text, workflow_definition_table());
}

std::string WorkflowDefinition::to_json() const { return json::write_record_compact(*this, workflow_definition_table()); }

std::string WorkflowDefinition::to_json_pretty() const {
  return json::write_record_pretty(*this, workflow_definition_table());
}

Result<std::vector<std::string>> workflow_definitions_to_json(
    const std::vector<const WorkflowDefinition*>& definitions) {
  // Each pointer is dereferenced, so none may be null. This loop has no error path, so the result
  // holds one text per definition in the given order.
  std::vector<std::string> texts;
  texts.reserve(definitions.size());
  for (const WorkflowDefinition* definition : definitions) texts.push_back(definition->to_json());
  return texts;
}

}  // namespace tovi::core
