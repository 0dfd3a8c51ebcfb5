/*
 * Turns DATAGRAM frames into bytes and back, with DataLenPresent as the one switch: parsing sets
 * it from the type, and both writing and sizing follow it.
 */
#include "internal/wire/datagram_frame.h"

#include "internal/wire/frame_codec.h"
#include "quicvarint/varint.h"

namespace quic::wire {

Result<DatagramFrame> parseDatagramFrame(platform::base::Reader& r, uint64_t typ,
                                         protocol::VersionNumber) {
  DatagramFrame f{.DataLenPresent = typ == 0x31};
  // Without a length the frame takes everything left in the reader, so no other frame can follow
  // it in the packet.
  auto data = f.DataLenPresent ? codec::readLengthPrefixed(r) : r.Next(r.Len());
  if (!data.ok()) return data.error();
  f.Data.assign(data->begin(), data->end());
  return f;
}

Error DatagramFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  b.push_back(DataLenPresent ? 0x31 : 0x30);
  if (DataLenPresent) quicvarint::Append(b, uint64_t(Data.size()));
  b.insert(b.end(), Data.begin(), Data.end());
  return nullptr;
}

protocol::ByteCount DatagramFrame::Length(protocol::VersionNumber) const {
  protocol::ByteCount length = 1 + protocol::ByteCount(Data.size());
  if (DataLenPresent) length += quicvarint::Len(uint64_t(Data.size()));
  return length;
}

}  // namespace quic::wire
