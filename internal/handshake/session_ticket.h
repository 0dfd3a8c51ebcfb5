#pragma once
// The application data kept with a TLS session for 0-RTT (RFC 9000 section 7.4.1): the
// server's transport parameters and the smoothed RTT. The server stores its own parameters
// with each session ticket it issues; the client stores the server's parameters with its
// cached session state. Both use one layout:
//
//   revision              varint, always 3
//   RTT                   varint, the smoothed RTT in whole microseconds (fraction dropped)
//   transport parameters  TransportParameters::MarshalForSessionTicket, to the end
//
// Threads: plain values.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/wire/transport_parameters.h"
#include "platform/base/error.h"

namespace quic::handshake {

// The revision of the server's session-ticket data and of the client's session-state data.
inline constexpr uint64_t sessionTicketRevision = 3;
inline constexpr uint64_t clientSessionStateRevision = 3;

// Appends the layout above. rtt below zero counts as zero.
void appendSessionData(std::vector<uint8_t>& b, uint64_t revision, std::chrono::nanoseconds rtt,
                       const wire::TransportParameters& params);

// A microsecond count read from session data as a duration, saturated at the largest
// duration (the field is a 62-bit integer, which does not fit in nanoseconds).
std::chrono::nanoseconds sessionRTT(uint64_t micros);

struct sessionTicket {
  wire::TransportParameters Parameters;
  std::chrono::nanoseconds RTT{0};

  // The layout above with revision 3.
  std::vector<uint8_t> Marshal() const;
  // Fills the record from data. Errors: "failed to read session ticket revision", "unknown
  // session ticket revision: %d", "failed to read RTT", "unmarshaling transport parameters
  // from session ticket failed: %s". The record is unchanged on error.
  [[nodiscard]] Error Unmarshal(std::span<const uint8_t> data);
};

}  // namespace quic::handshake
