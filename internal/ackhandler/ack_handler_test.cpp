#include "internal/ackhandler/ack_handler.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/protocol/params.h"

namespace quic::ackhandler {
namespace {

using namespace std::chrono_literals;

// The received-packet handler reports to the sent-packet handler it was built with.
TEST(NewAckHandler, TheHandlersAreConnected) {
  utils::RTTStats rtt;
  const monotime now = monotime{} + 1000s;
  auto [sent, received] =
      NewAckHandler(0, protocol::InitialPacketSizeIPv4, rtt, false, protocol::PerspectiveServer,
                    nullptr, utils::Logger(), [now] { return now; });
  // A server that has received nothing may send nothing.
  EXPECT_EQ(sent->SendMode(now), SendNone);
  ASSERT_FALSE(
      received->ReceivedPacket(0, protocol::ECNNon, protocol::EncryptionHandshake, now, true));
  // The client's Handshake packet validated its address.
  EXPECT_EQ(sent->SendMode(now), SendAny);
  received.reset();
}

}  // namespace
}  // namespace quic::ackhandler
