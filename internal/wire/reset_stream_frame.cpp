/*
 * Reads, writes and measures three varints in a fixed order: stream ID, error code, final size.
 */
#include "internal/wire/reset_stream_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<ResetStreamFrame> parseResetStreamFrame(platform::base::Reader& r, protocol::VersionNumber) {
  uint64_t streamID = 0, errorCode = 0, finalSize = 0;
  if (Error err = codec::readVarints(r, streamID, errorCode, finalSize)) return err;
  // The ID and the size become signed, which is lossless below 2^62; the error code stays unsigned
  // and needs no cast.
  return ResetStreamFrame{
      .StreamID = int64_t(streamID), .ErrorCode = errorCode, .FinalSize = int64_t(finalSize)};
}

Error ResetStreamFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x04, StreamID, ErrorCode, FinalSize);
  return nullptr;
}

protocol::ByteCount ResetStreamFrame::Length(protocol::VersionNumber) const {
  return codec::fieldsLength(StreamID, ErrorCode, FinalSize);
}

}  // namespace quic::wire
