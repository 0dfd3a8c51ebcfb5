#pragma once
// MAX_STREAM_DATA (type 0x11; RFC 9000 section 19.10): the flow-control limit of one stream.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct MaxStreamDataFrame {
  protocol::StreamID StreamID;
  protocol::ByteCount MaximumStreamData = 0;  // bytes the peer may send on the stream

  // The type byte and the fields as varints. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const MaxStreamDataFrame&, const MaxStreamDataFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when a field is missing.
Result<MaxStreamDataFrame> parseMaxStreamDataFrame(platform::base::Reader& r,
                                                   protocol::VersionNumber v);

}  // namespace quic::wire
