#pragma once
// HANDSHAKE_DONE (type 0x1e; RFC 9000 section 19.20): the server confirms the handshake. It has no
// fields.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"

namespace quic::wire {

struct HandshakeDoneFrame {
  // The type byte. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
    b.push_back(0x1e);
    return nullptr;
  }
  protocol::ByteCount Length(protocol::VersionNumber) const { return 1; }

  friend bool operator==(const HandshakeDoneFrame&, const HandshakeDoneFrame&) = default;
};

}  // namespace quic::wire
