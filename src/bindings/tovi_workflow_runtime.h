// The exported workflow object: the sending end of its workflow worker's request queue, behind a
// mutex held for one send at a time, and what the worker shares with it (the work it serves, and
// what requests that only read need: workflow_worker_shared.h). The workflow engine, the agents and
// the runs all live on the worker thread (workflow_worker.h).
//
// The object is shared and reference-counted (exported_object.h). When the last reference goes
// (the host's handles and every pending method call), the sending end goes with it: the worker
// serves what is still queued and ends. Nothing waits for the worker.
#pragma once

#include <memory>

#include "bindings/exported_object.h"
#include "bindings/guarded_sender.h"
#include "bindings/request_queue.h"
#include "bindings/workflow_worker_request.h"
#include "bindings/workflow_worker_shared.h"

namespace tovi::bindings {

class ToviWorkflowRuntime final : public Exported<ToviWorkflowRuntime> {
 public:
  explicit ToviWorkflowRuntime(RequestSender<WorkflowWorkerRequest> sender,
                               std::shared_ptr<const WorkflowWorkerShared> shared =
                                   std::make_shared<WorkflowWorkerShared>())
      : request_sender_(std::move(sender)), shared_(std::move(shared)) {}

  // Queues one request for the worker (see GuardedSender::send).
  SendOutcome send(WorkflowWorkerRequest request) { return request_sender_.send(std::move(request)); }

  // Marks the sender mutex poisoned, as a fault while sending would.
  void poison_request_sender() { request_sender_.poison(); }

  const WorkflowWorkerShared& shared() const { return *shared_; }

 private:
  GuardedSender<WorkflowWorkerRequest> request_sender_;
  std::shared_ptr<const WorkflowWorkerShared> shared_;
};

}  // namespace tovi::bindings
