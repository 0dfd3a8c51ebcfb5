/*
 * Checks the process-wide scheduler with a real 1 ms timer, and the fake one by moving its clock
 * by hand, down to the nanosecond.
 */
#include "quic/timer_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/time.h"
#include "platform/task/signal.h"
#include "quic/fake_timer_scheduler.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

TEST(TimerScheduler, TheProcessServiceRunsCallbacksOnItsThread) {
  auto s = processTimerScheduler();
  EXPECT_EQ(s, processTimerScheduler());
  platform::task::Signal ran;
  std::thread::id where;
  s->AfterFunc(1ms, [&] {
    where = std::this_thread::get_id();
    ran.Close();
  });
  // Waiting also makes the callback's write to `where` visible before it is read below.
  ASSERT_TRUE(ran.WaitUntil(platform::base::Now() + 10s));
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(FakeTimerScheduler, RunsDueCallbacksInOrderIncludingOnesTheySchedule) {
  fakeTimerScheduler s;
  std::vector<int> order;
  s.AfterFunc(2s, [&] { order.push_back(2); });
  s.AfterFunc(1s, [&] {
    order.push_back(1);
    s.AfterFunc(500ms, [&] { order.push_back(15); });
    s.AfterFunc(5s, [&] { order.push_back(6); });
  });
  s.AfterFunc(2s, [&] { order.push_back(3); });
  // Nested delays count from the callback's own due time: 1 s + 500 ms runs before the two at 2 s,
  // which keep their scheduling order.
  s.Advance(2s);
  EXPECT_EQ(order, (std::vector<int>{1, 15, 2, 3}));
  EXPECT_EQ(s.Pending(), 1u);
  // The last callback is due at 1 s + 5 s = 6 s; this stops 1 ns short.
  s.Advance(4s - 1ns);
  EXPECT_EQ(s.Pending(), 1u);
  s.Advance(1ns);
  EXPECT_EQ(order.back(), 6);
}

}  // namespace
}  // namespace quic
