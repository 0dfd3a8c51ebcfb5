#include "internal/wire/stream_frame.h"

#include "internal/protocol/params.h"
#include "internal/wire/frame_codec.h"
#include "quicvarint/varint.h"

namespace quic::wire {

namespace {

const Error errEmptyStreamFrame =
    NewError("StreamFrame: attempting to write empty frame without FIN");
const Error errStreamDataOverflow = NewError("stream data overflows maximum offset");

constexpr uint64_t finBit = 0x01;
constexpr uint64_t lenBit = 0x02;
constexpr uint64_t offBit = 0x04;

}  // namespace

Result<StreamFramePtr> parseStreamFrame(platform::base::Reader& r, uint64_t typ,
                                        protocol::VersionNumber) {
  uint64_t streamID = 0, offset = 0;
  if (Error err = codec::readVarints(r, streamID)) return err;
  if (typ & offBit) {
    if (Error err = codec::readVarints(r, offset)) return err;
  }
  uint64_t dataLen = r.Len();
  if (typ & lenBit) {
    if (Error err = codec::readVarints(r, dataLen)) return err;
  }

  // Every check comes before a frame is taken or a buffer allocated.
  if (dataLen > uint64_t(protocol::MaxPacketBufferSize)) return ErrEOF;
  if (dataLen > r.Len()) return r.Len() == 0 ? ErrEOF : ErrUnexpectedEOF;
  // Both operands are varints (< 2^62): the sum cannot wrap.
  if (offset + dataLen > uint64_t(protocol::MaxByteCount)) return errStreamDataOverflow;

  StreamFramePtr f;
  if (dataLen >= uint64_t(protocol::MinStreamFrameBufferSize)) {
    f = GetStreamFrame();
  } else {
    f.reset(new StreamFrame());
  }
  f->StreamID = int64_t(streamID);
  f->Offset = int64_t(offset);
  f->Fin = typ & finBit;
  f->DataLenPresent = typ & lenBit;
  auto data = r.Next(size_t(dataLen));
  f->Data.assign(data.begin(), data.end());  // within a pooled buffer's capacity: no reallocation
  return f;
}

Error StreamFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  if (Data.empty() && !Fin) return errEmptyStreamFrame;
  uint8_t typ = 0x08;
  if (Fin) typ |= finBit;
  if (DataLenPresent) typ |= lenBit;
  if (Offset != 0) typ |= offBit;
  b.push_back(typ);
  quicvarint::Append(b, uint64_t(StreamID));
  if (Offset != 0) quicvarint::Append(b, uint64_t(Offset));
  if (DataLenPresent) quicvarint::Append(b, uint64_t(Data.size()));
  b.insert(b.end(), Data.begin(), Data.end());
  return nullptr;
}

protocol::ByteCount StreamFrame::Length(protocol::VersionNumber) const {
  protocol::ByteCount length = 1 + quicvarint::Len(uint64_t(StreamID));
  if (Offset != 0) length += quicvarint::Len(uint64_t(Offset));
  if (DataLenPresent) length += quicvarint::Len(uint64_t(Data.size()));
  return length + DataLen();
}

protocol::ByteCount StreamFrame::MaxDataLen(protocol::ByteCount maxSize,
                                            protocol::VersionNumber) const {
  protocol::ByteCount header = 1 + quicvarint::Len(uint64_t(StreamID));
  if (Offset != 0) header += quicvarint::Len(uint64_t(Offset));
  if (!DataLenPresent) return header > maxSize ? 0 : maxSize - header;
  // The length field takes at least one byte.
  if (header + 1 > maxSize) return 0;
  return codec::maxDataLenWithLengthField(maxSize - header);
}

std::pair<StreamFramePtr, bool> StreamFrame::MaybeSplitOffFrame(protocol::ByteCount maxSize,
                                                                protocol::VersionNumber v) {
  if (Length(v) <= maxSize) return {nullptr, false};
  protocol::ByteCount n = MaxDataLen(maxSize, v);
  if (n == 0) return {nullptr, true};

  // The rest goes into a pooled buffer when it fits there (always, for frames of at most 1452
  // bytes); a larger rest of a frame built by hand gets a buffer of its own.
  const size_t rest = Data.size() - size_t(n);
  StreamFramePtr front = rest <= size_t(protocol::MaxPacketBufferSize)
                             ? GetStreamFrame()
                             : StreamFramePtr(new StreamFrame());
  front->StreamID = StreamID;
  front->Offset = Offset;
  front->Fin = false;
  front->DataLenPresent = DataLenPresent;
  front->Data.assign(Data.begin() + n, Data.end());
  // Now swap: the front keeps this frame's buffer (trimmed, capacity unchanged), this frame
  // takes the other buffer holding the rest, each with the pool flag of its buffer.
  std::swap(Data, front->Data);
  std::swap(fromPool, front->fromPool);
  front->Data.resize(size_t(n));
  Offset += n;
  return {std::move(front), true};
}

}  // namespace quic::wire
