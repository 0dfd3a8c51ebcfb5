#pragma once
// Crypto streams: the byte stream of TLS handshake data of one encryption level (RFC 9000
// section 19.6, RFC 9001 section 4.1), in both directions.
//
// Receiving: CRYPTO frames are reassembled in order (a frame sorter) and the in-order bytes are
// handed out with GetCryptoData, either as they come (Initial and Handshake) or, on the 1-RTT
// stream, only as complete TLS handshake messages (type byte, 24-bit length, body), because the
// TLS engine processes a post-handshake message only whole.
//
// Sending: Write buffers bytes from the TLS engine; the packer takes them out as CRYPTO frames
// with PopCryptoFrame. A popped frame owns a copy of its bytes: it lives on in sent-packet
// records and the retransmission queue while the write buffer moves on.
//
// Limits (peer input): a frame may end at most MaxCryptoStreamOffset (16384) bytes beyond the
// data already handed to the TLS engine (RFC 9000 section 7.5: what must be buffered, not the
// stream's absolute offset), so a stream buffers at most about 16 KiB however much handshake
// data a connection carries; and no frame may end beyond 2^62 - 1.
//
// Threads: the connection's event loop only; no locking.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/wire/crypto_frame.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "quic/frame_sorter.h"

namespace quic {

class cryptoStream {
 public:
  virtual ~cryptoStream() = default;

  // The level was dropped. PROTOCOL_VIOLATION "encryption level changed, but crypto stream has
  // more data to read" when received data still waits behind a gap.
  [[nodiscard]] virtual Error Finish() = 0;
  // The next in-order received data, which the caller takes over; none when nothing is ready
  // (in complete-message mode: no complete message is buffered).
  virtual std::optional<std::vector<uint8_t>> GetCryptoData() = 0;
  // A received CRYPTO frame (its data is kept without copying until read). Errors (transport
  // errors; the connection closes): CRYPTO_BUFFER_EXCEEDED "received invalid offset %d on crypto
  // stream, maximum allowed %d" (the frame's end, and the read position + 16384);
  // FRAME_ENCODING_ERROR for a frame ending beyond 2^62 - 1; PROTOCOL_VIOLATION "received crypto
  // data after change of encryption level" for new data after Finish; and the frame sorter's
  // errors. Data stored before an error stays stored.
  [[nodiscard]] virtual Error HandleCryptoFrame(wire::CryptoFrame f) = 0;
  // Whether written data waits to be popped.
  virtual bool HasData() const = 0;
  // A CRYPTO frame of at most maxLen bytes on the wire with the next written bytes; its data is
  // empty when not even the frame header fits (the buffer is then unchanged).
  virtual wire::CryptoFrame PopCryptoFrame(protocol::ByteCount maxLen) = 0;
  // Buffers a copy of p for sending; never fails.
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

class cryptoStreamImpl final : public cryptoStream {
 public:
  explicit cryptoStreamImpl(bool onlyCompleteMsg) : onlyCompleteMsg(onlyCompleteMsg) {}

  Error Finish() override;
  std::optional<std::vector<uint8_t>> GetCryptoData() override;
  Error HandleCryptoFrame(wire::CryptoFrame f) override;
  bool HasData() const override { return writeStart < writeBuf.size(); }
  wire::CryptoFrame PopCryptoFrame(protocol::ByteCount maxLen) override;
  IOResult Write(std::span<const uint8_t> p) override;

 private:
  frameSorter queue;
  // In-order received bytes not yet handed out.
  std::vector<uint8_t> msgBuf;
  // Stream offset of the first byte of msgBuf: everything before it went to the TLS engine.
  protocol::ByteCount readOffset = 0;
  protocol::ByteCount highestOffset = 0;
  bool finished = false;

  protocol::ByteCount writeOffset = 0;
  // Outgoing bytes from writeStart on; the consumed front is dropped once all was popped.
  std::vector<uint8_t> writeBuf;
  size_t writeStart = 0;

  const bool onlyCompleteMsg;
};

// A crypto stream of the Initial or Handshake level (onlyCompleteMsg false) or of the 1-RTT
// level (true).
std::unique_ptr<cryptoStream> newCryptoStream(bool onlyCompleteMsg = false);

}  // namespace quic
