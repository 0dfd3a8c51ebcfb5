/*
 * Checks version texts, the choice between two lists and the insertion of a reserved version. The
 * position of that version is random, so the greasing test repeats 200 times and searches for it
 * each time.
 */
#include "internal/protocol/version.h"

#include <gtest/gtest.h>

namespace quic::protocol {
namespace {

TEST(Version, Texts) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x1, "v1"},
      {0x6b3343cf, "v2"},
      {0xff00001d, "draft-29"},
      {0xffffffff, "unknown"},
      {0x2, "0x2"},
      {0x51303433, "gQUIC 43"},
      {0x51303339, "gQUIC 39"},
      {0x51303030, "0x51303030"},
      {0x1a2a3a4a, "0x1a2a3a4a"},
  };
  for (const auto& [v, want] : cases)
    EXPECT_EQ(VersionNumber(v).String(), want);
  EXPECT_EQ(FormatVersions(SupportedVersions), "[v1 v2]");
  EXPECT_EQ(FormatVersions({}), "[]");
  EXPECT_EQ(fmt::format("{}", Version2), "v2");
}

TEST(Version, Choice) {
  std::vector<VersionNumber> theirs{0x1a2a3a4a, Version2, Version1};
  // The peer lists Version2 first, yet our order gives Version1.
  EXPECT_EQ(ChooseSupportedVersion(SupportedVersions, theirs), Version1);
  std::vector<VersionNumber> onlyV2{Version2};
  EXPECT_EQ(ChooseSupportedVersion(SupportedVersions, onlyV2), Version2);
  std::vector<VersionNumber> none{0x1a2a3a4a};
  EXPECT_FALSE(ChooseSupportedVersion(SupportedVersions, none).has_value());
  EXPECT_TRUE(IsValidVersion(Version1));
  EXPECT_TRUE(IsValidVersion(Version2));
  // Draft-29 has a text of its own but is not among the versions accepted.
  EXPECT_FALSE(IsValidVersion(0xff00001d));
}

TEST(Version, Greasing) {
  for (int i = 0; i < 200; i++) {
    auto greased = GetGreasedVersions(SupportedVersions);
    ASSERT_EQ(greased.size(), 3u);
    int reserved = -1;
    for (int j = 0; j < 3; j++) {
      // A reserved version has a as each low nibble, so it cannot equal Version1 or Version2 and
      // the search finds just that entry.
      if (!IsSupportedVersion(SupportedVersions, greased[j])) reserved = j;
    }
    // Stops the test before -1 could be used as an index below.
    ASSERT_GE(reserved, 0);
    EXPECT_EQ(greased[reserved] & 0x0f0f0f0fu, 0x0a0a0a0au);
    // The supported versions keep their order around the reserved one.
    greased.erase(greased.begin() + reserved);
    EXPECT_EQ(greased, SupportedVersions);
  }
  // An empty list still gains the reserved version.
  EXPECT_EQ(GetGreasedVersions({}).size(), 1u);
}

}  // namespace
}  // namespace quic::protocol
