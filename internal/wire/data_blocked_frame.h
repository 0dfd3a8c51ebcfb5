#pragma once
// DATA_BLOCKED (type 0x14; RFC 9000 section 19.12): the sender is blocked by connection-level flow
// control.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct DataBlockedFrame {
  protocol::ByteCount MaximumData = 0;  // the connection-level limit at which the sender is blocked

  // The type byte and the fields as varints. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const DataBlockedFrame&, const DataBlockedFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when a field is missing.
Result<DataBlockedFrame> parseDataBlockedFrame(platform::base::Reader& r,
                                               protocol::VersionNumber v);

}  // namespace quic::wire
