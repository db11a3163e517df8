// The exported agent object: its workflow registration and the sending end of its worker's
// request queue, each behind a mutex of its own, and the work its worker serves (shared with the
// worker). Everything else of the agent lives on its worker thread (agent_worker.h).
//
// The object is shared and reference-counted (exported_object.h). When the last reference goes
// the sending end goes with it, so the queue closes and the worker ends after serving what is
// still queued. Any thread may use an object; the sender mutex is held only for one send and the
// registration mutex only for one replacement or copy, never both at once.
#pragma once

#include <memory>
#include <optional>

#include "bindings/agent_worker_request.h"
#include "bindings/exported_object.h"
#include "bindings/guarded_sender.h"
#include "bindings/poisonable.h"
#include "bindings/request_queue.h"
#include "bindings/serving_work.h"
#include "bindings/workflow_registration.h"

namespace tovi::bindings {

class ToviAgent final : public Exported<ToviAgent> {
 public:
  ToviAgent(WorkflowRegistration registration, RequestSender<AgentWorkerRequest> sender,
            std::shared_ptr<const ServingWork> serving = std::make_shared<ServingWork>())
      : request_sender_(std::move(sender)), registration_(std::move(registration)), serving_(std::move(serving)) {}

  // Queues one request for the worker (see GuardedSender::send).
  SendOutcome send(AgentWorkerRequest request) { return request_sender_.send(std::move(request)); }

  // Replaces the registration; with a poisoned registration mutex nothing changes.
  void configure_workflow(WorkflowRegistration registration);

  // A copy of the registration; nothing when its mutex is poisoned.
  std::optional<WorkflowRegistration> registration();

  // Marks the sender mutex poisoned, as a fault while sending would.
  void poison_request_sender() { request_sender_.poison(); }

  // The work the worker serves now (a worker made without one never reports any).
  const ServingWork& serving() const { return *serving_; }

 private:
  // Destroyed in reverse order: the registration first, then the sender (closing the queue).
  GuardedSender<AgentWorkerRequest> request_sender_;
  Poisonable<WorkflowRegistration> registration_;
  std::shared_ptr<const ServingWork> serving_;
};

}  // namespace tovi::bindings
