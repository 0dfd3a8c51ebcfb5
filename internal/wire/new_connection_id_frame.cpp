/*
 * Parses, writes and measures a frame that mixes varints with a length-prefixed ID and a
 * fixed-size token. The parser checks each value as soon as it is read and stops at the first
 * failure, leaving the reader partway through the body. Append and Length must be kept in step
 * field by field.
 */
#include "internal/wire/new_connection_id_frame.h"

#include "internal/wire/frame_codec.h"
#include "quicvarint/varint.h"

namespace quic::wire {

namespace {
// A zero-length ID cannot be the target of a NEW_CONNECTION_ID frame (RFC 9000 section 19.15:
// the length is 1 to 20); a peer using zero-length IDs must not send one at all.
const Error errEmptyConnectionID = NewError("connection ID must not be empty");
}  // namespace

Result<NewConnectionIDFrame> parseNewConnectionIDFrame(platform::base::Reader& r,
                                                       protocol::VersionNumber) {
  NewConnectionIDFrame f;
  if (Error err = codec::readVarints(r, f.SequenceNumber, f.RetirePriorTo)) return err;
  // Equal values pass: with sequence number 5, a Retire Prior To of 5 is accepted and 6 is
  // rejected.
  if (f.RetirePriorTo > f.SequenceNumber) {
    return Errorf("Retire Prior To value ({}) larger than Sequence Number ({})", f.RetirePriorTo,
                  f.SequenceNumber);
  }
  // The ID length is one plain byte, not a varint.
  auto length = r.ReadByte();
  if (!length.ok()) return length.error();
  if (*length == 0) return errEmptyConnectionID;
  auto id = protocol::ReadConnectionID(r, *length);
  if (!id.ok()) return id.error();
  f.ConnectionID = *id;
  if (Error err = codec::readArray(r, f.StatelessResetToken)) return err;
  return f;
}

Error NewConnectionIDFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  // Checked before anything is written, so b is unchanged on failure.
  if (ConnectionID.Len() > protocol::MaxConnIDLen) {
    return Errorf("invalid connection ID length: {}", ConnectionID.Len());
  }
  codec::appendFields(b, 0x18, SequenceNumber, RetirePriorTo);
  b.push_back(uint8_t(ConnectionID.Len()));
  auto id = ConnectionID.Bytes();
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), StatelessResetToken.begin(), StatelessResetToken.end());
  return nullptr;
}

protocol::ByteCount NewConnectionIDFrame::Length(protocol::VersionNumber) const {
  // With sequence number 1, Retire Prior To 0 and an 8-byte ID: 3 + 1 + 8 + 16 = 28 bytes.
  return codec::fieldsLength(SequenceNumber, RetirePriorTo) + 1 + ConnectionID.Len() +
         protocol::ByteCount(StatelessResetToken.size());
}

}  // namespace quic::wire
