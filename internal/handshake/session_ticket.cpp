/*
 * Encodes and decodes the data kept with a session for 0-RTT: Marshal writes through
 * appendSessionData, and Unmarshal reads the fields back in the same order, turning the RTT into a
 * duration with sessionRTT.
 */
#include "internal/handshake/session_ticket.h"

#include "platform/base/reader.h"
#include "platform/base/time.h"
#include "quicvarint/varint.h"

namespace quic::handshake {

void appendSessionData(std::vector<uint8_t>& b, uint64_t revision, std::chrono::nanoseconds rtt,
                       const wire::TransportParameters& params) {
  quicvarint::Append(b, revision);
  // Clamped before the cast, since a negative count would become a huge unsigned value.
  quicvarint::Append(b, uint64_t(std::max<int64_t>(rtt.count(), 0) / 1000));
  params.MarshalForSessionTicket(b);
}

std::chrono::nanoseconds sessionRTT(uint64_t micros) {
  constexpr uint64_t maxMicros = uint64_t(INT64_MAX / 1000);
  // Up to 9223372036854775 the product with 1000 fits in int64_t; one more would overflow.
  if (micros > maxMicros) return InfDuration;
  return std::chrono::nanoseconds(int64_t(micros) * 1000);
}

std::vector<uint8_t> sessionTicket::Marshal() const {
  std::vector<uint8_t> b;
  b.reserve(256);
  appendSessionData(b, sessionTicketRevision, RTT, Parameters);
  return b;
}

Error sessionTicket::Unmarshal(std::span<const uint8_t> data) {
  platform::base::Reader r(data);
  auto rev = quicvarint::Read(r);
  if (!rev.ok()) return NewError("failed to read session ticket revision");
  if (*rev != sessionTicketRevision) return Errorf("unknown session ticket revision: {}", *rev);
  auto rtt = quicvarint::Read(r);
  if (!rtt.ok()) return NewError("failed to read RTT");
  wire::TransportParameters tp;
  if (Error err = tp.UnmarshalFromSessionTicket(r)) {
    return Errorf("unmarshaling transport parameters from session ticket failed: {}",
                  err.message());
  }
  // Assigned only after all reads have succeeded, so that an error leaves the record as it was.
  Parameters = std::move(tp);
  RTT = sessionRTT(*rtt);
  return nullptr;
}

}  // namespace quic::handshake
