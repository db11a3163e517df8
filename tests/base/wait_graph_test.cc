#include "base/wait_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/debug_checks.h"
#include "base/lock_owner.h"

namespace tovi {
namespace {

// A sender S queues a request for a worker held by H. While S's queued wait is on record, H cannot
// wait for anything S holds (it would wait for itself); once the wait has ended, it can.
struct QueuedWaitFixture {
  LockOwnerRef sender = std::make_shared<LockOwner>();
  LockOwnerRef holder = std::make_shared<LockOwner>();
  Waitable worker;
  Waitable held_by_sender;
  std::optional<SentRequest> request{std::in_place, sender};

  QueuedWaitFixture() {
    worker.set_holder(holder);
    held_by_sender.set_holder(sender);
  }
  ~QueuedWaitFixture() {
    request.reset();
    worker.set_holder(nullptr);
    held_by_sender.set_holder(nullptr);
  }

  // What the worker's holder is told when it asks to wait for what the sender holds.
  WaitVerdict holder_asks() {
    Wait wait;
    return wait.begin(holder, held_by_sender);
  }
};

TEST(WaitGraph, AQueuedWaitEndsWhicheverWayTheRequestEnds) {
  struct Case {
    const char* name;
    void (*end)(QueuedWaitFixture&);
  };
  const Case cases[] = {
      {"taken up", [](QueuedWaitFixture& f) { f.request->take_up(f.worker, std::make_shared<LockOwner>()); }},
      {"given up by its sender", [](QueuedWaitFixture& f) { f.request->give_up(); }},
      {"answered or released unserved", [](QueuedWaitFixture& f) { f.request->left_unserved(); }},
      // A worker draining its queue while the sender's call is cancelled: both, in either order,
      // and more than once.
      {"given up, then left unserved",
       [](QueuedWaitFixture& f) {
         f.request->give_up();
         f.request->left_unserved();
       }},
      {"left unserved twice, then given up",
       [](QueuedWaitFixture& f) {
         f.request->left_unserved();
         f.request->left_unserved();
         f.request->give_up();
       }},
      {"destroyed", [](QueuedWaitFixture& f) { f.request.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedWaitFixture f;
    ASSERT_EQ(f.request->queue(f.worker), WaitVerdict::Waits);
    EXPECT_EQ(f.holder_asks(), WaitVerdict::ForItself);
    c.end(f);
    EXPECT_EQ(f.holder_asks(), WaitVerdict::Waits);
  }
}

// A waitable destroyed while the graph still refers to it would make every later ask read freed
// memory: builds with the debug checks stop there, naming the broken rule.
TEST(WaitGraphDeathTest, AWaitableDestroyedWhileWaitedForStopsTheProcess) {
  if constexpr (!kDebugChecks) GTEST_SKIP() << "a build without the debug checks";
  EXPECT_DEATH(
      {
        auto waitable = std::make_unique<Waitable>();
        waitable->set_holder(std::make_shared<LockOwner>());
        waitable.reset();
      },
      "a waitable was destroyed with a holder set");
  EXPECT_DEATH(
      {
        auto waitable = std::make_unique<Waitable>();
        SentRequest request(std::make_shared<LockOwner>());
        (void)request.queue(*waitable);
        waitable.reset();
      },
      "a waitable was destroyed with a wait still on record");
  EXPECT_DEATH(
      {
        LockOwnerRef holder = std::make_shared<LockOwner>();
        auto waitable = std::make_unique<Waitable>();
        waitable->set_holder(holder);
        Wait wait;
        (void)wait.begin(std::make_shared<LockOwner>(), *waitable);
        waitable->set_holder(nullptr);
        waitable.reset();
      },
      "a waitable was destroyed with a wait still on record");
  // Freed with nothing on record: no stop.
  auto waitable = std::make_unique<Waitable>();
  {
    SentRequest request(std::make_shared<LockOwner>());
    ASSERT_EQ(request.queue(*waitable), WaitVerdict::Waits);
    request.left_unserved();
  }
  waitable.reset();
}

}  // namespace
}  // namespace tovi
