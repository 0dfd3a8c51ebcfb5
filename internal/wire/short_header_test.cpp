/*
 * Checks the short-header parser against hand-built packets and then against the output of the
 * matching writer. The table covers successes and each error, and a loop over truncated input
 * follows it. The round trip runs every packet-number length with both key phases, and ends with a
 * length the writer must refuse.
 */
#include "internal/wire/short_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/wire/header.h"

namespace quic::wire {
namespace {

using protocol::KeyPhaseBit;
using Bytes = std::vector<uint8_t>;

TEST(ShortHeader, Parse) {
  // 0x5f is 0x40 | 0x18 | 0x04 | 3: fixed bit, both reserved bits, key phase one and a 4-byte
  // packet number. With the 8-byte ID the header is 1 + 8 + 4 = 13 bytes, the whole vector.
  Bytes thirteen{0x5f, 1, 2, 3, 4, 5, 6, 7, 8, 0xa, 0xb, 0xc, 0xd};
  struct Case {
    std::string name;
    Bytes data;
    int connIDLen;
    Error err;  // compared by identity when set, else by text
    std::string errText;
    ShortHeader want;
  };
  const Case cases[] = {
      {"reserved bits, key phase 1, 4-byte pn",
       thirteen,
       8,
       ErrInvalidReservedBits,
       "",
       {13, 0x0a0b0c0d, 4, protocol::KeyPhaseOne}},
      {"one byte short", Bytes(thirteen.begin(), thirteen.end() - 1), 8, ErrEOF, "", {}},
      {"key phase 0, 1-byte pn",
       {0x40, 1, 2, 0x7f},
       2,
       nullptr,
       "",
       {4, 0x7f, 1, protocol::KeyPhaseZero}},
      {"2-byte pn, empty ID",
       {0x45, 0x12, 0x34, 0x99},
       0,
       nullptr,
       "",
       {3, 0x1234, 2, protocol::KeyPhaseOne}},
      {"reserved bit 0x08",
       {0x48, 1},
       0,
       ErrInvalidReservedBits,
       "",
       {2, 1, 1, protocol::KeyPhaseZero}},
      {"empty", {}, 0, ErrEOF, "", {}},
      {"long header", {0xc0, 1, 2, 3}, 0, nullptr, "not a short header packet", {}},
      {"fixed bit clear", {0x00, 1, 2, 3}, 0, nullptr, "not a QUIC packet", {}},
  };
  for (const Case& c : cases) {
    ShortHeader got;
    Error err = ParseShortHeader(c.data, c.connIDLen, got);
    // These rows leave err null and are matched by message, because errNotShortHeader is private
    // to the parser's source file.
    if (!c.errText.empty()) {
      EXPECT_EQ(err.message(), c.errText) << c.name;
      continue;
    }
    EXPECT_TRUE(err == c.err) << c.name << ": " << err.message();
    // The parser fills its output only on success or on a reserved-bits error, so other rows have
    // nothing to compare.
    if (!err || err == ErrInvalidReservedBits) {
      EXPECT_EQ(got.Len, c.want.Len) << c.name;
      EXPECT_EQ(got.PacketNumber, c.want.PacketNumber) << c.name;
      EXPECT_EQ(got.PacketNumberLen, c.want.PacketNumberLen) << c.name;
      EXPECT_EQ(got.KeyPhase, c.want.KeyPhase) << c.name;
    }
  }
  // Every cut of the 13 bytes is the end of the data.
  for (size_t n = 0; n < thirteen.size(); n++) {
    // Reserved bits are set here too, so this also shows that the length check comes before the
    // reserved-bits check.
    Bytes cut(thirteen.begin(), thirteen.begin() + ptrdiff_t(n));
    ShortHeader got;
    EXPECT_TRUE(ParseShortHeader(cut, 8, got) == ErrEOF) << n;
  }
}

TEST(ShortHeader, AppendRoundTrips) {
  auto dest = protocol::ParseConnectionID(Bytes{0xc, 0xa, 0xf, 0xe});
  for (protocol::PacketNumberLen pnLen = 1; pnLen <= 4; pnLen++) {
    for (KeyPhaseBit kp : {protocol::KeyPhaseZero, protocol::KeyPhaseOne}) {
      // The leading byte stands for data already in the buffer; if the writer replaced the
      // contents instead of appending, the size check below would fail.
      Bytes b{0x99};
      ASSERT_FALSE(AppendShortHeader(b, dest, 0x1122334455, pnLen, kp));
      b.erase(b.begin());
      EXPECT_EQ(protocol::ByteCount(b.size()), ShortHeaderLen(dest, pnLen));
      EXPECT_EQ(b[0] & 0x18, 0);  // reserved bits
      EXPECT_EQ(ParseConnectionID(b, 4).value(), dest);
      ShortHeader got;
      ASSERT_FALSE(ParseShortHeader(b, 4, got));
      EXPECT_EQ(got.Len, ShortHeaderLen(dest, pnLen));
      // Only the low pnLen bytes survive: 2 bytes leave 0x4455, 4 leave 0x22334455. The 64-bit one
      // is needed because the shift reaches 32.
      EXPECT_EQ(got.PacketNumber, 0x1122334455 & ((int64_t(1) << (8 * pnLen)) - 1));
      EXPECT_EQ(got.PacketNumberLen, pnLen);
      EXPECT_EQ(got.KeyPhase, kp);
    }
  }
  Bytes b;
  // Five is just above the allowed range, and the buffer must stay empty because the length is
  // checked before the first write.
  EXPECT_EQ(AppendShortHeader(b, dest, 1, 5, protocol::KeyPhaseZero).message(),
            "invalid packet number length: 5");
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace quic::wire
