#include "internal/utils/timer.h"

#include <gtest/gtest.h>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;

const monotime t0 = monotime{} + 1h;

TEST(Timer, NewTimerNeverExpires) {
  Timer t;
  EXPECT_FALSE(t.Armed());
  EXPECT_TRUE(IsZero(t.Deadline()));
  EXPECT_FALSE(t.Expired(t0 + 1000h));
  t.Reset(monotime{});  // a zero deadline leaves it unarmed
  EXPECT_FALSE(t.Expired(t0 + 1000h));
}

TEST(Timer, FiresOncePerArming) {
  Timer t;
  t.Reset(t0 + 10ms);
  EXPECT_TRUE(t.Armed());
  EXPECT_EQ(t.Deadline(), t0 + 10ms);
  EXPECT_FALSE(t.Expired(t0 + 9ms));
  EXPECT_TRUE(t.Expired(t0 + 10ms));
  t.SetRead();
  EXPECT_FALSE(t.Armed());
  EXPECT_FALSE(t.Expired(t0 + 1h));
  // Re-arming with the consumed deadline (now in the past) fires again at once.
  t.Reset(t0 + 10ms);
  EXPECT_TRUE(t.Expired(t0 + 11ms));
}

TEST(Timer, ResetToSameDeadlineBeforeConsumingChangesNothing) {
  Timer t;
  t.Reset(t0 + 10ms);
  t.Reset(t0 + 10ms);  // before it fires
  EXPECT_TRUE(t.Expired(t0 + 10ms));
  t.Reset(t0 + 10ms);  // fired, not consumed: the due expiry stays
  EXPECT_TRUE(t.Expired(t0 + 10ms));
}

TEST(Timer, ResetDiscardsAStaleExpiry) {
  Timer t;
  t.Reset(t0 + 10ms);
  ASSERT_TRUE(t.Expired(t0 + 15ms));
  t.Reset(t0 + 20ms);  // fired but not consumed: the old expiry is gone
  EXPECT_FALSE(t.Expired(t0 + 15ms));
  EXPECT_TRUE(t.Expired(t0 + 20ms));
  t.Reset(t0 - 5ms);  // a deadline in the past is due at once
  EXPECT_TRUE(t.Expired(t0));
}

TEST(Timer, StopDisarmsUntilTheNextReset) {
  Timer t;
  t.Reset(t0 + 10ms);
  t.Stop();
  EXPECT_FALSE(t.Expired(t0 + 1h));
  EXPECT_EQ(t.Deadline(), t0 + 10ms);
  // Even the same deadline arms it again: a stopped timer must not swallow the next wait.
  t.Reset(t0 + 10ms);
  EXPECT_TRUE(t.Expired(t0 + 10ms));
}

}  // namespace
}  // namespace quic::utils
