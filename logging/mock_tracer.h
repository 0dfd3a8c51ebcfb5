/*
 * Turns each pure virtual of ConnectionTracer and Tracer into a GoogleMock method, so a test can
 * state which events it expects and with which arguments. Expectations are set before the code
 * under test runs and are verified when the mock is destroyed. An event without an expectation
 * still returns normally, since these methods return void, but a plain mock prints a warning.
 * Debug and RestoredTransportParameters are not mocked: they keep the empty bodies of the base
 * class, so calls to them go unnoticed.
 */
#pragma once
// GoogleMock tracers for tests of the packages that report to a tracer.

#include <gmock/gmock.h>

#include "internal/utils/rtt_stats.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/header.h"
#include "internal/wire/transport_parameters.h"
#include "logging/tracer.h"

namespace quic::logging {

// A pure virtual added to ConnectionTracer needs a line here too, or this class turns abstract and
// tests can no longer create it.
class MockConnectionTracer : public ConnectionTracer {
 public:
  MOCK_METHOD(void, AcknowledgedPacket, (EncryptionLevel, PacketNumber), (override));
  MOCK_METHOD(void, BufferedPacket, (PacketType, ByteCount), (override));
  MOCK_METHOD(void, Close, (), (override));
  MOCK_METHOD(void, ClosedConnection, (const Error&), (override));
  MOCK_METHOD(void, DroppedEncryptionLevel, (EncryptionLevel), (override));
  MOCK_METHOD(void, DroppedKey, (KeyPhase), (override));
  MOCK_METHOD(void, DroppedPacket, (PacketType, ByteCount, PacketDropReason), (override));
  MOCK_METHOD(void, LossTimerCanceled, (), (override));
  MOCK_METHOD(void, LossTimerExpired, (TimerType, EncryptionLevel), (override));
  MOCK_METHOD(void, LostPacket, (EncryptionLevel, PacketNumber, PacketLossReason), (override));
  // The spans only view the caller's versions, so an action that saves them for later checks must
  // copy the elements.
  MOCK_METHOD(void, NegotiatedVersion,
              (VersionNumber, std::span<const VersionNumber>, std::span<const VersionNumber>),
              (override));
  MOCK_METHOD(void, ReceivedLongHeaderPacket,
              (const wire::ExtendedHeader&, ByteCount, std::vector<Frame>), (override));
  MOCK_METHOD(void, ReceivedRetry, (const wire::Header&), (override));
  MOCK_METHOD(void, ReceivedShortHeaderPacket, (const ShortHeader&, ByteCount, std::vector<Frame>),
              (override));
  MOCK_METHOD(void, ReceivedTransportParameters, (const wire::TransportParameters&), (override));
  // The destination ID comes before the source ID here, the reverse of
  // SentVersionNegotiationPacket in MockTracer; both have the same type, so swapped matchers still
  // compile.
  MOCK_METHOD(void, ReceivedVersionNegotiationPacket,
              (const protocol::ArbitraryLenConnectionID&, const protocol::ArbitraryLenConnectionID&,
               std::span<const VersionNumber>),
              (override));
  // The ACK frame is a pointer because a packet may carry none; match that case with
  // testing::IsNull(), and don't look for the ACK in the frame list.
  MOCK_METHOD(void, SentLongHeaderPacket,
              (const wire::ExtendedHeader&, ByteCount, const wire::AckFrame*, std::vector<Frame>),
              (override));
  MOCK_METHOD(void, SentShortHeaderPacket,
              (const ShortHeader&, ByteCount, const wire::AckFrame*, std::vector<Frame>),
              (override));
  MOCK_METHOD(void, SentTransportParameters, (const wire::TransportParameters&), (override));
  MOCK_METHOD(void, SetLossTimer, (TimerType, EncryptionLevel, monotime), (override));
  MOCK_METHOD(void, StartedConnection,
              (const platform::net::Addr&, const platform::net::Addr&, const ConnectionID&,
               const ConnectionID&),
              (override));
  MOCK_METHOD(void, UpdatedCongestionState, (CongestionState), (override));
  MOCK_METHOD(void, UpdatedKey, (KeyPhase, bool), (override));
  MOCK_METHOD(void, UpdatedKeyFromTLS, (EncryptionLevel, Perspective), (override));
  // Congestion window first, then bytes in flight: both are ByteCount, so the compiler does not
  // catch a swap.
  MOCK_METHOD(void, UpdatedMetrics, (const utils::RTTStats&, ByteCount, ByteCount, int),
              (override));
  MOCK_METHOD(void, UpdatedPTOCount, (uint32_t), (override));
};

class MockTracer : public Tracer {
 public:
  MOCK_METHOD(void, DroppedPacket,
              (const platform::net::Addr&, PacketType, ByteCount, PacketDropReason), (override));
  MOCK_METHOD(void, SentPacket,
              (const platform::net::Addr&, const wire::Header&, ByteCount, std::vector<Frame>),
              (override));
  MOCK_METHOD(void, SentVersionNegotiationPacket,
              (const platform::net::Addr&, const protocol::ArbitraryLenConnectionID&,
               const protocol::ArbitraryLenConnectionID&, std::span<const VersionNumber>),
              (override));
};

}  // namespace quic::logging
