/*
 * Converts a stream-count limit to and from the wire, with the stream direction carried by the
 * frame type, not the body.
 */
#include "internal/wire/max_streams_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<MaxStreamsFrame> parseMaxStreamsFrame(platform::base::Reader& r, uint64_t typ,
                                             protocol::VersionNumber) {
  auto count = codec::readStreamCount(r);
  if (!count.ok()) return count.error();
  // Every typ except 0x12 yields a unidirectional frame, so the caller must pass only 0x12 or
  // 0x13.
  return MaxStreamsFrame{.Type = typ == 0x12 ? protocol::StreamTypeBidi : protocol::StreamTypeUni,
                         .MaxStreamNum = *count};
}

Error MaxStreamsFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, Type == protocol::StreamTypeBidi ? 0x12 : 0x13, MaxStreamNum);
  return nullptr;
}

protocol::ByteCount MaxStreamsFrame::Length(protocol::VersionNumber) const {
  return codec::fieldsLength(MaxStreamNum);
}

}  // namespace quic::wire
