/*
 * Checks the texts of the enumerations, including values cast from outside them, and the
 * arithmetic of perspectives, key phases and stream IDs. The stream cases convert a number to an
 * ID and back, so both directions must agree.
 */
#include "internal/protocol/protocol.h"

#include <gtest/gtest.h>

namespace quic::protocol {
namespace {

TEST(Enumerations, Texts) {
  // Formatting an enumerator with {} has to yield its text, not its integer value.
  EXPECT_EQ(fmt::format("{}", EncryptionInitial), "Initial");
  EXPECT_EQ(fmt::format("{}", Encryption0RTT), "0-RTT");
  EXPECT_EQ(fmt::format("{}", Encryption1RTT), "1-RTT");
  EXPECT_EQ(String(EncryptionLevel(0)), "unknown");
  EXPECT_EQ(String(PerspectiveClient), "Client");
  EXPECT_EQ(String(Perspective(0)), "invalid perspective");
  EXPECT_EQ(String(PacketType0RTT), "0-RTT Protected");
  EXPECT_EQ(String(PacketType(9)), "unknown packet type: 9");
  EXPECT_EQ(String(ECT0), "ECT(0)");
  EXPECT_EQ(String(ECNNon), "Not-ECT");
  EXPECT_EQ(String(ECN(7)), "invalid ECN value: 7");
  EXPECT_EQ(String(KeyPhaseOne), "1");
  EXPECT_EQ(String(KeyPhaseUndefined), "undefined");
}

TEST(Perspective, Opposite) {
  EXPECT_EQ(Opposite(PerspectiveClient), PerspectiveServer);
  EXPECT_EQ(Opposite(PerspectiveServer), PerspectiveClient);
}

TEST(KeyPhase, Bit) {
  EXPECT_EQ(KeyPhase(0).Bit(), KeyPhaseZero);
  EXPECT_EQ(KeyPhase(1).Bit(), KeyPhaseOne);
  // Only parity counts: after six key updates the phase bit is zero again.
  EXPECT_EQ(KeyPhase(6).Bit(), KeyPhaseZero);
}

TEST(StreamID, Arithmetic) {
  struct Case {
    StreamNum num;
    StreamType type;
    Perspective pers;
    int64_t id;
  };
  // IDs follow first + 4 * (num - 1). Client unidirectional streams start at 2, so number 100
  // gives 2 + 4 * 99 = 398.
  const Case cases[] = {
      {0, StreamTypeBidi, PerspectiveClient, -1},  // number 0: no stream
      {1, StreamTypeBidi, PerspectiveClient, 0},  {1, StreamTypeBidi, PerspectiveServer, 1},
      {1, StreamTypeUni, PerspectiveClient, 2},   {1, StreamTypeUni, PerspectiveServer, 3},
      {3, StreamTypeBidi, PerspectiveServer, 9},  {100, StreamTypeUni, PerspectiveClient, 398},
  };
  for (const auto& c : cases) {
    StreamID id = c.num.StreamID(c.type, c.pers);
    EXPECT_EQ(int64_t(id), c.id);
    // An invalid ID has no initiator, type or number to convert back to.
    if (c.id < 0) continue;
    EXPECT_EQ(id.InitiatedBy(), c.pers) << c.id;
    EXPECT_EQ(id.Type(), c.type) << c.id;
    EXPECT_EQ(id.StreamNum(), c.num) << c.id;
  }
  // Integer division drops the two type bits: 9 / 4 + 1 = 3.
  EXPECT_EQ(StreamID(9).StreamNum(), 3);
  EXPECT_EQ(fmt::format("{}", StreamID(9)), "9");
}

}  // namespace
}  // namespace quic::protocol
