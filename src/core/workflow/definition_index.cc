#include "core/workflow/definition_index.h"

namespace tovi::core {

DefinitionIndex::DefinitionIndex(const WorkflowDefinition& definition) {
  const std::vector<WorkflowNodeDefinition>& nodes = definition.nodes;
  positions_.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) positions_.emplace(nodes[i].id, i);  // the first one stays
  incoming_.resize(nodes.size());
  outgoing_.resize(nodes.size());
  closed_ = positions_.size() == nodes.size();
  for (const WorkflowEdgeDefinition& edge : definition.edges) {
    auto target = positions_.find(edge.to);
    if (target == positions_.end()) continue;
    std::optional<size_t> source = position(edge.from);
    incoming_[target->second].push_back(IndexedEdge{&edge, source});
    if (source) {
      outgoing_[*source].push_back(target->second);
    } else {
      closed_ = false;
    }
  }
  // Nodes that share an id share its edges, as a walk over the edges by id would find them.
  for (size_t i = 0; i < nodes.size(); ++i) {
    size_t first = positions_.at(nodes[i].id);
    if (first != i) incoming_[i] = incoming_[first];
  }
}

std::optional<size_t> DefinitionIndex::position(std::string_view node_id) const {
  auto it = positions_.find(node_id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovi::core
