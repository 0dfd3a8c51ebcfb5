/*
 * Reads and writes DATA_BLOCKED frames, which carry a single varint after the type byte.
 */
#include "internal/wire/data_blocked_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<DataBlockedFrame> parseDataBlockedFrame(platform::base::Reader& r, protocol::VersionNumber) {
  uint64_t maximumData = 0;
  if (Error err = codec::readVarints(r, maximumData)) return err;
  // A varint is below 2^62, so the signed conversion cannot turn negative.
  return DataBlockedFrame{.MaximumData = int64_t(maximumData)};
}

Error DataBlockedFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x14, MaximumData);
  return nullptr;
}

protocol::ByteCount DataBlockedFrame::Length(protocol::VersionNumber) const {
  // fieldsLength includes the type byte, matching Append.
  return codec::fieldsLength(MaximumData);
}

}  // namespace quic::wire
