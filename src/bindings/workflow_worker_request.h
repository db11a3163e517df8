// What travels through a workflow runtime's request queue: the six workflow requests. Each carries
// the arguments of the method that sent it, as the host passed them, and the sending side of a
// one-shot slot through which the worker answers with exactly one JSON text (the requested
// document, or {"error": message}). A reply slot dropped unanswered tells the waiting method that
// no answer will come. Each also carries its sender's side (`QueuedBy`, serving_work.h: for
// `current_lock_owner()` of the thread that called the method, a host callback's turn), which the
// worker takes it up for; the method sets it after the request is made (none: served as a call
// from a host thread). It is each request's last member, so that a request released unanswered
// ends its sender's queued wait before its reply slot tells the sender.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "bindings/one_shot.h"
#include "bindings/serving_work.h"

namespace tovi::bindings {

using WorkflowReply = OneShotSender<std::string>;

struct ListWorkflowsRequest {
  WorkflowReply reply;
  QueuedBy caller{};
};

struct ListRunsRequest {
  WorkflowReply reply;
  QueuedBy caller{};
};

struct InspectRequest {
  std::string run_id;
  WorkflowReply reply;
  QueuedBy caller{};
};

struct StartRequest {
  std::string request_json;  // read by the worker as a WorkflowRequest
  WorkflowReply reply;
  QueuedBy caller{};
};

struct ResumeRequest {
  std::string run_id;
  WorkflowReply reply;
  QueuedBy caller{};
};

struct SubmitInterventionRequest {
  std::string run_id;
  std::string intervention_id;
  std::optional<std::string> response;
  WorkflowReply reply;
  QueuedBy caller{};
};

// The kinds in declaration order: list workflows, list runs, inspect, start, resume, submit
// intervention.
using WorkflowWorkerRequest = std::variant<ListWorkflowsRequest, ListRunsRequest, InspectRequest, StartRequest,
                                           ResumeRequest, SubmitInterventionRequest>;

// The reply slot of any request.
inline WorkflowReply& reply_of(WorkflowWorkerRequest& request) {
  return std::visit([](auto& kind) -> WorkflowReply& { return kind.reply; }, request);
}

// The sender's side of any request.
inline QueuedBy& caller_of(WorkflowWorkerRequest& request) {
  return std::visit([](auto& kind) -> QueuedBy& { return kind.caller; }, request);
}

}  // namespace tovi::bindings
