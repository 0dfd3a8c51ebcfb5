/*
 * Converts the sequence number that names a connection ID to and from a single varint.
 */
#include "internal/wire/retire_connection_id_frame.h"

#include "internal/wire/frame_codec.h"

namespace quic::wire {

Result<RetireConnectionIDFrame> parseRetireConnectionIDFrame(platform::base::Reader& r,
                                                             protocol::VersionNumber) {
  uint64_t sequenceNumber = 0;
  if (Error err = codec::readVarints(r, sequenceNumber)) return err;
  // The number is only decoded here; whether it matches an ID that was ever issued is for the
  // caller to check.
  return RetireConnectionIDFrame{.SequenceNumber = sequenceNumber};
}

Error RetireConnectionIDFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x19, SequenceNumber);
  return nullptr;
}

protocol::ByteCount RetireConnectionIDFrame::Length(protocol::VersionNumber) const {
  return codec::fieldsLength(SequenceNumber);
}

}  // namespace quic::wire
