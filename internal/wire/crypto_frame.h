#pragma once
// CRYPTO frames (type 0x06; RFC 9000 section 19.6): the handshake bytes of one encryption level.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct CryptoFrame {
  protocol::ByteCount Offset = 0;
  std::vector<uint8_t> Data;

  // 0x06, offset, data length, data. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  // The most data bytes that fit into a frame of at most maxSize bytes at this Offset; 0 when
  // not even the header fits.
  protocol::ByteCount MaxDataLen(protocol::ByteCount maxSize) const;

  // Splits the frame so that its front fits into maxSize bytes:
  //   - (none, false): the whole frame fits, nothing was split;
  //   - (none, true): not even one data byte fits; the frame must wait for another packet;
  //   - (front, true): front holds the first MaxDataLen bytes at this frame's Offset; this
  //     frame keeps the rest, its Offset advanced.
  std::pair<std::optional<CryptoFrame>, bool> MaybeSplitOffFrame(protocol::ByteCount maxSize,
                                                                 protocol::VersionNumber v);

  friend bool operator==(const CryptoFrame&, const CryptoFrame&) = default;
};

// Reads the body of a CRYPTO frame (after its type byte); the data is copied. Errors: ErrEOF
// for a missing field or when the data length exceeds what remains.
Result<CryptoFrame> parseCryptoFrame(platform::base::Reader& r, protocol::VersionNumber v);

}  // namespace quic::wire
