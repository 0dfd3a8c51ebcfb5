#include "platform/task/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace platform::task {
namespace {

using namespace std::chrono_literals;
using base::Is;
using base::NewError;
using base::Now;

const int keyA = 0;
const int keyB = 0;
const Error errCause = NewError("cause");

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Deadline(), monotime{});
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_EQ(bg.Value<int>(&keyA), nullptr);
  EXPECT_FALSE(bg.WaitDone(Now() + 1ms));
  bool ran = false;
  {
    auto reg = bg.OnCancel([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(Context, SentinelTexts) {
  EXPECT_EQ(ErrCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
}

TEST(Context, CancellationPropagatesDownNotUp) {
  struct Case {
    const char* name;
    Error cause;
    Error want;
  };
  const Case cases[] = {
      {"no cause", nullptr, ErrCanceled},
      {"with cause", errCause, errCause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    Context valued = WithValue(child, &keyA, 1);
    auto [grandchild, cancelGrandchild] = WithCancel(valued);
    auto [sibling, cancelSibling] = WithCancel(parent);

    cancelSibling(NewError("sibling"));  // a child's cancel leaves its parent live
    EXPECT_FALSE(parent.Err());
    EXPECT_TRUE(sibling.Err());

    cancelParent(c.cause);
    for (const Context* ctx : {&parent, &child, &valued, &grandchild}) {
      EXPECT_TRUE(Is(ctx->Err(), c.want)) << ctx->Err().message();
      EXPECT_TRUE(ctx->StopToken().stop_requested());
      EXPECT_TRUE(ctx->WaitDone(Now() + 1s));
    }
    EXPECT_EQ(sibling.Err().message(), "sibling");  // the first cause stays
    cancelParent(NewError("later"));
    cancelChild(NewError("later"));
    EXPECT_TRUE(Is(child.Err(), c.want));
  }
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Background());
  cancel(errCause);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_TRUE(Is(child.Err(), errCause));
}

// A task woken by a cancellation derives a child at once: the child must start cancelled even
// though the cancelling thread may not have reached the parent's callbacks yet.
TEST(Context, ChildOfJustCancelledParentStartsCancelled) {
  for (int i = 0; i < 200; i++) {
    auto [parent, cancel] = WithCancel(Background());
    std::jthread canceller([&cancel = cancel] { cancel(errCause); });
    ASSERT_TRUE(parent.WaitDone(Now() + 5s));
    auto [child, cancelChild] = WithCancel(parent);
    ASSERT_TRUE(Is(child.Err(), errCause)) << "round " << i;
  }
}

TEST(Context, WaitDoneWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.WaitDone(Now() + 1ms));
  std::jthread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(1ms);
    cancel(errCause);
  });
  EXPECT_TRUE(ctx.WaitDone());
  EXPECT_TRUE(Is(ctx.Err(), errCause));
}

TEST(Context, DeadlineFires) {
  monotime start = Now();
  auto [ctx, cancel] = WithTimeout(Background(), 3ms);
  Error early = ctx.Err();
  if (Now() < ctx.Deadline()) {  // (a loaded machine may already be late here)
    EXPECT_FALSE(early);
  }
  EXPECT_GE(ctx.Deadline(), start + 3ms);
  EXPECT_TRUE(ctx.WaitDone(Now() + 5s));
  EXPECT_GE(Now(), ctx.Deadline());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // Children see the parent's deadline and cause.
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineRules) {
  monotime now = Now();
  // A passed deadline cancels at once; max() and huge timeouts are no deadline.
  EXPECT_TRUE(Is(WithDeadline(Background(), now - 1s).first.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(WithTimeout(Background(), -1s).first.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(WithDeadline(Background(), monotime::max()).first.Deadline(), monotime{});
  auto [huge, cancelHuge] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(huge.Err());
  EXPECT_EQ(huge.Deadline(), monotime{});
  // The earlier of parent's and own deadline is in force.
  auto [parent, cancelParent] = WithDeadline(Background(), now + 1h);
  EXPECT_EQ(WithDeadline(parent, now + 2h).first.Deadline(), now + 1h);
  EXPECT_EQ(WithDeadline(parent, now + 30min).first.Deadline(), now + 30min);
  EXPECT_EQ(WithValue(parent, &keyA, 1).Deadline(), now + 1h);
  // Cancelled before its deadline: the cause stays ErrCanceled after the deadline passes.
  auto [early, cancelEarly] = WithTimeout(Background(), 1ms);
  cancelEarly();
  bool inTime = Now() < early.Deadline();
  std::this_thread::sleep_until(early.Deadline() + 1ms);
  if (inTime) {
    EXPECT_TRUE(Is(early.Err(), ErrCanceled)) << early.Err().message();
  }
}

TEST(Context, ValueLookupWalksToTheParent) {
  struct tracingID {
    uint64_t id;
  };
  Context a = WithValue(Background(), &keyA, tracingID{7});
  auto [cancellable, cancel] = WithCancel(a);
  Context b = WithValue(cancellable, &keyB, std::string("b"));
  Context shadow = WithValue(b, &keyA, tracingID{9});

  ASSERT_NE(b.Value<tracingID>(&keyA), nullptr);
  EXPECT_EQ(b.Value<tracingID>(&keyA)->id, 7u);  // through a cancellable context
  EXPECT_EQ(*b.Value<std::string>(&keyB), "b");
  EXPECT_EQ(shadow.Value<tracingID>(&keyA)->id, 9u);  // the nearest wins
  EXPECT_EQ(a.Value<std::string>(&keyB), nullptr);    // parents do not see children's values
  EXPECT_EQ(b.Value<int>(&keyA), nullptr);            // another type under the key
  // Equal contents, different objects: distinct keys.
  EXPECT_EQ(Background().Value<tracingID>(&keyB), nullptr);
  EXPECT_NE(&keyA, &keyB);
}

TEST(Context, OnCancelCallbacks) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::vector<std::string> seen;
  auto onParent =
      parent.OnCancel([&, p = parent] { seen.push_back("parent:" + p.Err().message()); });
  auto onChild = child.OnCancel([&, c = child] { seen.push_back("child:" + c.Err().message()); });
  int dropped = 0;
  {
    auto reg = child.OnCancel([&] { dropped++; });
  }  // deregistered before the cancel

  cancelParent(errCause);
  // Both ran on this thread, each finding the cause already set.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"child:cause", "parent:cause"}));
  EXPECT_EQ(dropped, 0);
  cancelParent(nullptr);
  EXPECT_EQ(seen.size(), 2u);  // once

  bool late = false;
  auto onLate = child.OnCancel([&] { late = true; });  // already cancelled: runs at once
  EXPECT_TRUE(late);
}

// A cancellation callback may drop the last handle to its own context (an owner that closes
// itself when its work is cancelled): the cancelling call must not touch the freed state, also
// while more callbacks are still registered after it.
TEST(Context, CallbackMayDropTheLastHandleToItsContext) {
  struct owner {
    Context ctx;
    CancelFunc cancel;
    std::optional<std::stop_callback<std::function<void()>>> other, closer;
  };
  for (bool viaParent : {false, true}) {
    SCOPED_TRACE(viaParent);
    auto [parent, cancelParent] = WithCancel(Background());
    auto o = std::make_unique<owner>();
    std::tie(o->ctx, o->cancel) = WithCancel(parent);
    int others = 0;
    o->other.emplace(o->ctx.StopToken(), [&others] { others++; });
    // Registered last, so it runs first, with the other callback still pending.
    o->closer.emplace(o->ctx.StopToken(), [&o] { o.reset(); });
    if (viaParent) {
      cancelParent(errCause);
    } else {
      o->cancel(errCause);  // the function object itself goes with the owner
    }
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(others, 0);  // deregistered with the owner before its turn
    EXPECT_EQ(parent.Err() == errCause, viaParent);
  }
}

TEST(Context, ConcurrentCancelsAgreeOnOneCause) {
  constexpr int kThreads = 8;
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<Error> causes;
  for (int i = 0; i < kThreads; i++)
    causes.push_back(NewError("cause " + std::to_string(i)));
  std::vector<Error> seen(kThreads);
  std::atomic<int> callbacks{0};
  auto reg = ctx.OnCancel([&] { callbacks++; });
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i, ctx = ctx, cancel = cancel] {
      auto [child, cancelChild] = WithCancel(ctx);
      if (i % 2) cancel(causes[i]);
      EXPECT_TRUE(child.WaitDone(Now() + 5s));
      seen[i] = child.Err();
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(callbacks.load(), 1);
  for (const Error& e : seen)
    EXPECT_TRUE(e == ctx.Err());
}

}  // namespace
}  // namespace platform::task
