#pragma once
// DATAGRAM (type 0x31 with a length field, 0x30 filling the rest of the packet; RFC 9221
// section 4): unreliable application data.

#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

struct DatagramFrame {
  bool DataLenPresent = false;  // type 0x31; not on the wire
  std::vector<uint8_t> Data;

  // 0x31, length, data; or 0x30, data. Never fails.
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  friend bool operator==(const DatagramFrame&, const DatagramFrame&) = default;
};

// Reads the body of a frame of type typ (0x30 or 0x31); the data is copied. Without a length
// field the data is everything that remains. Errors: ErrEOF when the length is missing or
// exceeds what remains.
Result<DatagramFrame> parseDatagramFrame(platform::base::Reader& r, uint64_t typ,
                                         protocol::VersionNumber v);

}  // namespace quic::wire
