#pragma once
// STREAMS_BLOCKED (types 0x16 bidirectional, 0x17 unidirectional; RFC 9000 section 19.14): the
// sender wants to open more streams of one type than the peer's limit allows.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct StreamsBlockedFrame {
  protocol::StreamType Type = protocol::StreamTypeBidi;  // chosen by the type byte
  protocol::StreamNum StreamLimit;                       // the limit at which the sender is blocked

  // 0x16 for StreamTypeBidi, 0x17 otherwise, then the count. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const StreamsBlockedFrame&, const StreamsBlockedFrame&) = default;
};

// Reads the body of a frame of type typ (0x16 or 0x17). Errors: ErrEOF when the count is
// missing, "%d exceeds the maximum stream count" above MaxStreamCount (2^60).
Result<StreamsBlockedFrame> parseStreamsBlockedFrame(platform::base::Reader& r, uint64_t typ,
                                                     protocol::VersionNumber v);

}  // namespace quic::wire
