#pragma once
// NewAckHandler: the two loss-recovery handlers of one connection.

#include <memory>
#include <utility>

#include "internal/ackhandler/received_packet_handler.h"
#include "internal/ackhandler/sent_packet_handler.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "logging/tracer.h"
#include "platform/base/time.h"

namespace quic::ackhandler {

// Builds the sent-packet handler (see newSentPacketHandler for the arguments) and the
// received-packet handler, which consults the sent-packet handler through its
// sentPacketTracker view. rttStats is shared by both and the rest of the connection and must
// outlive them.
//
// Lifetime: the received-packet handler refers to the sent-packet handler, so it must be
// destroyed first (the pair destroys its second member first).
std::pair<std::unique_ptr<SentPacketHandler>, std::unique_ptr<ReceivedPacketHandler>> NewAckHandler(
    PacketNumber initialPacketNumber, ByteCount initialMaxDatagramSize, utils::RTTStats& rttStats,
    bool clientAddressValidated, protocol::Perspective perspective,
    std::shared_ptr<logging::ConnectionTracer> tracer, utils::Logger logger,
    Clock clock = platform::base::Now);

}  // namespace quic::ackhandler
