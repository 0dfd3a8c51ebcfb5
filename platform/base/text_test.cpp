/*
 * Checks the hexadecimal text and both ways a type's own text reaches {fmt}.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <array>

namespace textdemo {
struct Named {
  std::string String() const { return "named"; }
};
enum Level : uint8_t { LevelA = 1 };
// Sits in Level's namespace so that argument-dependent lookup finds it.
inline std::string String(Level l) { return l == LevelA ? "A" : "unknown"; }
}  // namespace textdemo

namespace platform::base {
namespace {

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  std::array<uint8_t, 4> b{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Hex(b), "000fa0ff");
  EXPECT_EQ(Hex({}), "");
}

TEST(Formatter, UsesStringTexts) {
  EXPECT_EQ(fmt::format("{} {}", textdemo::Named{}, textdemo::LevelA), "named A");
  // Width and alignment apply to the String() text: five letters padded to six.
  EXPECT_EQ(fmt::format("{:>6}", textdemo::Named{}), " named");
  EXPECT_EQ(fmt::format("{}", static_cast<int>(textdemo::LevelA)), "1");
}

}  // namespace
}  // namespace platform::base
