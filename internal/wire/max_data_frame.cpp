/*
 * Converts a connection-wide data limit to and from its single-varint wire form.
 */
#include "internal/wire/max_data_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<MaxDataFrame> parseMaxDataFrame(platform::base::Reader& r, protocol::VersionNumber) {
  uint64_t maximumData = 0;
  if (Error err = codec::readVarints(r, maximumData)) return err;
  // A QUIC varint carries at most 2^62 - 1, so the cast to a signed type cannot give a negative
  // limit.
  return MaxDataFrame{.MaximumData = int64_t(maximumData)};
}

Error MaxDataFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x10, MaximumData);
  return nullptr;
}

protocol::ByteCount MaxDataFrame::Length(protocol::VersionNumber) const {
  return codec::fieldsLength(MaximumData);
}

}  // namespace quic::wire
