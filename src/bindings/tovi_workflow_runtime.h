// The exported workflow object: only the sending end of its workflow worker's request queue,
// behind a mutex held for one send at a time. The workflow engine, the agents and the runs all
// live on the worker thread (workflow_worker.h).
//
// The object is shared and reference-counted (exported_object.h). When the last reference goes
// (the host's handles and every pending method call), the sending end goes with it: the worker
// serves what is still queued and ends. Nothing waits for the worker.
#pragma once

#include "bindings/exported_object.h"
#include "bindings/guarded_sender.h"
#include "bindings/request_queue.h"
#include "bindings/workflow_worker_request.h"

namespace tovi::bindings {

class ToviWorkflowRuntime final : public Exported<ToviWorkflowRuntime> {
 public:
  explicit ToviWorkflowRuntime(RequestSender<WorkflowWorkerRequest> sender) : request_sender_(std::move(sender)) {}

  // Queues one request for the worker (see GuardedSender::send).
  SendOutcome send(WorkflowWorkerRequest request) { return request_sender_.send(std::move(request)); }

  // Marks the sender mutex poisoned, as a fault while sending would.
  void poison_request_sender() { request_sender_.poison(); }

 private:
  GuardedSender<WorkflowWorkerRequest> request_sender_;
};

}  // namespace tovi::bindings
