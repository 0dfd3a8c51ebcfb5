#pragma once
// A long header with its packet number: as parsed after header protection has been removed
// (Header::ParseExtended), or as filled by the packer and the server for sending (Append).
//
// An ExtendedHeader owns everything it holds and belongs to the thread that built it.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/utils/log.h"
#include "internal/wire/header.h"
#include "platform/base/error.h"

namespace quic::wire {

struct ExtendedHeader {
  wire::Header Header;
  uint8_t typeByte = 0;  // the unprotected first byte (set by the parser)
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseUndefined;  // not used by long headers
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::PacketNumber PacketNumber = 0;
  // Bytes from the first byte through the packet number (set by the parser).
  protocol::ByteCount parsedLen = 0;

  protocol::ByteCount ParsedLen() const { return parsedLen; }

  // Appends the header. Header.Version is written; v chooses the type bits (version 2's for
  // Version2, version 1's for any other). Initial packets carry their token; a Retry header
  // ends with its token (the caller appends the integrity tag). Other types end with the Length
  // field, always two bytes (Header.Length must be at most 16383), and the packet number
  // truncated to PacketNumberLen bytes.
  // Errors, with b unchanged: "invalid packet number length: %d" (outside 1 to 4; not checked
  // for Retry), "invalid packet type: %d" when Header.Type is not set.
  [[nodiscard]] Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;

  // The bytes Append writes for a packet that is not a Retry.
  protocol::ByteCount GetLength(protocol::VersionNumber v) const;

  // One debug line with the header's fields (frame_log.cpp); nothing below debug level.
  void Log(const utils::Logger& logger) const;
};

}  // namespace quic::wire
