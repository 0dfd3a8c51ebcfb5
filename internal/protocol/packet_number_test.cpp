#include "internal/protocol/packet_number.h"

#include <gtest/gtest.h>

namespace quic::protocol {
namespace {

TEST(DecodePacketNumber, CandidatesAndTies) {
  struct Case {
    PacketNumberLen len;
    PacketNumber largest, truncated, want;
  };
  const Case cases[] = {
      {1, 255, 0, 256},
      {1, 300, 5, 261},
      {1, 127, 0, 256},  // tie between 0 and 256: the later candidate wins
      {1, 128, 0, 256},
      {1, 126, 0, 0},
      {2, 0xa82f30ea, 0x9b32, 0xa82f9b32},  // RFC 9000 appendix A.3
      {4, 0, 0xffffffff, 0xffffffff},
      {4, (int64_t(1) << 62) - 2, 0xffffffff, (int64_t(1) << 62) - 1},
      // The top of the space (2^62 - 1 is the largest packet number): the candidate a window
      // up would leave it, so the one below is taken (RFC 9000 A.3's guard) ...
      {1, (int64_t(1) << 62) - 100, 5, (int64_t(1) << 62) - 251},
      {2, (int64_t(1) << 62) - 2, 1, (int64_t(1) << 62) - 65535},
      // ... and when even the nearest candidate lies outside, the number cannot be decoded.
      {1, (int64_t(1) << 62) - 1, 0, InvalidPacketNumber},
      {4, (int64_t(1) << 62) - 1, 5, InvalidPacketNumber},
      {1, (int64_t(1) << 62) - 1, 0xff, (int64_t(1) << 62) - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.len, c.largest, c.truncated), c.want)
        << int(c.len) << " " << c.largest << " " << c.truncated;
  }
  for (PacketNumber v = 0; v < 256; v++) {
    EXPECT_EQ(DecodePacketNumber(1, 0, v), v);
  }
}

TEST(GetPacketNumberLengthForHeader, Thresholds) {
  EXPECT_EQ(GetPacketNumberLengthForHeader(32767, 0), 2);
  EXPECT_EQ(GetPacketNumberLengthForHeader(32768, 0), 3);
  EXPECT_EQ(GetPacketNumberLengthForHeader(8388607, 0), 3);
  EXPECT_EQ(GetPacketNumberLengthForHeader(8388608, 0), 4);
  EXPECT_EQ(GetPacketNumberLengthForHeader(1, 0), 2);  // one-byte numbers are never chosen
  EXPECT_EQ(GetPacketNumberLengthForHeader(1000, InvalidPacketNumber), 2);
}

}  // namespace
}  // namespace quic::protocol
