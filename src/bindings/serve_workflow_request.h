// Serving one workflow request against the worker's engine.
//
// Replies are compact JSON texts:
//   list workflows        ["{\"id\":\"a\",...}", ...]   each element the text of one definition,
//                                                         ascending id order
//   list runs             [{run state}, ...]            ascending run id
//   inspect               {run state}                   as stored
//   start, resume         {"workflow_id","run_id","status","context","events"}
//   submit intervention   {run state}                   as saved after the answer; not driven
// and any failure is {"error": message}. A failure never ends the worker.
#pragma once

#include <string>

#include "bindings/workflow_worker_request.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::bindings {

// The reply text of one request: its document, or the error object. Drives a start or a resume to
// its end (task attempts included) before it returns. Never fails.
std::string answer_workflow_request(core::WorkflowRuntime& runtime, WorkflowWorkerRequest& request);

// Hands the reply to the request's slot. The waiting call is woken from this thread, so a host
// continuation may run here; when the call is gone already the text is dropped.
void deliver_workflow_reply(WorkflowWorkerRequest& request, std::string reply);

// Answers one request and delivers the reply.
void serve_workflow_request(core::WorkflowRuntime& runtime, WorkflowWorkerRequest& request);

}  // namespace tovi::bindings
