/*
 * Builds a connection's sent-packet handler first, then the received-packet handler on top of it,
 * and returns both as an owning pair.
 */
#include "internal/ackhandler/ack_handler.h"

namespace quic::ackhandler {

std::pair<std::unique_ptr<SentPacketHandler>, std::unique_ptr<ReceivedPacketHandler>> NewAckHandler(
    PacketNumber initialPacketNumber, ByteCount initialMaxDatagramSize, utils::RTTStats& rttStats,
    bool clientAddressValidated, protocol::Perspective perspective,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger, Clock clock) {
  std::unique_ptr<sentPacketHandler> sph = newSentPacketHandler(
      initialPacketNumber, initialMaxDatagramSize, rttStats, clientAddressValidated, perspective,
      std::move(tracer), logger, std::move(clock));
  std::unique_ptr<ReceivedPacketHandler> rph =
      newReceivedPacketHandler(*sph, rttStats, std::move(logger));
  // Moving sph hands over the pointer, not the object, so the received-packet handler's reference
  // to it stays valid.
  return {std::move(sph), std::move(rph)};
}

}  // namespace quic::ackhandler
