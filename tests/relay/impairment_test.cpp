/*
 * Checks the random choices statistically and by replay, and the hold-back queue step by step. The
 * choice tests run many draws from fixed seeds, so their results repeat from run to run. The queue
 * test passes in its own time points instead of reading the clock, which lets it probe exact
 * deadlines without sleeping.
 */
#include "tests/relay/impairment.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tests::relay {
namespace {

using namespace std::chrono_literals;

// Tallies n choices by the enum's numeric value, so the array size must match the number of
// actions. It advances the caller's generator.
std::array<int, 4> Count(Impairment& imp, int n) {
  std::array<int, 4> c{};
  for (int i = 0; i < n; ++i)
    c[size_t(imp.Next())]++;
  return c;
}

TEST(ImpairmentTest, SharesMatchTheRates) {
  struct Case {
    Rates rates;
  };
  const Case cases[] = {
      {{.drop = 5, .duplicate = 5, .reorder = 5}},
      {{.drop = 0, .duplicate = 0, .reorder = 0}},
      {{.drop = 100}},
      {{.drop = 1, .duplicate = 0, .reorder = 30}},
      {{.drop = 0.5, .duplicate = 0.5, .reorder = 99}},
  };
  constexpr int kN = 200000;
  for (const auto& c : cases) {
    Impairment imp(c.rates, 42);
    auto got = Count(imp, kN);
    auto share = [&](Action a) { return 100.0 * got[size_t(a)] / kN; };
    // 200000 draws: a 5% share has a standard deviation of about 0.05 percentage points.
    EXPECT_NEAR(share(Action::kDrop), c.rates.drop, 0.3) << c.rates.drop;
    EXPECT_NEAR(share(Action::kDuplicate), c.rates.duplicate, 0.3);
    EXPECT_NEAR(share(Action::kReorder), c.rates.reorder, 0.3);
    // The tolerance would let a few stray drops through; a zero threshold admits no draw, so the
    // count must be exact.
    if (c.rates.drop == 0) {
      EXPECT_EQ(got[size_t(Action::kDrop)], 0);
    }
    if (c.rates.drop == 100) {
      EXPECT_EQ(got[size_t(Action::kDrop)], kN);
    }
  }
}

TEST(ImpairmentTest, SameSeedSameChoicesOtherSeedOtherChoices) {
  Rates r{.drop = 10, .duplicate = 10, .reorder = 10};
  Impairment a(r, 7), b(r, 7), c(r, 8);
  int differ = 0;
  for (int i = 0; i < 10000; ++i) {
    Action x = a.Next();
    ASSERT_EQ(x, b.Next()) << "at " << i;
    // At these rates two independent choices agree with probability 0.49 + 3 * 0.01 = 0.52, so
    // about 4800 of 10000 should differ, well above the bound of 1000.
    differ += x != c.Next();
  }
  EXPECT_GT(differ, 1000);
}

TEST(ImpairmentTest, RejectsSharesBeyondAHundredPercent) {
  EXPECT_TRUE(ValidRates({.drop = 50, .duplicate = 25, .reorder = 25}));
  // Each share is in range here; only the sum of 101 fails.
  EXPECT_FALSE(ValidRates({.drop = 50, .duplicate = 50, .reorder = 1}));
  EXPECT_FALSE(ValidRates({.drop = -1}));
  EXPECT_FALSE(ValidRates({.reorder = 101}));
}

std::vector<uint8_t> D(uint8_t b) { return {b}; }

TEST(ReorderQueueTest, HeldDatagramsLeaveAfterTheDistanceInOrderOrAtTheirDeadline) {
  auto t0 = ReorderQueue::Clock::time_point{} + 1h;
  ReorderQueue q(2, 2ms);
  std::vector<std::vector<uint8_t>> out;

  q.Hold(D(1), t0);
  q.Passed(out);
  EXPECT_TRUE(out.empty());
  q.Hold(D(2), t0 + 100us);
  q.Passed(out);  // 1 has seen two later datagrams, 2 only one
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], D(1));
  out.clear();

  // A silent direction: 2 leaves at its deadline, not before.
  q.Expire(t0 + 2ms, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(q.NextDeadline(), t0 + 100us + 2ms);
  q.Expire(t0 + 100us + 2ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], D(2));
  EXPECT_TRUE(q.empty());

  // Several held at once leave oldest first.
  out.clear();
  q.Hold(D(3), t0);
  q.Hold(D(4), t0);
  // The first call takes both counts from 2 to 1 and releases nothing; the second brings both to
  // 0.
  q.Passed(out);
  q.Passed(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], D(3));
  EXPECT_EQ(out[1], D(4));
}

}  // namespace
}  // namespace tests::relay
