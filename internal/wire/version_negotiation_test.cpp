/*
 * Checks composing and parsing against each other, then the parsers alone on hand-built bytes. The
 * round trip is repeated because composing draws random values. The error cases start from one
 * well-formed ten-byte prefix, which is also cut short at every length to reach the end-of-data
 * path.
 */
#include "internal/wire/version_negotiation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/wire/header.h"

namespace quic::wire {
namespace {

using protocol::ArbitraryLenConnectionID;
using protocol::VersionNumber;
using Bytes = std::vector<uint8_t>;

// The mask keeps the low nibble of each byte, so 0x1a2a3a4a matches whatever its high nibbles are,
// and 0x00000001 does not.
bool isReserved(VersionNumber v) { return (v & 0x0f0f0f0f) == 0x0a0a0a0a; }

TEST(VersionNegotiation, ComposeGreasesAndParsesBack) {
  ArbitraryLenConnectionID dest(Bytes(255, 0xd));  // unknown versions may use long IDs
  ArbitraryLenConnectionID src(Bytes{1, 2, 3});
  for (int round = 0; round < 20; round++) {
    Bytes b = ComposeVersionNegotiation(dest, src, protocol::SupportedVersions);
    EXPECT_EQ(b[0] & 0xc0, 0xc0);
    EXPECT_TRUE(IsVersionNegotiationPacket(b));
    auto p = ParseVersionNegotiationPacket(b);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->DestConnectionID, dest);
    EXPECT_EQ(p->SrcConnectionID, src);
    // The two supported versions plus the reserved one.
    ASSERT_EQ(p->Versions.size(), 3u);
    std::vector<VersionNumber> others;
    int reserved = 0;
    for (VersionNumber v : p->Versions) {
      if (isReserved(v)) {
        reserved++;
      } else {
        others.push_back(v);
      }
    }
    EXPECT_EQ(reserved, 1);
    EXPECT_EQ(others, protocol::SupportedVersions);  // order kept

    auto ids = ParseArbitraryLenConnectionIDs(b);
    ASSERT_TRUE(ids.ok());
    // The version list is not counted: 265 bytes are parsed, although 12 more follow.
    EXPECT_EQ(ids->BytesParsed, 1 + 4 + 1 + 255 + 1 + 3);
    EXPECT_EQ(ids->DestConnectionID, dest);
    EXPECT_EQ(ids->SrcConnectionID, src);
  }
}

TEST(VersionNegotiation, ParseErrors) {
  // First byte, version 0, the destination ID 0a0b and the source ID 0c, each ID behind its
  // length, with no version list.
  Bytes head{0x80, 0, 0, 0, 0, 2, 0xa, 0xb, 1, 0xc};
  auto withList = [&](Bytes list) {
    Bytes b = head;
    b.insert(b.end(), list.begin(), list.end());
    return b;
  };
  struct Case {
    std::string name;
    Bytes data;
    std::string err;  // empty: success
    std::vector<VersionNumber> want;
  };
  const Case cases[] = {
      {"two versions",
       withList({0, 0, 0, 1, 0x6b, 0x33, 0x43, 0xcf}),
       "",
       {protocol::Version1, protocol::Version2}},
      {"empty list", head, "Version Negotiation packet has empty version list", {}},
      {"seven bytes",
       withList({0, 0, 0, 1, 0, 0, 0}),
       "Version Negotiation packet has a version list with an invalid length",
       {}},
      {"one byte",
       withList({1}),
       "Version Negotiation packet has a version list with an invalid length",
       {}},
  };
  for (const Case& c : cases) {
    auto p = ParseVersionNegotiationPacket(c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(p.ok()) << c.name;
      EXPECT_EQ(p->Versions, c.want) << c.name;
      EXPECT_EQ(p->DestConnectionID.String(), "0a0b");
      EXPECT_EQ(p->SrcConnectionID.String(), "0c");
    } else {
      EXPECT_EQ(p.error().message(), c.err) << c.name;
    }
  }
  // Cut inside the first byte, version or IDs: the end of the data.
  for (size_t n = 0; n < head.size(); n++) {
    // n stops at 9. With all ten bytes the IDs are whole and the parsers part ways: one succeeds,
    // the other reports an empty list.
    Bytes cut(head.begin(), head.begin() + ptrdiff_t(n));
    EXPECT_TRUE(ParseVersionNegotiationPacket(cut).error() == ErrEOF) << n;
    EXPECT_TRUE(ParseArbitraryLenConnectionIDs(cut).error() == ErrEOF) << n;
  }
}

}  // namespace
}  // namespace quic::wire
