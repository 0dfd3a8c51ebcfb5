#include "platform/task/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace platform::task {
namespace {

using namespace std::chrono_literals;
using base::monotime;
using base::Now;

TEST(Signal, ClosesOnceFromManyThreadsAndWakesEveryWaiter) {
  constexpr int kThreads = 8;
  Signal s;
  std::stop_source never;
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kThreads; i++) {
    waiters.emplace_back([&, i] {
      switch (i % 3) {
        case 0:
          s.Wait();
          woken++;
          break;
        case 1:
          if (s.Wait(never.get_token())) woken++;
          break;
        default:
          if (s.WaitUntil(Now() + 10s)) woken++;
      }
    });
  }
  std::this_thread::sleep_for(1ms);  // let most of them block
  EXPECT_FALSE(s.Closed());
  std::atomic<int> raised{0};
  std::vector<std::jthread> closers;
  for (int i = 0; i < kThreads; i++) {
    closers.emplace_back([&] {
      if (s.Close()) raised++;
    });
  }
  for (auto& t : closers)
    t.join();
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(raised.load(), 1);
  EXPECT_EQ(woken.load(), kThreads);
  EXPECT_TRUE(s.Closed());
  EXPECT_FALSE(s.Close());
}

// "Task ended" signals are often owned by the waiter: once a wait has seen the signal raised,
// the waiter may free it at once, while the raising Close may still be running on its thread.
// (ThreadSanitizer reports the free racing with that Close when a wait returns too early.)
TEST(Signal, AWaiterThatSawItRaisedMayFreeIt) {
  for (int i = 0; i < 50; i++) {
    auto s = std::make_unique<Signal>();
    std::thread closer([raw = s.get()] { raw->Close(); });
    while (!s->WaitUntil(Now() - 1s)) {
    }
    s.reset();
    closer.join();
  }
}

TEST(Signal, DeadlineAndStopEndWaitsOnAnOpenSignal) {
  Signal s;
  for (auto wait : {0ms, 3ms}) {
    monotime start = Now();
    EXPECT_FALSE(s.WaitUntil(start + wait));
    EXPECT_GE(Now() - start, wait);
  }
  std::stop_source src;
  bool result = true;
  std::jthread waiter([&] { result = s.Wait(src.get_token()); });
  std::this_thread::sleep_for(1ms);
  src.request_stop();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(s.Wait(src.get_token()));  // already stopped
  // Once raised, the signal wins over a passed deadline and a stopped token.
  s.Close();
  EXPECT_TRUE(s.WaitUntil(Now() - 1s, src.get_token()));
  EXPECT_TRUE(s.Wait(src.get_token()));
}

TEST(Signal, CloseWhileWaitingWithDeadlineAndToken) {
  Signal s;
  std::stop_source src;
  bool result = false;
  std::jthread waiter([&] { result = s.WaitUntil(Now() + 10s, src.get_token()); });
  std::this_thread::sleep_for(1ms);
  s.Close();
  waiter.join();
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace platform::task
