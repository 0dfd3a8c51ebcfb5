#pragma once
// MAX_DATA (type 0x10; RFC 9000 section 19.9): the connection-level flow-control limit.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct MaxDataFrame {
  protocol::ByteCount MaximumData = 0;  // bytes the peer may send on all streams together

  // The type byte and the fields as varints. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const MaxDataFrame&, const MaxDataFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when a field is missing.
Result<MaxDataFrame> parseMaxDataFrame(platform::base::Reader& r, protocol::VersionNumber v);

}  // namespace quic::wire
