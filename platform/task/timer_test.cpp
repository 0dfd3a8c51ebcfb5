#include "platform/task/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/time.h"
#include "platform/task/signal.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sleeps a second at exit while it believes other threads run; the exit tests
// below end processes with threads on purpose (a forked child inherits the parent's list).
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

namespace platform::task {
namespace {

using namespace std::chrono_literals;
using base::monotime;
using base::Now;

TEST(Timer, FiresAfterItsDelay) {
  Signal fired;
  monotime start = Now();
  monotime ranAt;
  Timer t = AfterFunc(3ms, [&] {
    ranAt = Now();
    fired.Close();
  });
  ASSERT_TRUE(fired.WaitUntil(Now() + 5s));
  EXPECT_GE(ranAt - start, 3ms);
  EXPECT_FALSE(t.Stop());  // already ran
}

TEST(Timer, StopBeforeAndAfterFiring) {
  std::atomic<int> runs{0};
  Timer pending = AfterFunc(1h, [&] { runs++; });
  EXPECT_TRUE(pending.Stop());
  EXPECT_FALSE(pending.Stop());  // already stopped

  // Stopping from inside its own callback: it is running, so too late.
  Signal fired;
  Timer self;
  std::mutex mu;
  bool stoppedInside = true;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Raising the signal is the callback's last step: the test's state is gone after it.
    self = AfterFunc(0ms, [&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        stoppedInside = self.Stop();
      }
      fired.Close();
    });
  }
  ASSERT_TRUE(fired.WaitUntil(Now() + 5s));
  EXPECT_FALSE(stoppedInside);

  Timer none;
  EXPECT_FALSE(none.Stop());
  EXPECT_FALSE(none.Reset(0ms));
  EXPECT_EQ(runs.load(), 0);
}

TEST(Timer, Reset) {
  struct counter {
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    void run() {
      std::lock_guard<std::mutex> lock(mu);
      runs++;
      cv.notify_all();
    }
    bool waitFor(int n) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, 5s, [&] { return runs >= n; });
    }
  };
  counter c;
  Timer t = AfterFunc(1h, [&] { c.run(); });
  EXPECT_TRUE(t.Reset(1ms));  // pending: moved earlier
  ASSERT_TRUE(c.waitFor(1));
  EXPECT_FALSE(t.Reset(0ms));  // already ran: scheduled again
  ASSERT_TRUE(c.waitFor(2));
  EXPECT_FALSE(t.Reset(1h));
  EXPECT_TRUE(t.Reset(1h));  // pending now
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Reset(-1s));  // stopped: scheduled again, negative means now
  ASSERT_TRUE(c.waitFor(3));

  // Reset from inside the callback makes it periodic. Counting the run is the callback's last
  // step: the test's state is gone after the third.
  counter periodic;
  Timer p;
  std::mutex mu;
  int calls = 0;  // guarded by mu
  {
    std::lock_guard<std::mutex> lock(mu);
    p = AfterFunc(0ms, [&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (++calls < 3) {
          EXPECT_FALSE(p.Reset(100us));
        }
      }
      periodic.run();
    });
  }
  ASSERT_TRUE(periodic.waitFor(3));
  std::this_thread::sleep_for(1ms);
  std::lock_guard<std::mutex> lock(periodic.mu);
  EXPECT_EQ(periodic.runs, 3);
}

// Timers set in scrambled order run in deadline order, one at a time, on one thread. A first
// timer holds the service thread until every other timer is due, so that all are ordered by
// the service and none is run before a later-set, earlier-due one exists. A deadline is only
// known within the bounds of the AfterFunc call, so the check allows for that.
TEST(Timer, ManyTimersRunInDeadlineOrderOneAtATime) {
  constexpr int kTimers = 50;
  Signal gate;
  Timer blocker = AfterFunc(0ms, [&] { gate.Wait(); });

  struct set {
    monotime earliest, latest;  // bounds of the timer's deadline
  };
  std::vector<set> sets(kTimers);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Signal allRan;
  std::vector<Timer> timers;
  for (int i = 0; i < kTimers; i++) {
    auto delay = ((i * 37) % kTimers) * 20us;
    sets[i].earliest = Now() + delay;
    timers.push_back(AfterFunc(delay, [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(10us);
      bool last;
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        last = order.size() == kTimers;
      }
      running.fetch_sub(1);
      if (last) allRan.Close();  // the last step: the test's state is gone after it
    }));
    sets[i].latest = Now() + delay;
  }
  monotime allDue = std::max_element(sets.begin(), sets.end(), [](auto& a, auto& b) {
                      return a.latest < b.latest;
                    })->latest;
  std::this_thread::sleep_until(allDue);
  gate.Close();
  ASSERT_TRUE(allRan.WaitUntil(Now() + 5s));

  std::lock_guard<std::mutex> lock(mu);
  for (size_t k = 1; k < order.size(); k++) {
    EXPECT_LE(sets[order[k - 1]].earliest, sets[order[k]].latest)
        << "timer " << order[k - 1] << " ran before " << order[k];
  }
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](auto id) {
    return id == threads.front() && id != std::this_thread::get_id();
  }));
}

// Process exit stops and joins the service thread even with timers pending, and also when a
// callback itself ends the process (on the service thread, which cannot join itself).
TEST(TimerDeathTest, ExitWithPendingTimersDoesNotHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AfterFunc(1h, [] {});
        Signal ran;
        AfterFunc(0ms, [&] { ran.Close(); });
        ran.Wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child made by fork() while the service thread runs in the parent: its exit must not wait
// for a thread it does not have.
TEST(TimerDeathTest, ExitOfAForkedChildDoesNotHang) {
  Signal ran;
  AfterFunc(0ms, [&] { ran.Close(); });
  ran.Wait();  // the service thread exists in this process
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        AfterFunc(1h, [] {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TimerDeathTest, ExitFromACallbackDoesNotHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AfterFunc(1h, [] {});
        AfterFunc(0ms, [] { std::exit(3); });
        for (;;)
          std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace platform::task
