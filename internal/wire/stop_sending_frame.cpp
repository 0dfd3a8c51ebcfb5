/*
 * Reads, writes and measures a stream ID followed by an application error code, both as varints.
 */
#include "internal/wire/stop_sending_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<StopSendingFrame> parseStopSendingFrame(platform::base::Reader& r, protocol::VersionNumber) {
  uint64_t streamID = 0, errorCode = 0;
  if (Error err = codec::readVarints(r, streamID, errorCode)) return err;
  // The stream ID is below 2^62 and so stays non-negative as a signed value; the error code is
  // kept unsigned.
  return StopSendingFrame{.StreamID = int64_t(streamID), .ErrorCode = errorCode};
}

Error StopSendingFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x05, StreamID, ErrorCode);
  return nullptr;
}

protocol::ByteCount StopSendingFrame::Length(protocol::VersionNumber) const {
  return codec::fieldsLength(StreamID, ErrorCode);
}

}  // namespace quic::wire
