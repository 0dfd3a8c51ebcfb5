/*
 * Reads, writes and measures a stream ID and the data limit at which that stream is blocked, both
 * as varints.
 */
#include "internal/wire/stream_data_blocked_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<StreamDataBlockedFrame> parseStreamDataBlockedFrame(platform::base::Reader& r,
                                                           protocol::VersionNumber) {
  uint64_t streamID = 0, maximumStreamData = 0;
  if (Error err = codec::readVarints(r, streamID, maximumStreamData)) return err;
  // Neither cast can change the value, since a varint stops at 2^62 - 1.
  return StreamDataBlockedFrame{.StreamID = int64_t(streamID),
                                .MaximumStreamData = int64_t(maximumStreamData)};
}

Error StreamDataBlockedFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x15, StreamID, MaximumStreamData);
  return nullptr;
}

protocol::ByteCount StreamDataBlockedFrame::Length(protocol::VersionNumber) const {
  // Must name the same fields as Append, or the reported size would differ from the bytes written.
  return codec::fieldsLength(StreamID, MaximumStreamData);
}

}  // namespace quic::wire
