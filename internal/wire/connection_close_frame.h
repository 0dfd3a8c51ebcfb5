#pragma once
// CONNECTION_CLOSE (type 0x1c for transport errors, 0x1d for application errors; RFC 9000
// section 19.19).

#include <cstdint>
#include <string>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct ConnectionCloseFrame {
  bool IsApplicationError = false;  // type 0x1d; not on the wire
  uint64_t ErrorCode = 0;
  uint64_t FrameType = 0;  // the frame that caused the error; written for 0x1c only
  std::string ReasonPhrase;

  // 0x1d, code, reason length, reason; or 0x1c, code, frame type, reason length, reason.
  // Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const ConnectionCloseFrame&, const ConnectionCloseFrame&) = default;
};

// Reads the body of a frame of type typ (0x1c or 0x1d); the reason is copied. Errors: ErrEOF
// when a field is missing or the reason is longer than what remains.
Result<ConnectionCloseFrame> parseConnectionCloseFrame(platform::base::Reader& r, uint64_t typ,
                                                       protocol::VersionNumber v);

}  // namespace quic::wire
