/*
 * Converts STREAMS_BLOCKED frames to and from bytes; the type carries the stream direction and the
 * body is a single stream count.
 */
#include "internal/wire/streams_blocked_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<StreamsBlockedFrame> parseStreamsBlockedFrame(platform::base::Reader& r, uint64_t typ,
                                                     protocol::VersionNumber) {
  auto count = codec::readStreamCount(r);
  if (!count.ok()) return count.error();
  // Any type but 0x16 reads as unidirectional, so the caller must pass only 0x16 or 0x17.
  return StreamsBlockedFrame{
      .Type = typ == 0x16 ? protocol::StreamTypeBidi : protocol::StreamTypeUni,
      .StreamLimit = *count};
}

Error StreamsBlockedFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, Type == protocol::StreamTypeBidi ? 0x16 : 0x17, StreamLimit);
  return nullptr;
}

protocol::ByteCount StreamsBlockedFrame::Length(protocol::VersionNumber) const {
  return codec::fieldsLength(StreamLimit);
}

}  // namespace quic::wire
