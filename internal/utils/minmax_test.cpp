/*
 * Checks the minimum, maximum and absolute-value helpers and the IPv4 test against fixed values,
 * mostly where zero, sign or length changes the answer.
 */
#include "internal/utils/minmax.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic::utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(MinMax, Numbers) {
  EXPECT_EQ(Min(int64_t(-5), int64_t(3)), -5);
  EXPECT_EQ(Max(int64_t(-5), int64_t(3)), 3);
  // 2^63 is the top bit alone, which a signed comparison would take for a negative number and so
  // for the smaller one.
  EXPECT_EQ(Min(uint64_t(1) << 63, uint64_t(7)), 7u);
  EXPECT_EQ(Max(uint64_t(1) << 63, uint64_t(7)), uint64_t(1) << 63);
}

TEST(MinMax, Times) {
  const monotime zero{}, a = zero + 1s, b = zero + 2s;
  struct Case {
    // min and minNonZero differ only when exactly one input is zero: for {zero, b} the plain
    // minimum is zero, while the other skips it and gives b.
    monotime x, y, min, max, minNonZero;
  };
  const Case cases[] = {
      {a, b, a, b, a},       {b, a, a, b, a},       {a, a, a, a, a},
      {zero, b, zero, b, b}, {a, zero, zero, a, a}, {zero, zero, zero, zero, zero},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MinTime(c.x, c.y), c.min);
    EXPECT_EQ(MaxTime(c.x, c.y), c.max);
    EXPECT_EQ(MinNonZeroTime(c.x, c.y), c.minNonZero);
  }
}

TEST(MinMax, Durations) {
  EXPECT_EQ(MinNonZeroDuration(0ns, 5ms), 5ms);
  EXPECT_EQ(MinNonZeroDuration(5ms, 0ns), 5ms);
  EXPECT_EQ(MinNonZeroDuration(7ms, 5ms), 5ms);
  EXPECT_EQ(AbsDuration(-3ms), 3ms);
  EXPECT_EQ(AbsDuration(3ms), 3ms);
  // -min() has no representation: the largest duration stands in for it.
  EXPECT_EQ(AbsDuration(nanoseconds::min()), nanoseconds::max());
}

TEST(MinMax, IsIPv4) {
  using B = std::vector<uint8_t>;
  EXPECT_TRUE(IsIPv4(B{127, 0, 0, 1}));
  EXPECT_TRUE(IsIPv4(B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}));
  EXPECT_FALSE(IsIPv4(B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));         // ::1
  // The 1 is in the tenth byte, the last that must be zero, so the ff ff after it doesn't help.
  EXPECT_FALSE(IsIPv4(B{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 0, 0, 1}));  // not mapped
  EXPECT_FALSE(IsIPv4(B{}));
  EXPECT_FALSE(IsIPv4(B{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace quic::utils
