#include "quic/crypto_stream.h"

#include <algorithm>
#include <utility>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"

namespace quic {

using protocol::ByteCount;

namespace {

// The type of CRYPTO frames, named in the errors about them.
constexpr uint64_t cryptoFrameType = 0x06;

}  // namespace

Error cryptoStreamImpl::HandleCryptoFrame(wire::CryptoFrame f) {
  // Offset is a varint and the data lies inside one packet, so the sum cannot overflow.
  const ByteCount end = f.Offset + ByteCount(f.Data.size());
  if (f.Offset < 0 || end > protocol::MaxByteCount) {
    return qerr::TransportError{
        .FrameType = cryptoFrameType,
        .ErrorCode = qerr::FrameEncodingError,
        .ErrorMessage = fmt::format("CRYPTO frame ends beyond the largest offset ({})", end)};
  }
  // The limit counts what must be buffered: data beyond what the TLS engine has taken. An
  // absolute limit would refuse a compliant peer's large certificate chain or a long series of
  // session tickets.
  const ByteCount maxAllowed = readOffset + protocol::MaxCryptoStreamOffset;
  if (end > maxAllowed) {
    return qerr::TransportError{
        .ErrorCode = qerr::CryptoBufferExceeded,
        .ErrorMessage = fmt::format(
            "received invalid offset {} on crypto stream, maximum allowed {}", end, maxAllowed)};
  }
  if (finished) {
    if (end > highestOffset) {
      return qerr::TransportError{
          .ErrorCode = qerr::ProtocolViolation,
          .ErrorMessage = "received crypto data after change of encryption level"};
    }
    return nullptr;  // a retransmission of data already received
  }
  highestOffset = std::max(highestOffset, end);

  // The sorter keeps a view of the frame's bytes; the callback owns them (a vector's storage
  // stays where it is when the vector moves).
  std::span<const uint8_t> data(f.Data);
  if (Error err = queue.Push(data, f.Offset, [owned = std::move(f.Data)] {})) return err;
  for (;;) {
    frameSorterPopResult piece = queue.Pop();
    if (piece.Data.empty()) break;
    msgBuf.insert(msgBuf.end(), piece.Data.begin(), piece.Data.end());
    piece.DoneCb();
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> cryptoStreamImpl::GetCryptoData() {
  if (!onlyCompleteMsg) {
    if (msgBuf.empty()) return std::nullopt;
    readOffset += ByteCount(msgBuf.size());
    return std::exchange(msgBuf, {});
  }
  // A TLS handshake message: 1-byte type, 24-bit length, body.
  if (msgBuf.size() < 4) return std::nullopt;
  const size_t msgLen = 4 + (size_t(msgBuf[1]) << 16 | size_t(msgBuf[2]) << 8 | size_t(msgBuf[3]));
  if (msgBuf.size() < msgLen) return std::nullopt;
  std::vector<uint8_t> msg(msgBuf.begin(), msgBuf.begin() + ptrdiff_t(msgLen));
  msgBuf.erase(msgBuf.begin(), msgBuf.begin() + ptrdiff_t(msgLen));
  readOffset += ByteCount(msgLen);
  return msg;
}

Error cryptoStreamImpl::Finish() {
  if (queue.HasMoreData()) {
    return qerr::TransportError{
        .ErrorCode = qerr::ProtocolViolation,
        .ErrorMessage = "encryption level changed, but crypto stream has more data to read"};
  }
  finished = true;
  return nullptr;
}

IOResult cryptoStreamImpl::Write(std::span<const uint8_t> p) {
  writeBuf.insert(writeBuf.end(), p.begin(), p.end());
  return {.n = p.size()};
}

wire::CryptoFrame cryptoStreamImpl::PopCryptoFrame(ByteCount maxLen) {
  wire::CryptoFrame f{.Offset = writeOffset};
  const size_t n = size_t(std::min(f.MaxDataLen(maxLen), ByteCount(writeBuf.size() - writeStart)));
  // A copy: the frame outlives this buffer's storage (sent-packet records, retransmissions).
  f.Data.assign(writeBuf.begin() + ptrdiff_t(writeStart),
                writeBuf.begin() + ptrdiff_t(writeStart + n));
  writeStart += n;
  writeOffset += ByteCount(n);
  if (writeStart == writeBuf.size()) {
    writeBuf.clear();
    writeStart = 0;
  }
  return f;
}

std::unique_ptr<cryptoStream> newCryptoStream(bool onlyCompleteMsg) {
  return std::make_unique<cryptoStreamImpl>(onlyCompleteMsg);
}

}  // namespace quic
