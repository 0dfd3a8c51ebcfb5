#pragma once
// The frame parser: walks the payload of a decrypted packet one frame at a time.
//
// It skips PADDING, reads the frame by its type, refuses frames that the packet's encryption
// level does not allow, and reports every failure as a `qerr::TransportError` with
// FRAME_ENCODING_ERROR, the frame type (0 when the type itself could not be read) and the
// reader's text as message. A frame that fails or is refused is released at once (a pooled
// STREAM frame goes back to its pool).
//
// One parser per connection, used only by the connection's event loop. It keeps no reference
// to a payload once ParseNext returns; the only thing that outlives a call is its ACK record.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/wire/ack_frame.h"
#include "internal/wire/frame.h"
#include "platform/base/reader.h"
#include "platform/base/result.h"

namespace quic::wire {

// The outcome of one ParseNext call.
struct ParsedFrame {
  // Bytes consumed from the start of the payload, PADDING included; the whole payload when no
  // frame is left.
  size_t Consumed = 0;
  // The frame; none when the payload held nothing but PADDING after the last frame. An
  // `AckFrame*` points into the parser and stays valid until its next ParseNext.
  std::optional<wire::Frame> Frame;
};

class FrameParser {
 public:
  virtual ~FrameParser() = default;

  // Parses the next frame of payload, a packet of the given level. Call it in a loop,
  // advancing by Consumed, until it returns no frame. An encryption level other than the four
  // of the protocol is a programming error (fatal).
  [[nodiscard]] virtual Result<ParsedFrame> ParseNext(std::span<const uint8_t> payload,
                                                      protocol::EncryptionLevel level,
                                                      protocol::VersionNumber v) = 0;
  // The peer's ack_delay_exponent, used for ACK frames in 1-RTT packets (0 until set; ACKs at
  // the other levels always use DefaultAckDelayExponent, 3).
  virtual void SetAckDelayExponent(uint8_t exp) = 0;
};

class frameParser final : public FrameParser {
 public:
  // supportsDatagrams: DATAGRAM frames (0x30, 0x31) are accepted; otherwise they are unknown.
  explicit frameParser(bool supportsDatagrams) : supportsDatagrams_(supportsDatagrams) {}

  Result<ParsedFrame> ParseNext(std::span<const uint8_t> payload, protocol::EncryptionLevel level,
                                protocol::VersionNumber v) override;
  void SetAckDelayExponent(uint8_t exp) override { ackDelayExponent_ = exp; }

 private:
  Result<ParsedFrame> parseNext(protocol::EncryptionLevel level, protocol::VersionNumber v);
  Result<wire::Frame> parseFrame(uint64_t typ, protocol::EncryptionLevel level,
                                 protocol::VersionNumber v);

  platform::base::Reader r_;  // over the payload during ParseNext only
  uint8_t ackDelayExponent_ = 0;
  bool supportsDatagrams_;
  AckFrame ackFrame_;  // every ACK is read into this record
};

std::unique_ptr<FrameParser> NewFrameParser(bool supportsDatagrams);

}  // namespace quic::wire
