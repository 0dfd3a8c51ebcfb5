#pragma once
// STOP_SENDING (type 0x05; RFC 9000 section 19.5): the receiver asks the peer to stop sending on a
// stream.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/qerr/error_codes.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct StopSendingFrame {
  protocol::StreamID StreamID;
  qerr::StreamErrorCode ErrorCode = 0;

  // The type byte and the fields as varints. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const StopSendingFrame&, const StopSendingFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when a field is missing.
Result<StopSendingFrame> parseStopSendingFrame(platform::base::Reader& r,
                                               protocol::VersionNumber v);

}  // namespace quic::wire
