#pragma once
// NEW_TOKEN (type 0x07; RFC 9000 section 19.7): an address-validation token from the server
// for a future connection.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct NewTokenFrame {
  std::vector<uint8_t> Token;

  // 0x07, token length, token. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const NewTokenFrame&, const NewTokenFrame&) = default;
};

// Reads the body (after the type byte); the token is copied. Errors: ErrEOF when a field is
// missing or the length exceeds what remains, "token must not be empty".
Result<NewTokenFrame> parseNewTokenFrame(platform::base::Reader& r, protocol::VersionNumber v);

}  // namespace quic::wire
