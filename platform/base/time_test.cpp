/*
 * Checks duration texts against a table of units, carries, signs and extremes, and the unset rule
 * for monotime.
 */
#include "platform/base/time.h"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactForms) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {500ns, "500ns"},
      {1500ns, "1.5\u00b5s"},
      {1000ns, "1\u00b5s"},
      {8ms, "8ms"},
      {25ms, "25ms"},
      {1234567ns, "1.234567ms"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {16383ms, "16.383s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ns, "1h2m3.000000004s"},
      {-25ms, "-25ms"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  // The last two cases differ in their final digit because the minimum's magnitude is one more
  // than the maximum's.
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
  }
}

TEST(Monotime, ZeroMeansUnset) {
  EXPECT_TRUE(IsZero(monotime{}));
  // Relies on the steady clock having moved past its epoch.
  EXPECT_FALSE(IsZero(Now()));
}

}  // namespace
}  // namespace platform::base
