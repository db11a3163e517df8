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
//
// The three requests that only read (list workflows, list runs, inspect) need nothing of the engine
// but what never changes after its build (`WorkflowReadSide`): they are answered on any thread,
// from the files as last saved, never waiting behind a drive (`answer_read_request`), with the
// same bytes as the worker's answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bindings/workflow_worker_request.h"
#include "core/workflow/workflow_runtime.h"
#include "core/workflow/workflow_store.h"

namespace tovi::bindings {

// What the requests that only read need of a built engine: its store (the run folders' paths) and
// its list-workflows reply. Immutable.
struct WorkflowReadSide {
  core::WorkflowStore store;
  std::string workflows_reply;
};

WorkflowReadSide read_side_of(const core::WorkflowRuntime& runtime);

// The reply to a request that only reads, from `files` alone; nothing for a start, a resume or an
// answer to an intervention. Never fails (a fault is contained as in `answer_workflow_request`).
std::optional<std::string> answer_read_request(const WorkflowReadSide& files, WorkflowWorkerRequest& request);

// The reply text of one request: its document, or the error object. Drives a start or a resume to
// its end (task attempts included) before it returns. Never fails.
std::string answer_workflow_request(core::WorkflowRuntime& runtime, WorkflowWorkerRequest& request);

// Hands the reply to the request's slot. The waiting call is woken from this thread, so a host
// continuation may run here; when the call is gone already the text is dropped.
void deliver_workflow_reply(WorkflowWorkerRequest& request, std::string reply);

// Answers one request and delivers the reply.
void serve_workflow_request(core::WorkflowRuntime& runtime, WorkflowWorkerRequest& request);

}  // namespace tovi::bindings
