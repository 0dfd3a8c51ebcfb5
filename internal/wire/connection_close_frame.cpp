/*
 * Reads and writes CONNECTION_CLOSE frames, whose two types differ by one field: only the
 * transport form carries the type of the offending frame. Parsing, `Append` and `Length` each
 * branch on IsApplicationError and must stay in step.
 */
#include "internal/wire/connection_close_frame.h"

#include "internal/wire/frame_codec.h"
#include "quicvarint/varint.h"

namespace quic::wire {

Result<ConnectionCloseFrame> parseConnectionCloseFrame(platform::base::Reader& r, uint64_t typ,
                                                       protocol::VersionNumber) {
  // Any type other than 0x1d is read as the transport form, so the caller must pass only 0x1c or
  // 0x1d.
  ConnectionCloseFrame f{.IsApplicationError = typ == 0x1d};
  if (Error err = codec::readVarints(r, f.ErrorCode)) return err;
  if (!f.IsApplicationError) {
    if (Error err = codec::readVarints(r, f.FrameType)) return err;
  }
  auto reason = codec::readLengthPrefixed(r);
  if (!reason.ok()) return reason.error();
  f.ReasonPhrase.assign(reason->begin(), reason->end());
  return f;
}

Error ConnectionCloseFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  if (IsApplicationError) {
    codec::appendFields(b, 0x1d, ErrorCode, uint64_t(ReasonPhrase.size()));
  } else {
    codec::appendFields(b, 0x1c, ErrorCode, FrameType, uint64_t(ReasonPhrase.size()));
  }
  b.insert(b.end(), ReasonPhrase.begin(), ReasonPhrase.end());
  return nullptr;
}

protocol::ByteCount ConnectionCloseFrame::Length(protocol::VersionNumber) const {
  // fieldsLength already includes the type byte; FrameType is added only where Append writes it.
  protocol::ByteCount length = codec::fieldsLength(ErrorCode, uint64_t(ReasonPhrase.size()));
  if (!IsApplicationError) length += quicvarint::Len(FrameType);
  return length + protocol::ByteCount(ReasonPhrase.size());
}

}  // namespace quic::wire
