// The look-ups a drive makes over one workflow definition, built once per drive: node ids to
// positions, the incoming edges of each node (in edge order) and the position of each edge's
// source, so that no pass walks the nodes or edges to find one of them.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   DefinitionIndex index(definition);      // borrows the definition: keep it alive and unchanged
//   std::optional<size_t> at = index.position("review");
//   for (const IndexedEdge& edge : index.incoming(*at)) sources.push_back(edge.source);  // none: no such node
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/workflow/workflow_definition.h"

namespace tovi::core {

// An edge and the position of the node its `from` names (none when no node has that id).
struct IndexedEdge {
  const WorkflowEdgeDefinition* edge = nullptr;
  std::optional<size_t> source;
};

class DefinitionIndex {
 public:
  explicit DefinitionIndex(const WorkflowDefinition& definition);

  // The position of the first node with this id, or none.
  std::optional<size_t> position(std::string_view node_id) const;
  // The edges that end at the id of the node at this position, in edge order.
  const std::vector<IndexedEdge>& incoming(size_t position) const { return incoming_[position]; }
  // The positions of the nodes that an edge leads to from the node at this position (a node
  // once per edge), for edges whose source and target are both nodes.
  const std::vector<size_t>& outgoing(size_t position) const { return outgoing_[position]; }
  // Whether no two nodes share an id and every edge into a node comes from a node.
  bool closed() const { return closed_; }

 private:
  std::unordered_map<std::string_view, size_t> positions_;
  std::vector<std::vector<IndexedEdge>> incoming_;
  std::vector<std::vector<size_t>> outgoing_;
  bool closed_ = true;
};

}  // namespace tovi::core
