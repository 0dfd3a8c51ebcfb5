#pragma once
// PATH_CHALLENGE (type 0x1a; RFC 9000 section 19.17): eight bytes of data that the peer
// echoes in a PATH_RESPONSE.

#include <array>
#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct PathChallengeFrame {
  std::array<uint8_t, 8> Data{};

  // 0x1a and the 8 bytes. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  protocol::ByteCount Length(protocol::VersionNumber) const { return 1 + 8; }

  friend bool operator==(const PathChallengeFrame&, const PathChallengeFrame&) = default;
};

// Reads the body (after the type byte). Errors: ErrEOF when fewer than 8 bytes remain.
Result<PathChallengeFrame> parsePathChallengeFrame(platform::base::Reader& r,
                                                   protocol::VersionNumber v);

}  // namespace quic::wire
