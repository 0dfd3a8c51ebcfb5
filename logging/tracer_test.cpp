/*
 * Checks the header-to-type mapping row by row, and that a frame list reaches the mock connection
 * tracer with both its entries.
 */
#include "logging/tracer.h"

#include <gtest/gtest.h>

#include "internal/wire/header.h"
#include "logging/mock_tracer.h"

namespace quic::logging {
namespace {

TEST(PacketTypeFromHeader, MapsLongHeaderTypes) {
  struct Case {
    protocol::VersionNumber version;
    protocol::PacketType type;
    PacketType want;
  };
  const Case cases[] = {
      {protocol::Version1, protocol::PacketTypeInitial, PacketTypeInitial},
      {protocol::Version1, protocol::PacketTypeHandshake, PacketTypeHandshake},
      {protocol::Version2, protocol::PacketTypeRetry, PacketTypeRetry},
      {protocol::Version2, protocol::PacketType0RTT, PacketType0RTT},
      {protocol::Version1, protocol::PacketType(0), PacketTypeNotDetermined},
      // Version 0 is Version Negotiation whatever the type bits say.
      {0, protocol::PacketTypeHandshake, PacketTypeVersionNegotiation},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row, with its type printed
  // as a number.
  for (const auto& c : cases) {
    wire::Header hdr;
    hdr.Version = c.version;
    hdr.Type = c.type;
    EXPECT_EQ(PacketTypeFromHeader(hdr), c.want) << int(c.type);
  }
}

TEST(MockConnectionTracer, ReceivesFrameLists) {
  MockConnectionTracer tracer;
  ShortHeader hdr{.PacketNumber = 7, .PacketNumberLen = 2, .KeyPhase = KeyPhaseZero};
  // Set before the call, as GoogleMock requires. The header is left unchecked; the size must be
  // 1200 and the list must hold two frames.
  EXPECT_CALL(tracer, ReceivedShortHeaderPacket(testing::_, 1200, testing::SizeIs(2)));
  std::vector<Frame> frames;
  frames.emplace_back(StreamFrame{.StreamID = 4, .Offset = 0, .Length = 100, .Fin = true});
  frames.emplace_back(wire::PingFrame{});
  tracer.ReceivedShortHeaderPacket(hdr, 1200, std::move(frames));
}

}  // namespace
}  // namespace quic::logging
