/*
 * Builds the JSON description tables for interventions and their status, each made once on first
 * use and never destroyed, and writes lists of interventions through them. The pretty-text helper
 * wraps a writer around a fresh string and hands it to write_interventions, which writes the
 * interventions inside one array, in list order.
 */
#include "core/workflow/intervention_request.h"

#include "base/no_destructor.h"
#include "core/workflow/workflow_tables.h"

namespace tovi::core {


const json::EnumTable<InterventionStatus>& intervention_status_table() {
  static const NoDestructor table(json::EnumTable<InterventionStatus>("InterventionStatus", {"pending", "resolved"}));
  return *table;
}

const json::RecordTable<InterventionRequest>& intervention_request_table() {
  using R = InterventionRequest;
  // Members follow the declaration order of InterventionRequest, and the status member is read and
  // written through the status table above.
  static const NoDestructor table(json::RecordTable<R>(
      "InterventionRequest",
      {json::required("id", &R::id), json::required("workflow_id", &R::workflow_id),
       json::required("run_id", &R::run_id), json::required("node_id", &R::node_id),
       json::required("prompt", &R::prompt), json::required("reason", &R::reason),
       json::optional("response", &R::response), json::required("status", &R::status, intervention_status_table()),
       json::required("created_at", &R::created_at), json::optional("resolved_at", &R::resolved_at)}));
  return *table;
}

std::string interventions_to_json_pretty(const std::vector<InterventionRequest>& interventions, int level) {
  std::string text;
  json::Writer writer(text, json::Style::Pretty, level);
  write_interventions(writer, interventions);
  return text;
}

void write_interventions(json::Writer& writer, const std::vector<InterventionRequest>& interventions) {
  writer.begin_array();
  for (const InterventionRequest& intervention : interventions) {
    // Each record goes through the one shared table, so interventions.json and the member inside
    // state.json have the same layout.
    intervention_request_table().write(writer, intervention);
  }
  writer.end_array();
}

}  // namespace tovi::core
