#include "platform/task/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform::task {
namespace {

using namespace std::chrono_literals;
using base::Is;
using base::NewError;
using base::Now;

const Error errFirst = NewError("first");
const Error errSecond = NewError("second");

TEST(TaskGroup, WaitReturnsTheFirstErrorAfterAllHaveFinished) {
  TaskGroup g;
  std::atomic<bool> slowFinished{false};
  // The first error cancels the group's context; the others wait for that, so the order is
  // fixed without timing.
  g.Go([] { return errFirst; });
  g.Go([&g] {
    EXPECT_TRUE(g.Context().WaitDone(Now() + 5s));
    return errSecond;
  });
  g.Go([&] {
    EXPECT_TRUE(g.Context().WaitDone(Now() + 5s));
    std::this_thread::sleep_for(2ms);
    slowFinished = true;
    return Error();
  });
  Error err = g.Wait();
  EXPECT_TRUE(Is(err, errFirst)) << err.message();
  EXPECT_TRUE(slowFinished.load());
  EXPECT_TRUE(Is(g.Context().Err(), errFirst));  // the cause is the first error
  // Waiting again (and more work after Wait) keeps the first error.
  g.Go([] { return errSecond; });
  EXPECT_TRUE(Is(g.Wait(), errFirst));
}

TEST(TaskGroup, AllSucceedAndFunctionsMayStartMore) {
  auto [parent, cancelParent] = WithCancel(Background());
  TaskGroup g(parent);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; i++) {
    g.Go([&] {
      ran++;
      g.Go([&] {
        std::this_thread::sleep_for(1ms);
        ran++;
        return Error();
      });
      return Error();
    });
  }
  EXPECT_FALSE(g.Context().Err());
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(ran.load(), 8);
  EXPECT_TRUE(Is(g.Context().Err(), ErrCanceled));  // ended by Wait
  EXPECT_FALSE(parent.Err());
}

TEST(TaskGroup, ParentCancellationReachesTheFunctions) {
  auto [parent, cancelParent] = WithCancel(Background());
  TaskGroup g(parent);
  g.Go([&g] { return g.Context().WaitDone(Now() + 5s) ? g.Context().Err() : Error(); });
  cancelParent(errFirst);
  EXPECT_TRUE(Is(g.Wait(), errFirst));
}

// The group owns its threads: leaving the scope joins them.
TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> finished{false};
  {
    TaskGroup g;
    g.Go([&] {
      std::this_thread::sleep_for(2ms);
      finished = true;
      return Error();
    });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace platform::task
