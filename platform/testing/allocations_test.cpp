#include "platform/testing/allocations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::testing {
namespace {

TEST(Allocations, CountsGlobalNew) {
  uint64_t before = Allocations();
  auto p = std::make_unique<int>(1);
  std::vector<int> v(10);
  EXPECT_EQ(Allocations() - before, 2u);
  before = Allocations();
  int x = *p + v[0];
  EXPECT_EQ(Allocations() - before, 0u);
  EXPECT_EQ(x, 1);
}

// Over-aligned types (cache-line padded counters, say) take the aligned forms of new.
TEST(Allocations, CountsAlignedNew) {
  struct alignas(64) wide {
    char bytes[64];
  };
  uint64_t before = Allocations();
  auto one = std::make_unique<wide>();
  auto many = std::make_unique<wide[]>(3);
  EXPECT_EQ(Allocations() - before, 2u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(one.get()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(many.get()) % 64, 0u);
}

}  // namespace
}  // namespace platform::testing
