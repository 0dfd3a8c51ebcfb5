#pragma once
// NEW_CONNECTION_ID (type 0x18; RFC 9000 section 19.15): a connection ID that the peer may use,
// its sequence number, the sequence number below which IDs are to be retired, and the
// stateless-reset token that goes with it.

#include <cstdint>
#include <vector>

#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct NewConnectionIDFrame {
  uint64_t SequenceNumber = 0;
  uint64_t RetirePriorTo = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};

  // 0x18, the two numbers, a 1-byte ID length, the ID, the 16-byte token. Fails with
  // "invalid connection ID length: %d" for an ID above 20 bytes.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const NewConnectionIDFrame&, const NewConnectionIDFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when a field is missing or cut short;
// "Retire Prior To value (%d) larger than Sequence Number (%d)"; "invalid Connection ID length"
// above 20 bytes; "connection ID must not be empty" for length 0 (the length is 1 to 20).
Result<NewConnectionIDFrame> parseNewConnectionIDFrame(platform::base::Reader& r,
                                                       protocol::VersionNumber v);

}  // namespace quic::wire
