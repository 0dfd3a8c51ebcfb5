#include "platform/testing/allocations.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::testing
