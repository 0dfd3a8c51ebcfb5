/*
 * Turns the bytes of a packet payload into one typed frame per call. ParseNext points the reader
 * at the payload, parseNext skips PADDING and reads the type, parseFrame hands the body to the
 * reader function for that type, and allowedAt then checks the result against the encryption
 * level. Errors from the type, the body or the level check all leave as a FRAME_ENCODING_ERROR
 * built in parseNext. ACK frames are read into a record owned by the parser, so the next ACK
 * overwrites the previous one.
 */
#include "internal/wire/frame_parser.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "quicvarint/varint.h"

namespace quic::wire {

namespace {

// Carries no frame type itself; parseNext adds the type when it wraps the error.
const Error errUnknownFrameType = NewError("unknown frame type");

// The record names, in the order of Frame's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<Frame>> frameNames = {
    "PingFrame",
    "AckFrame",
    "ResetStreamFrame",
    "StopSendingFrame",
    "CryptoFrame",
    "NewTokenFrame",
    "StreamFrame",
    "MaxDataFrame",
    "MaxStreamDataFrame",
    "MaxStreamsFrame",
    "DataBlockedFrame",
    "StreamDataBlockedFrame",
    "StreamsBlockedFrame",
    "NewConnectionIDFrame",
    "RetireConnectionIDFrame",
    "PathChallengeFrame",
    "PathResponseFrame",
    "ConnectionCloseFrame",
    "HandshakeDoneFrame",
    "DatagramFrame",
};

// True if the frame holds one of the listed alternatives. ACK has to be listed as AckFrame*, the
// type that Frame stores.
template <class... T>
bool holdsAny(const Frame& f) {
  return (std::holds_alternative<T>(f) || ...);
}

// Initial and Handshake list what is allowed, while 0-RTT lists what is refused. A new frame type
// is therefore refused at the first two and accepted in 0-RTT until it is added to that list.
bool allowedAt(const Frame& f, protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake:
      return holdsAny<CryptoFrame, AckFrame*, ConnectionCloseFrame, PingFrame>(f);
    case protocol::Encryption0RTT:
      // CONNECTION_CLOSE may end a connection from 0-RTT (RFC 9000 table 3): a client that
      // closes before the handshake completes sends it there.
      return !holdsAny<CryptoFrame, AckFrame*, NewTokenFrame, PathResponseFrame,
                       RetireConnectionIDFrame>(f);
    case protocol::Encryption1RTT:
      return true;
  }
  fatal("unknown encryption level");
}

// Lifts the result of a single frame reader to Result<Frame>. The value is moved, so a STREAM
// handle passes on its record instead of sharing it.
template <class T>
Result<Frame> toFrame(Result<T>&& r) {
  if (!r.ok()) return r.error();
  return Frame(std::move(*r));
}

qerr::TransportError frameEncodingError(uint64_t typ, std::string message) {
  return qerr::TransportError{
      .FrameType = typ, .ErrorCode = qerr::FrameEncodingError, .ErrorMessage = std::move(message)};
}

}  // namespace

Result<ParsedFrame> frameParser::ParseNext(std::span<const uint8_t> payload,
                                           protocol::EncryptionLevel level,
                                           protocol::VersionNumber v) {
  r_.Reset(payload);
  Result<ParsedFrame> res = parseNext(level, v);
  // Runs after success and failure alike, so the reader does not keep a view of a buffer that the
  // caller may reuse.
  r_.Reset({});
  return res;
}

