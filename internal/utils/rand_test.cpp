/*
 * Checks the range, evenness and argument check of the random draws; since the values come from
 * the kernel and can't be seeded, the tests assert bounds rather than exact results.
 */
#include "internal/utils/rand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quic::utils {
namespace {

TEST(Rand, Int31nStaysInRange) {
  Rand r;
  // Powers of two take the mask path, the others the rejection loop. For 2^30 + 1 the highest
  // accepted draw is 2^30, so nearly half of all draws are repeated.
  for (int32_t n : {1, 2, 3, 7, 1000, 1 << 30, (1 << 30) + 1, INT32_MAX}) {
    for (int i = 0; i < 2000; i++) {
      int32_t v = r.Int31n(n);
      ASSERT_GE(v, 0) << n;
      ASSERT_LT(v, n) << n;
    }
  }
}

TEST(Rand, Int31nIsUniform) {
  // Loose bounds (many standard deviations): they catch a biased or stuck draw, not noise.
  Rand r;
  // 8 is masked, while 3 and 10 go through rejection and the remainder. With 3000 draws expected
  // per bucket, counts must lie strictly between 2550 and 3450.
  for (int32_t n : {3, 8, 10}) {
    constexpr int kPerBucket = 3000;
    std::vector<int> counts(size_t(n), 0);
    for (int i = 0; i < n * kPerBucket; i++)
      counts[size_t(r.Int31n(n))]++;
    for (int32_t b = 0; b < n; b++) {
      EXPECT_GT(counts[size_t(b)], kPerBucket * 85 / 100) << n << " bucket " << b;
      EXPECT_LT(counts[size_t(b)], kPerBucket * 115 / 100) << n << " bucket " << b;
    }
  }
}

TEST(Rand, Int31CoversBothHalvesWithoutTheSignBit) {
  Rand r;
  bool low = false, high = false;
  for (int i = 0; i < 1000; i++) {
    int32_t v = r.Int31();
    ASSERT_GE(v, 0);
    (v >= (1 << 30) ? high : low) = true;
  }
  EXPECT_TRUE(low);
  EXPECT_TRUE(high);
}

TEST(RandDeathTest, Int31nNeedsAPositiveBound) {
  Rand r;
  EXPECT_DEATH(r.Int31n(0), "invalid argument to Int31n: 0");
  EXPECT_DEATH(r.Int31n(-3), "invalid argument to Int31n: -3");
}

}  // namespace
}  // namespace quic::utils
