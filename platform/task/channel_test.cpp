#include "platform/task/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/task/signal.h"

namespace platform::task {
namespace {

using namespace std::chrono_literals;
using base::Now;

TEST(Channel, TrySendFailsWhenFullAndValuesComeOutInOrder) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kOK);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kOK);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kFull);
  EXPECT_EQ(ch.Len(), 2u);
  // The ring wraps: take one, add one, and the order still holds.
  EXPECT_EQ(*ch.TryReceive(), 1);
  EXPECT_EQ(ch.TrySend(4), ChanStatus::kOK);
  EXPECT_EQ(*ch.TryReceive(), 2);
  EXPECT_EQ(*ch.TryReceive(), 4);
  EXPECT_EQ(ch.TryReceive().status, ChanStatus::kEmpty);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Channel, MoveOnlyValueIsKeptWhenSendFails) {
  Channel<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_EQ(ch.TrySend(std::move(a)), ChanStatus::kOK);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(ch.TrySend(std::move(b)), ChanStatus::kFull);
  ASSERT_NE(b, nullptr);  // still the caller's
  ch.Close();
  EXPECT_EQ(ch.Send(std::move(b)), ChanStatus::kClosed);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(**ch.Receive(), 1);
}

TEST(Channel, SendBlocksUntilAReceiverMakesRoom) {
  Channel<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), ChanStatus::kOK);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_EQ(ch.Send(2), ChanStatus::kOK);
    sent = true;
  });
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*ch.Receive(), 1);
  EXPECT_EQ(*ch.Receive(), 2);  // arrives once the sender got the room
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CloseKeepsQueuedValuesThenReportsClosed) {
  Channel<int> ch(4);
  ASSERT_EQ(ch.TrySend(1), ChanStatus::kOK);
  ASSERT_EQ(ch.TrySend(2), ChanStatus::kOK);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kClosed);
  EXPECT_EQ(ch.Send(3), ChanStatus::kClosed);
  EXPECT_EQ(*ch.Receive(), 1);
  EXPECT_EQ(*ch.ReceiveUntil(Now() - 1s), 2);  // queued values win over a passed deadline
  EXPECT_EQ(ch.Receive().status, ChanStatus::kClosed);
  EXPECT_EQ(ch.TryReceive().status, ChanStatus::kClosed);
  EXPECT_EQ(ch.ReceiveUntil(Now() + 1s).status, ChanStatus::kClosed);
}

TEST(Channel, CloseWakesEveryWaitingSenderAndReceiver) {
  constexpr int kWaiters = 4;
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_EQ(full.TrySend(0), ChanStatus::kOK);
  std::stop_source never;  // armed tokens take the stop-callback path too
  std::atomic<int> closedSeen{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&, i] {
      std::stop_token st = i % 2 ? never.get_token() : std::stop_token();
      if (empty.ReceiveUntil(Now() + 10s, st).status == ChanStatus::kClosed) closedSeen++;
    });
    waiters.emplace_back([&, i] {
      std::stop_token st = i % 2 ? never.get_token() : std::stop_token();
      if (full.Send(1, st) == ChanStatus::kClosed) closedSeen++;
    });
  }
  std::this_thread::sleep_for(2ms);  // let them block
  empty.Close();
  full.Close();
  for (auto& w : waiters)
    w.join();
  EXPECT_EQ(closedSeen.load(), 2 * kWaiters);
  EXPECT_EQ(*full.TryReceive(), 0);  // the value queued before Close survives
}

TEST(Channel, ReceiveDeadline) {
  Channel<int> ch(1);
  for (auto wait : {0ms, 3ms}) {
    monotime start = Now();
    Received<int> r = ch.ReceiveUntil(start + wait);
    EXPECT_EQ(r.status, ChanStatus::kDeadline) << wait.count();
    EXPECT_FALSE(r.value.has_value());
    EXPECT_GE(Now() - start, wait);
  }
  // A value arriving before the deadline is delivered.
  std::jthread sender([&] {
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ch.TrySend(7), ChanStatus::kOK);
  });
  Received<int> r = ch.ReceiveUntil(Now() + 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(Channel, StopTokenEndsWaits) {
  // Already stopped: an empty receive and a full send give up at once, a ready one completes.
  {
    Channel<int> ch(1);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(ch.Receive(stopped.get_token()).status, ChanStatus::kStopped);
    EXPECT_EQ(ch.Send(1, stopped.get_token()), ChanStatus::kOK);
    EXPECT_EQ(ch.Send(2, stopped.get_token()), ChanStatus::kStopped);
    EXPECT_EQ(*ch.Receive(stopped.get_token()), 1);
  }
  // Stopped while blocked, on both sides.
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_EQ(full.TrySend(0), ChanStatus::kOK);
  std::stop_source src;
  ChanStatus recv = ChanStatus::kOK;
  ChanStatus send = ChanStatus::kOK;
  std::jthread receiver([&] { recv = empty.ReceiveUntil(Now() + 10s, src.get_token()).status; });
  std::jthread sender([&] { send = full.Send(1, src.get_token()); });
  std::this_thread::sleep_for(2ms);
  src.request_stop();
  receiver.join();
  sender.join();
  EXPECT_EQ(recv, ChanStatus::kStopped);
  EXPECT_EQ(send, ChanStatus::kStopped);
  EXPECT_EQ(full.Len(), 1u);
}

// Several producers and consumers through a small channel, so that both sides block often
// (every block and wake-up costs a few microseconds of scheduling, which bounds the count).
// Every value must arrive before the channel is closed: a lost wake-up leaves the last values
// queued behind blocked receivers (or a sender blocked next to free room), and the watchdog
// fails the test. In the second round some consumers wait with short deadlines, so that
// timeouts race with notifications.
TEST(Channel, ProducerConsumerStressLosesNothing) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int64_t kPerProducer = 5000;
#else
  constexpr int64_t kPerProducer = 16667;  // two rounds: 100k values
#endif
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int64_t n = kProducers * kPerProducer;
  for (int timedConsumers : {0, 2}) {
    SCOPED_TRACE(timedConsumers);
    Channel<int64_t> ch(64);
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> sum{0};
    Signal allReceived;
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; c++) {
      bool timed = c < timedConsumers;
      threads.emplace_back([&, timed] {
        for (;;) {
          Received<int64_t> r = timed ? ch.ReceiveUntil(Now() + 50us) : ch.Receive();
          if (r.status == ChanStatus::kDeadline) continue;
          if (!r) return;
          sum.fetch_add(*r, std::memory_order_relaxed);
          if (count.fetch_add(1, std::memory_order_relaxed) + 1 == n) allReceived.Close();
        }
      });
    }
    for (int p = 0; p < kProducers; p++) {
      threads.emplace_back([&, p] {
        for (int64_t i = 0; i < kPerProducer; i++) {
          int64_t v = p * kPerProducer + i;
          // Mix non-blocking and blocking sends.
          if (i % 3 == 0 && ch.TrySend(v) == ChanStatus::kOK) continue;
          if (ch.Send(v) != ChanStatus::kOK) return;  // closed by the watchdog
        }
      });
    }
    EXPECT_TRUE(allReceived.WaitUntil(Now() + 20s)) << "stalled at " << count.load();
    ch.Close();
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(count.load(), n);
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  }
}

}  // namespace
}  // namespace platform::task
