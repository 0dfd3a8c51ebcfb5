#pragma once
// RETIRE_CONNECTION_ID (type 0x19; RFC 9000 section 19.16): the sender stops using one of the
// peer's connection IDs.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct RetireConnectionIDFrame {
  uint64_t SequenceNumber = 0;  // of the connection ID being retired

  // The type byte and the fields as varints. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const RetireConnectionIDFrame&, const RetireConnectionIDFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when a field is missing.
Result<RetireConnectionIDFrame> parseRetireConnectionIDFrame(platform::base::Reader& r,
                                                             protocol::VersionNumber v);

}  // namespace quic::wire
