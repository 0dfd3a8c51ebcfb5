/*
 * Reads, writes and measures a frame made of a stream ID followed by that stream's data limit,
 * both varints.
 */
#include "internal/wire/max_stream_data_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<MaxStreamDataFrame> parseMaxStreamDataFrame(platform::base::Reader& r,
                                                   protocol::VersionNumber) {
  uint64_t streamID = 0, maximumStreamData = 0;
  // The argument order is the wire order, and Append must list the fields in the same order.
  if (Error err = codec::readVarints(r, streamID, maximumStreamData)) return err;
  // Both values are below 2^62, so they fit a signed 64-bit integer.
  return MaxStreamDataFrame{.StreamID = int64_t(streamID),
                            .MaximumStreamData = int64_t(maximumStreamData)};
}

Error MaxStreamDataFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x11, StreamID, MaximumStreamData);
  return nullptr;
}

protocol::ByteCount MaxStreamDataFrame::Length(protocol::VersionNumber) const {
  return codec::fieldsLength(StreamID, MaximumStreamData);
}

}  // namespace quic::wire
