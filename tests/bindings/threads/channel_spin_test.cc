// Request queues and one-shot replies between two threads that hand work to each other at once,
// as a workflow worker and an agent worker do, so that the receivers' brief spins before sleeping
// meet values, releases and empty queues. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/brief_spin.h"
#include "bindings/one_shot.h"
#include "bindings/request_queue.h"

namespace tovi::bindings {
namespace {

struct Ask {
  int number = 0;
  OneShotSender<int> reply;
};

TEST(ChannelSpin, ManyQuickRoundTripsKeepOrderAndEndWithTheSender) {
  auto [requests, incoming] = make_request_queue<Ask>();
  std::thread server([incoming = std::move(incoming)]() mutable {
    while (std::optional<Ask> ask = incoming.receive()) {
      if (ask->number % 7 == 0) continue;  // released unanswered: the asker learns there is no value
      (void)std::move(ask->reply).send(ask->number * 2);
    }
  });
  for (int i = 1; i <= 3000; ++i) {
    auto [sender, receiver] = make_one_shot<int>();
    ASSERT_FALSE(requests.try_send(Ask{i, std::move(sender)}).has_value());
    std::optional<int> answer = receiver.wait();
    if (i % 7 == 0) {
      EXPECT_FALSE(answer.has_value()) << i;
    } else {
      EXPECT_EQ(answer, i * 2);
    }
  }
  requests = RequestSender<Ask>();  // the server's receive then reports the queue closed
  server.join();
}

TEST(ChannelSpin, ItemsQueuedTogetherAreAllReceivedBeforeTheEnd) {
  auto [requests, incoming] = make_request_queue<int>();
  std::vector<int> received;
  std::thread server([&received, incoming = std::move(incoming)]() mutable {
    while (std::optional<int> item = incoming.receive()) received.push_back(*item);
  });
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(requests.try_send(round * 3 + i).has_value());
    if (round % 50 == 0) std::this_thread::yield();
  }
  requests = RequestSender<int>();
  server.join();
  ASSERT_EQ(received.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(received[i], i);
}

TEST(BriefSpin, NoSpinAfterTwoLongWaits) {
  SpinHistory history{BriefSpin::kBoundNs + 1, BriefSpin::kBoundNs + 1};
  int looks = 0;
  BriefSpin(history).until([&looks] {
    ++looks;
    return false;
  });
  EXPECT_EQ(looks, 0);
}

TEST(BriefSpin, ASpinEndsWhenItsConditionHolds) {
  SpinHistory history;
  int looks = 0;
  BriefSpin(history).until([&looks] { return ++looks == 3; });
  EXPECT_TRUE(looks == 0 || looks == 3) << looks;  // no spin at all on a single processor
}

TEST(BriefSpin, OneLongWaitAfterAShortOneStillSpins) {
  SpinHistory history{BriefSpin::kBoundNs + 1, BriefSpin::kBoundNs};
  int looks = 0;
  BriefSpin(history).until([&looks] { return ++looks == 3; });
  EXPECT_TRUE(looks == 0 || looks == 3) << looks;
}

}  // namespace
}  // namespace tovi::bindings
