#pragma once
// The records and enumerations that travel through the tracing interfaces, and the protocol
// constants a tracer needs, re-exported so that a tracer can be written against this package.

#include <cstdint>
#include <string>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"

namespace quic::wire {
struct Header;
}  // namespace quic::wire

namespace quic::logging {

using protocol::ByteCount;
using protocol::ConnectionID;
using protocol::EncryptionLevel;
using protocol::KeyPhase;
using protocol::KeyPhaseBit;
using protocol::PacketNumber;
using protocol::PacketNumberLen;
using protocol::Perspective;
using protocol::StreamID;
using protocol::StreamType;
using protocol::VersionNumber;

using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using protocol::KeyPhaseOne;
using protocol::KeyPhaseZero;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;
using protocol::StreamTypeBidi;
using protocol::StreamTypeUni;

// The kind of packet in tracer calls; distinct from the long-header type of protocol.
enum PacketType : uint8_t {
  PacketTypeInitial = 0,
  PacketTypeHandshake = 1,
  PacketTypeRetry = 2,
  PacketType0RTT = 3,
  PacketTypeVersionNegotiation = 4,
  PacketType1RTT = 5,
  PacketTypeStatelessReset = 6,
  PacketTypeNotDetermined = 7,
};

// Why a packet was dropped.
enum PacketDropReason : uint8_t {
  PacketDropKeyUnavailable = 0,
  PacketDropUnknownConnectionID = 1,
  PacketDropHeaderParseError = 2,
  PacketDropPayloadDecryptError = 3,
  PacketDropProtocolViolation = 4,
  PacketDropDOSPrevention = 5,
  PacketDropUnsupportedVersion = 6,
  PacketDropUnexpectedPacket = 7,
  PacketDropUnexpectedSourceConnectionID = 8,
  PacketDropUnexpectedVersion = 9,
  PacketDropDuplicate = 10,
};

// Which loss-detection rule declared a packet lost.
enum PacketLossReason : uint8_t {
  PacketLossReorderingThreshold = 0,
  PacketLossTimeThreshold = 1,
};

// Which kind of loss-detection alarm is armed: the loss timer or the probe time-out.
enum TimerType : uint8_t {
  TimerTypeACK = 0,
  TimerTypePTO = 1,
};

// State of the congestion controller.
enum CongestionState : uint8_t {
  CongestionStateSlowStart = 0,
  CongestionStateCongestionAvoidance = 1,
  CongestionStateRecovery = 2,
  CongestionStateApplicationLimited = 3,
};

// Declared for tracer implementations; nothing in the transport produces it.
enum TimeoutReason : uint8_t {
  TimeoutReasonHandshake = 0,
  TimeoutReasonIdle = 1,
};

// The tracer's view of a 1-RTT packet header.
struct ShortHeader {
  protocol::ConnectionID DestConnectionID;
  protocol::PacketNumber PacketNumber = 0;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseUndefined;
};

// A STREAM frame without its data.
struct StreamFrame {
  protocol::StreamID StreamID;
  ByteCount Offset = 0;
  ByteCount Length = 0;
  bool Fin = false;
  friend bool operator==(const StreamFrame&, const StreamFrame&) = default;
};

// A CRYPTO frame without its data.
struct CryptoFrame {
  ByteCount Offset = 0;
  ByteCount Length = 0;
  friend bool operator==(const CryptoFrame&, const CryptoFrame&) = default;
};

// A DATAGRAM frame without its data.
struct DatagramFrame {
  ByteCount Length = 0;
  friend bool operator==(const DatagramFrame&, const DatagramFrame&) = default;
};

// The tracer's packet type of a long header: version 0 is Version Negotiation whatever the
// type bits; otherwise Initial, Handshake, Retry and 0-RTT map to their kinds, anything else
// is PacketTypeNotDetermined.
PacketType PacketTypeFromHeader(const wire::Header& hdr);

}  // namespace quic::logging
