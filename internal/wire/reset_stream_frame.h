#pragma once
// RESET_STREAM (type 0x04; RFC 9000 section 19.4): the sender abandons the send side of a stream.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/qerr/error_codes.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct ResetStreamFrame {
  protocol::StreamID StreamID;
  qerr::StreamErrorCode ErrorCode = 0;
  protocol::ByteCount FinalSize = 0;  // the stream's final size, in bytes

  // The type byte and the fields as varints. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const ResetStreamFrame&, const ResetStreamFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when a field is missing.
Result<ResetStreamFrame> parseResetStreamFrame(platform::base::Reader& r,
                                               protocol::VersionNumber v);

}  // namespace quic::wire