Result<ParsedFrame> frameParser::parseNext(protocol::EncryptionLevel level,
                                           protocol::VersionNumber v) {
  while (r_.Len() > 0) {
    // PADDING fills whole packets: skip its usual one-byte form without the varint reader.
    auto rest = r_.Remaining();
    if (rest[0] == 0) {
      // Counts the whole run of zero bytes and skips it in one step: for 0, 0, 1 it stops at n = 2
      // and the loop goes on at the 1.
      size_t n = 1;
      while (n < rest.size() && rest[n] == 0)
        n++;
      r_.Skip(n);
      continue;
    }
    auto typ = quicvarint::Read(r_);
    // The type is unknown at this point, so the error carries 0.
    if (!typ.ok()) return frameEncodingError(0, typ.error().message());
    if (*typ == 0) continue;  // PADDING in a longer encoding

    Result<Frame> f = parseFrame(*typ, level, v);
    // A frame that fails here is destroyed on return, which releases a pooled STREAM frame.
    if (!f.ok()) return frameEncodingError(*typ, f.error().message());
    // The level is checked after the body is read, because the check works on the parsed
    // alternative. A malformed frame at a forbidden level thus reports its parse error, not the
    // level.
    if (!allowedAt(*f, level)) {
      return frameEncodingError(*typ, fmt::format("{} not allowed at encryption level {}",
                                                  frameNames[f->index()], String(level)));
    }
    // Pos counts from the start of the payload, so skipped PADDING is included: 0, 0, 0x01 gives 3
    // for the PING.
    return ParsedFrame{.Consumed = r_.Pos(), .Frame = std::move(*f)};
  }
  return ParsedFrame{.Consumed = r_.Pos()};
}

Result<Frame> frameParser::parseFrame(uint64_t typ, protocol::EncryptionLevel level,
                                      protocol::VersionNumber v) {
  // Only the eight STREAM types: masking the low bits alone would also take 0x108, 0x208 ...
  // (two-byte types that no frame has) for STREAM frames.
  if (typ >= 0x08 && typ <= 0x0f) return toFrame(parseStreamFrame(r_, typ, v));
  switch (typ) {
    case 0x01:
      return Frame(PingFrame{});
    case 0x02:
    case 0x03: {
      // Clears what the previous ACK left behind, since a plain ACK carries no ECN counts to
      // overwrite old ones. Pointers handed out earlier now see the new contents.
      ackFrame_.Reset();
      uint8_t exp =
          level == protocol::Encryption1RTT ? ackDelayExponent_ : protocol::DefaultAckDelayExponent;
      if (Error err = parseAckFrame(ackFrame_, r_, typ, exp, v)) return err;
      return Frame(&ackFrame_);
    }
    case 0x04:
      return toFrame(parseResetStreamFrame(r_, v));
    case 0x05:
      return toFrame(parseStopSendingFrame(r_, v));
    case 0x06:
      return toFrame(parseCryptoFrame(r_, v));
    case 0x07:
      return toFrame(parseNewTokenFrame(r_, v));
    case 0x10:
      return toFrame(parseMaxDataFrame(r_, v));
    case 0x11:
      return toFrame(parseMaxStreamDataFrame(r_, v));
    case 0x12:
    case 0x13:
      return toFrame(parseMaxStreamsFrame(r_, typ, v));
    case 0x14:
      return toFrame(parseDataBlockedFrame(r_, v));
    case 0x15:
      return toFrame(parseStreamDataBlockedFrame(r_, v));
    case 0x16:
    case 0x17:
      return toFrame(parseStreamsBlockedFrame(r_, typ, v));
    case 0x18:
      return toFrame(parseNewConnectionIDFrame(r_, v));
    case 0x19:
      return toFrame(parseRetireConnectionIDFrame(r_, v));
    case 0x1a:
      return toFrame(parsePathChallengeFrame(r_, v));
    case 0x1b:
      return toFrame(parsePathResponseFrame(r_, v));
    case 0x1c:
    case 0x1d:
      return toFrame(parseConnectionCloseFrame(r_, typ, v));
    case 0x1e:
      return Frame(HandshakeDoneFrame{});
    case 0x30:
    case 0x31:
      // Without datagram support both types leave the switch and end as unknown frame types, just
      // like a type that has no case.
      if (supportsDatagrams_) return toFrame(parseDatagramFrame(r_, typ, v));
      break;
  }
  return errUnknownFrameType;
}

std::unique_ptr<FrameParser> NewFrameParser(bool supportsDatagrams) {
  return std::make_unique<frameParser>(supportsDatagrams);
}

}  // namespace quic::wire
