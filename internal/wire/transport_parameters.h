#pragma once
// QUIC transport parameters (RFC 9000 section 18; max_datagram_frame_size of RFC 9221): the
// record of one side's parameters, its encoding for the TLS extension, the decoding of the
// peer's with every validity check, the compact form kept in session tickets and session
// states for 0-RTT, the two comparisons that decide whether remembered parameters still allow
// 0-RTT, and a debug text.
//
// Threads: a record is filled by one thread and afterwards only read; reads may then come from
// any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/params.h"
#include "internal/protocol/protocol.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"

namespace quic::wire {

// Parameter IDs (RFC 9000 section 18.2, RFC 9221).
enum transportParameterID : uint64_t {
  originalDestinationConnectionIDParameterID = 0x00,
  maxIdleTimeoutParameterID = 0x01,
  statelessResetTokenParameterID = 0x02,
  maxUDPPayloadSizeParameterID = 0x03,
  initialMaxDataParameterID = 0x04,
  initialMaxStreamDataBidiLocalParameterID = 0x05,
  initialMaxStreamDataBidiRemoteParameterID = 0x06,
  initialMaxStreamDataUniParameterID = 0x07,
  initialMaxStreamsBidiParameterID = 0x08,
  initialMaxStreamsUniParameterID = 0x09,
  ackDelayExponentParameterID = 0x0a,
  maxAckDelayParameterID = 0x0b,
  disableActiveMigrationParameterID = 0x0c,
  preferredAddressParameterID = 0x0d,
  activeConnectionIDLimitParameterID = 0x0e,
  initialSourceConnectionIDParameterID = 0x0f,
  retrySourceConnectionIDParameterID = 0x10,
  maxDatagramFrameSizeParameterID = 0x20,
};

// The version of the session-ticket form.
inline constexpr uint64_t transportParameterMarshalingVersion = 1;

// The server's preferred_address. Addresses are in network byte order.
struct PreferredAddress {
  std::array<uint8_t, 4> IPv4{};
  uint16_t IPv4Port = 0;
  std::array<uint8_t, 16> IPv6{};
  uint16_t IPv6Port = 0;
  protocol::ConnectionID ConnectionID;  // 1 to 20 bytes on the wire
  protocol::StatelessResetToken StatelessResetToken{};

  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// One side's transport parameters. A default record holds the values that apply when a
// parameter is absent (except MaxUDPPayloadSize, see there). Durations are exact; on the wire
// they are whole milliseconds.
struct TransportParameters {
  protocol::ByteCount InitialMaxStreamDataBidiLocal = 0;
  protocol::ByteCount InitialMaxStreamDataBidiRemote = 0;
  protocol::ByteCount InitialMaxStreamDataUni = 0;
  protocol::ByteCount InitialMaxData = 0;
  std::chrono::nanoseconds MaxAckDelay = protocol::DefaultMaxAckDelay;
  uint8_t AckDelayExponent = protocol::DefaultAckDelayExponent;
  bool DisableActiveMigration = false;
  // Decoded from the TLS extension: 2^62 - 1 when absent. Left 0 by the session-ticket form,
  // which does not carry it. Marshal always announces MaxPacketBufferSize instead.
  protocol::ByteCount MaxUDPPayloadSize = 0;
  protocol::StreamNum MaxUniStreamNum = 0;
  protocol::StreamNum MaxBidiStreamNum = 0;
  // 0: no limit. A peer's non-zero value is raised to at least MinRemoteIdleTimeout.
  std::chrono::nanoseconds MaxIdleTimeout{0};
  std::optional<wire::PreferredAddress> PreferredAddress;
  protocol::ConnectionID OriginalDestinationConnectionID;  // required from a server
  protocol::ConnectionID InitialSourceConnectionID;        // required
  std::optional<protocol::ConnectionID> RetrySourceConnectionID;
  std::optional<protocol::StatelessResetToken> StatelessResetToken;
  uint64_t ActiveConnectionIDLimit = protocol::DefaultActiveConnectionIDLimit;
  // InvalidByteCount (-1): DATAGRAM frames not supported.
  protocol::ByteCount MaxDatagramFrameSize = protocol::InvalidByteCount;

  // The encoding for the quic_transport_parameters TLS extension, as sent by sentBy. It starts
  // with one reserved parameter of random ID and content, so two encodings of one record
  // differ. Server-only parameters are written only for PerspectiveServer. Values outside their
  // wire range (negative, or above 2^62 - 1) are programming errors (fatal).
  std::vector<uint8_t> Marshal(protocol::Perspective sentBy) const;

  // Decodes the parameters the peer (sentBy) sent into this record, replacing its contents.
  // Every failure is a qerr::TransportError with code TRANSPORT_PARAMETER_ERROR and the reason
  // as its message; the record is then partly filled and must be discarded.
  [[nodiscard]] Error Unmarshal(std::span<const uint8_t> data, protocol::Perspective sentBy);

  // Appends the session-ticket form: the marshaling version, then the flow-control limits,
  // stream limits, max_datagram_frame_size (when not -1) and active_connection_id_limit.
  void MarshalForSessionTicket(std::vector<uint8_t>& b) const;

  // Reads the session-ticket form from r up to its end, replacing this record's contents. The
  // checks are those of Unmarshal for parameters sent by a server, except that missing
  // connection IDs are not errors and MaxUDPPayloadSize stays 0. Failures are returned as they
  // are (not as TransportError), e.g. "unknown transport parameter marshaling version: %d".
  [[nodiscard]] Error UnmarshalFromSessionTicket(platform::base::Reader& r);

  // Called on this server's current parameters with those remembered in a client's ticket:
  // whether 0-RTT under the remembered parameters is still allowed by the current ones.
  bool ValidFor0RTT(const TransportParameters& saved) const;
  // Called by a client on the server's new parameters after 0-RTT was accepted: whether they
  // still allow what the client did under the remembered ones (the connection-ID limit may
  // grow here, unlike in ValidFor0RTT).
  bool ValidForUpdate(const TransportParameters& saved) const;

  // "&wire.TransportParameters{OriginalDestinationConnectionID: ..., ...}" for debug logs.
  std::string String() const;

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

}  // namespace quic::wire
