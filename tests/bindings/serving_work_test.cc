// A request that goes without being taken up by its worker (answered by a worker whose set-up
// failed, released in a queue that closes, given back unsent) ends its sender's queued wait while
// the sender still holds its side of the request, so that no wait is left on a worker that may end.
#include "bindings/serving_work.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/guarded_sender.h"
#include "bindings/request_queue.h"
#include "bindings/workflow_worker.h"
#include "bindings/workflow_worker_request.h"

namespace tovi::bindings {
namespace {

// A worker serving a request as the work H (current on this thread while the fixture lives), and a
// sender S that holds something H could ask to wait for. While S waits for the worker, H cannot.
struct UnservedFixture {
  ServingWork serving;
  QueuedBy no_sender;
  std::optional<ServingWork::Scope> under_way{std::in_place, serving, no_sender};
  LockOwnerRef sender = std::make_shared<LockOwner>();
  SentBy sent_by = std::make_shared<SentRequest>(sender);
  Waitable held_by_sender;

  UnservedFixture() { held_by_sender.set_holder(sender); }
  ~UnservedFixture() {
    give_up(sent_by);
    held_by_sender.set_holder(nullptr);
    under_way.reset();
  }

  // What H is told when it asks to wait for what S holds.
  WaitVerdict worker_asks() {
    Wait wait;
    return wait.begin(current_lock_owner(), held_by_sender);
  }

  // A start request of S's, queued on the worker, and the slot its answer comes to.
  std::pair<WorkflowWorkerRequest, OneShotReceiver<std::string>> queued_request() {
    EXPECT_EQ(serving.queue(*sent_by), WaitVerdict::Waits);
    auto [reply, receiver] = make_one_shot<std::string>();
    return {WorkflowWorkerRequest(StartRequest{"{}", std::move(reply), sent_by}), std::move(receiver)};
  }
};

TEST(ServingWork, ARequestThatGoesUnservedEndsItsSendersWait) {
  struct Case {
    const char* name;
    // Ends the request's life without taking it up.
    void (*go)(WorkflowWorkerRequest request);
    std::optional<std::string> answer;  // none: the sender learns that none will come
  };
  const Case cases[] = {
      {"answered by a worker whose set-up failed",
       [](WorkflowWorkerRequest request) {
         auto [sender, receiver] = make_request_queue<WorkflowWorkerRequest>();
         EXPECT_FALSE(sender.try_send(std::move(request)));
         sender = RequestSender<WorkflowWorkerRequest>();
         drain_workflow_requests(receiver, "Initialization error: no");
       },
       R"({"error":"Initialization error: no"})"},
      {"released in a queue that closes",
       [](WorkflowWorkerRequest request) {
         auto [sender, receiver] = make_request_queue<WorkflowWorkerRequest>();
         EXPECT_FALSE(sender.try_send(std::move(request)));
         receiver = RequestReceiver<WorkflowWorkerRequest>();
       },
       std::nullopt},
      {"given back unsent",
       [](WorkflowWorkerRequest request) {
         auto [sender, receiver] = make_request_queue<WorkflowWorkerRequest>();
         receiver = RequestReceiver<WorkflowWorkerRequest>();
         GuardedSender<WorkflowWorkerRequest> guarded(std::move(sender));
         EXPECT_EQ(guarded.send(std::move(request)), SendOutcome::Stopped);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnservedFixture f;
    auto [request, answer] = f.queued_request();
    ASSERT_EQ(f.worker_asks(), WaitVerdict::ForItself);
    c.go(std::move(request));
    EXPECT_EQ(f.worker_asks(), WaitVerdict::Waits);
    EXPECT_EQ(answer.wait(), c.answer);
  }
}

}  // namespace
}  // namespace tovi::bindings
