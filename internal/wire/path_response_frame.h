#pragma once
// PATH_RESPONSE (type 0x1b; RFC 9000 section 19.18): the echo of a PATH_CHALLENGE's
// eight bytes.

#include <array>
#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct PathResponseFrame {
  std::array<uint8_t, 8> Data{};

  // 0x1b and the 8 bytes. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  protocol::ByteCount Length(protocol::VersionNumber) const { return 1 + 8; }

  friend bool operator==(const PathResponseFrame&, const PathResponseFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when fewer than 8 bytes remain.
Result<PathResponseFrame> parsePathResponseFrame(platform::base::Reader& r,
                                                 protocol::VersionNumber v);

}  // namespace quic::wire
