#pragma once
// MAX_STREAMS (types 0x12 bidirectional, 0x13 unidirectional; RFC 9000 section 19.11): the number
// of streams of one type that the peer may open.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct MaxStreamsFrame {
  protocol::StreamType Type = protocol::StreamTypeBidi;  // chosen by the type byte
  protocol::StreamNum MaxStreamNum;  // the peer may open streams up to this number

  // 0x12 for StreamTypeBidi, 0x13 otherwise, then the count. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const MaxStreamsFrame&, const MaxStreamsFrame&) = default;
};

// Reads the body of a frame of type typ (0x12 or 0x13). Errors: ErrEOF when the count is
// missing, "%d exceeds the maximum stream count" above MaxStreamCount (2^60).
Result<MaxStreamsFrame> parseMaxStreamsFrame(platform::base::Reader& r, uint64_t typ,
                                             protocol::VersionNumber v);

}  // namespace quic::wire
