/*
 * Reads, writes and splits CRYPTO frames. When a frame is too large, `MaybeSplitOffFrame` compares
 * `Length` with the limit, asks `MaxDataLen` for the cut and leaves the rest in place.
 */
#include "internal/wire/crypto_frame.h"

#include "internal/wire/frame_codec.h"
#include "quicvarint/varint.h"

namespace quic::wire {

Result<CryptoFrame> parseCryptoFrame(platform::base::Reader& r, protocol::VersionNumber) {
  uint64_t offset = 0;
  if (Error err = codec::readVarints(r, offset)) return err;
  auto data = codec::readLengthPrefixed(r);
  if (!data.ok()) return data.error();
  return CryptoFrame{.Offset = int64_t(offset), .Data = {data->begin(), data->end()}};
}

Error CryptoFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  codec::appendFields(b, 0x06, uint64_t(Offset), uint64_t(Data.size()));
  b.insert(b.end(), Data.begin(), Data.end());
  return nullptr;
}

protocol::ByteCount CryptoFrame::Length(protocol::VersionNumber) const {
  return codec::fieldsLength(uint64_t(Offset), uint64_t(Data.size())) +
         protocol::ByteCount(Data.size());
}

protocol::ByteCount CryptoFrame::MaxDataLen(protocol::ByteCount maxSize) const {
  // Type byte, offset, and at least one byte of length field.
  protocol::ByteCount header = 1 + quicvarint::Len(uint64_t(Offset)) + 1;
  if (header > maxSize) return 0;
  // The header counted one length byte, but the helper budgets the whole length field, so that
  // byte is given back. At Offset 10 and maxSize 67 it gets 65: 63 data bytes, since 64 would need
  // a two-byte length.
  return codec::maxDataLenWithLengthField(maxSize - header + 1);
}

std::pair<std::optional<CryptoFrame>, bool> CryptoFrame::MaybeSplitOffFrame(
    protocol::ByteCount maxSize, protocol::VersionNumber v) {
  if (Length(v) <= maxSize) return {std::nullopt, false};
  protocol::ByteCount n = MaxDataLen(maxSize);
  if (n == 0) return {std::nullopt, true};
  // The front keeps this frame's buffer; the rest moves into a new one.
  CryptoFrame front{.Offset = Offset, .Data = std::move(Data)};
  // n is below the data size because the whole frame did not fit. The tail must be copied before
  // front is shrunk.
  Data.assign(front.Data.begin() + n, front.Data.end());
  front.Data.resize(size_t(n));
  Offset += n;
  return {std::move(front), true};
}

}  // namespace quic::wire
