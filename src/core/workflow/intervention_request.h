// An intervention: a question that a workflow run puts to a person (raised by a human gate, or by
// a node paused by its failure policy), and the answer it gets back.
//
// JSON: an object with the ten members below (response and resolved_at null or missing = none,
// the others required), or the array of all ten values. Times are plain integer literals of up to
// 128 bits. The status is "pending" or "resolved" (or an object whose only member is the name with
// the value null). Every member is written, absent ones as null.
//
// The run state holds the pending list; after every save it is also written on its own, pretty, as
// the run folder's interventions.json ("[]" when empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time_ns.h"
#include "json/writer.h"

namespace tovi::core {

enum class InterventionStatus : uint8_t {
  Pending,   // raised, not yet answered
  Resolved,  // answered; applied and removed by the next drive of the run
};

struct InterventionRequest {
  std::string id;           // "int-{ns}"
  std::string workflow_id;
  std::string run_id;
  std::string node_id;      // the node that waits for the answer
  std::string prompt;       // the question put to the person
  std::string reason;       // "human_gate", or "step_failure:{error}"
  std::optional<std::string> response;
  InterventionStatus status = InterventionStatus::Pending;
  u128 created_at = 0;
  std::optional<u128> resolved_at;

  friend bool operator==(const InterventionRequest&, const InterventionRequest&) = default;
};

// The pretty JSON array of the interventions at indentation `level` (0 for interventions.json, 1
// for the member "pending_interventions" inside state.json): "[]" when empty, no final newline.
std::string interventions_to_json_pretty(const std::vector<InterventionRequest>& interventions, int level = 0);
// The same array, written by `writer` (into its text, at its place and level).
void write_interventions(json::Writer& writer, const std::vector<InterventionRequest>& interventions);

}  // namespace tovi::core
