#pragma once
// PING (type 0x01; RFC 9000 section 19.2): the frame elicits an acknowledgement and keeps a
// connection alive. It has no fields.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"

namespace quic::wire {

struct PingFrame {
  // The type byte. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
    b.push_back(0x01);
    return nullptr;
  }
  protocol::ByteCount Length(protocol::VersionNumber) const { return 1; }

  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};

}  // namespace quic::wire
