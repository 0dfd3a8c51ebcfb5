// Frame dispatch: the decrypted payload of one packet, parsed frame by frame, each frame handed
// to the component that owns it.

#include <type_traits>
#include <utility>
#include <variant>

#include "internal/logutils/frame.h"
#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "internal/wire/frame_log.h"
#include "quic/connection.h"

namespace quic {

using protocol::EncryptionLevel;

// Handles one packet's payload and returns whether it needs an acknowledgement, false for an empty
// payload. Each turn parses a frame, cuts its bytes off data and dispatches it. With a report
// callback, the first handler error is held back until the whole packet was parsed and reported;
// without one it returns at once. A parse error returns immediately in both cases.
Result<bool> connection::handleFrames(std::span<const uint8_t> data,
                                      const protocol::ConnectionID& destConnID,
                                      EncryptionLevel level, const frameReport& report) {
  std::vector<logging::Frame> frames;
  if (report) frames.reserve(4);
  // Taken before the loop, so that handleHandshakeComplete runs only for the packet whose frames
  // turn the flag from false to true.
  const bool handshakeWasComplete = handshakeComplete;
  bool ackEliciting = false;
  Error handleErr;
  while (!data.empty()) {
    auto parsed = frameParser->ParseNext(data, level, version);
    // A packet that does not parse is not reported.
    if (!parsed.ok()) return parsed.error();
    data = data.subspan(parsed->Consumed);
    // A parse can succeed without yielding a frame. The loop then ends without an error, and the
    // result rests on the frames before it.
    if (!parsed->Frame) break;
    wire::Frame& f = *parsed->Frame;
    // Converted before dispatch, because handleFrame moves CRYPTO, STREAM and DATAGRAM frames out
    // of the variant.
    if (report) frames.push_back(logutils::ConvertFrame(f));
    if (ackhandler::IsFrameAckEliciting(f)) ackEliciting = true;
    // After a frame failed, the rest is parsed for the tracer only.
    if (handleErr) continue;
    if (Error err = handleFrame(f, level, destConnID)) {
      if (!report) return err;
      handleErr = err;
    }
  }
  if (report) {
    report(std::move(frames));
    // A failed packet returns here, so it never runs the completion step below.
    if (handleErr) return handleErr;
  }
  // The crypto data of this packet completed the handshake: its ACK and other frames were
  // handled first.
  if (!handshakeWasComplete && handshakeComplete) {
    if (Error err = handleHandshakeComplete()) return err;
  }
  return ackEliciting;
}

Error connection::handleFrame(wire::Frame& frame, EncryptionLevel level,
                              const protocol::ConnectionID& destConnID) {
  if (logger.Debug()) wire::LogFrame(logger, frame, false);
  // The branch is chosen at compile time from the type the variant holds. An error returned from a
  // branch goes back through handleFrames to its caller; nullptr lets the next frame be handled.
  return std::visit(
      [&](auto& f) -> Error {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, wire::CryptoFrame>) {
          return handleCryptoFrame(std::move(f), level);
        } else if constexpr (std::is_same_v<T, wire::StreamFramePtr>) {
          return handleStreamFrame(std::move(f));
        } else if constexpr (std::is_same_v<T, wire::AckFrame*>) {
          return handleAckFrame(*f, level);
        } else if constexpr (std::is_same_v<T, wire::ConnectionCloseFrame>) {
          // This only files a close request. The remaining frames of the packet are still handled,
          // and the loop ends on the request afterwards.
          handleConnectionCloseFrame(f);
          return nullptr;
        } else if constexpr (std::is_same_v<T, wire::ResetStreamFrame>) {
          return handleResetStreamFrame(f);
        } else if constexpr (std::is_same_v<T, wire::MaxDataFrame>) {
          connFlowController->UpdateSendWindow(f.MaximumData);
          return nullptr;
        } else if constexpr (std::is_same_v<T, wire::MaxStreamDataFrame>) {
          return handleMaxStreamDataFrame(f);
        } else if constexpr (std::is_same_v<T, wire::MaxStreamsFrame>) {
          streamsMap_->HandleMaxStreamsFrame(f);
          return nullptr;
        } else if constexpr (std::is_same_v<T, wire::DataBlockedFrame> ||
                             std::is_same_v<T, wire::StreamDataBlockedFrame> ||
                             std::is_same_v<T, wire::StreamsBlockedFrame> ||
                             std::is_same_v<T, wire::PingFrame>) {
          // These need no reaction of their own, but they still make the packet ack-eliciting in
          // handleFrames.
          return nullptr;
        } else if constexpr (std::is_same_v<T, wire::StopSendingFrame>) {
          return handleStopSendingFrame(f);
        } else if constexpr (std::is_same_v<T, wire::PathChallengeFrame>) {
          // Only the latest PATH_RESPONSE stays queued (the framer), so a flood is bounded.
          queueFrame(wire::PathResponseFrame{.Data = f.Data});
          return nullptr;
        } else if constexpr (std::is_same_v<T, wire::PathResponseFrame>) {
          // We never send PATH_CHALLENGE: a response is one we did not ask for (RFC 9000
          // section 19.18).
          return qerr::TransportError{.ErrorCode = qerr::ProtocolViolation,
                                      .ErrorMessage = "unexpected PATH_RESPONSE frame"};
        } else if constexpr (std::is_same_v<T, wire::NewTokenFrame>) {
          return handleNewTokenFrame(f);
        } else if constexpr (std::is_same_v<T, wire::NewConnectionIDFrame>) {
          return connIDManager_->Add(f);
        } else if constexpr (std::is_same_v<T, wire::RetireConnectionIDFrame>) {
          // The ID this packet was sent to goes along because a peer must not retire the very ID
          // it is using in the same packet; that is a PROTOCOL_VIOLATION.
          return connIDGenerator_->Retire(f.SequenceNumber, destConnID);
        } else if constexpr (std::is_same_v<T, wire::HandshakeDoneFrame>) {
          return handleHandshakeDoneFrame();
        } else if constexpr (std::is_same_v<T, wire::DatagramFrame>) {
          return handleDatagramFrame(std::move(f));
        } else {
          // The condition depends on T, so it is evaluated only for a type that reaches this
          // branch. Adding a frame type to the variant without a branch above therefore fails to
          // compile.
          static_assert(std::is_same_v<T, void>, "a frame type without a handler");
        }
      },
      frame);
}

// The handshake events are drained after each CRYPTO frame, so keys and transport parameters it
// yields take effect before the next frame of the packet. Completion alone is only flagged here
// and acted on in handleFrames.
Error connection::handleCryptoFrame(wire::CryptoFrame f, EncryptionLevel level) {
  if (Error err = cryptoStreamManager_->HandleCryptoFrame(std::move(f), level)) return err;
  return handleHandshakeEvents();
}

// The frame may open the stream. An error of the lookup, unlike a null stream, is passed up as a
// connection error. Only the last entry of readersToWake is compared: frames for streams A, A, B,
// A leave A, B, A, so a stream can be listed more than once.
Error connection::handleStreamFrame(wire::StreamFramePtr f) {
  auto str = streamsMap_->GetOrOpenReceiveStream(f->StreamID);
  if (!str.ok()) return str.error();
  // A stream that completed and was deleted: the frame is a late repeat.
  if (*str == nullptr) return nullptr;
  // Its reader is woken once the whole batch of packets was handled (wakeReaders).
  if (readersToWake.empty() || readersToWake.back() != *str) readersToWake.push_back(*str);
  return (*str)->handleStreamFrameBatched(std::move(f));
}

// A reset ends the peer's sending direction, hence the lookup of our receiving half. It may be the
// first frame of a stream and then opens it. Unlike STREAM frames it does not go through
// readersToWake.
Error connection::handleResetStreamFrame(const wire::ResetStreamFrame& f) {
  auto str = streamsMap_->GetOrOpenReceiveStream(f.StreamID);
  if (!str.ok()) return str.error();
  if (*str == nullptr) return nullptr;
  return (*str)->handleResetStreamFrame(f);
}

// The peer grants credit for data we send, so this looks up the sending half. A null stream is one
// already finished, for which late credit means nothing.
Error connection::handleMaxStreamDataFrame(const wire::MaxStreamDataFrame& f) {
  auto str = streamsMap_->GetOrOpenSendStream(f.StreamID);
  if (!str.ok()) return str.error();
  if (*str == nullptr) return nullptr;
  (*str)->updateSendWindow(f.MaximumStreamData);
  return nullptr;
}

Error connection::handleStopSendingFrame(const wire::StopSendingFrame& f) {
  auto str = streamsMap_->GetOrOpenSendStream(f.StreamID);
  if (!str.ok()) return str.error();
  if (*str == nullptr) return nullptr;
  (*str)->handleStopSendingFrame(f);
  return nullptr;
}

// ReceivedAck tells whether the frame newly acknowledged a 1-RTT packet. ACKs for which it says no
// stop after it, so neither confirmation nor the largest acknowledged 1-RTT number is touched by
// them.
Error connection::handleAckFrame(const wire::AckFrame& f, EncryptionLevel level) {
  auto newly1RTT = sentPacketHandler->ReceivedAck(f, level, lastPacketReceivedTime);
  if (!newly1RTT.ok()) return newly1RTT.error();
  if (!*newly1RTT) return nullptr;
  // A client's handshake is confirmed once a 1-RTT packet of its own was acknowledged.
  if (perspective == protocol::PerspectiveClient && !handshakeConfirmed) {
    // HANDSHAKE_DONE is the other way to confirm. Whichever comes first sets handshakeConfirmed,
    // and the later one finds it set.
    if (Error err = handleHandshakeConfirmed()) return err;
  }
  return cryptoStreamHandler->SetLargest1RTTAcked(f.LargestAcked());
}

// Remote marks the error as the peer's. normalise keeps both error types as they are, so streams
// and waiting calls fail with the peer's own code and reason. If a close was requested earlier,
// closeRemote does nothing.
void connection::handleConnectionCloseFrame(const wire::ConnectionCloseFrame& f) {
  if (f.IsApplicationError) {
    closeRemote(qerr::ApplicationError{
        .Remote = true, .ErrorCode = f.ErrorCode, .ErrorMessage = f.ReasonPhrase});
    return;
  }
  closeRemote(qerr::TransportError{.Remote = true,
                                   .FrameType = f.FrameType,
                                   .ErrorCode = f.ErrorCode,
                                   .ErrorMessage = f.ReasonPhrase});
}

// Only servers issue tokens. Without a TokenStore the token is dropped, which is no error.
Error connection::handleNewTokenFrame(const wire::NewTokenFrame& f) {
  if (perspective == protocol::PerspectiveServer) {
    return qerr::TransportError{.ErrorCode = qerr::ProtocolViolation,
                                .ErrorMessage = "received NEW_TOKEN frame from the client"};
  }
  if (config->TokenStore) {
    config->TokenStore->Put(tokenStoreKey, std::make_shared<ClientToken>(ClientToken{f.Token}));
  }
  return nullptr;
}

Error connection::handleHandshakeDoneFrame() {
  if (perspective == protocol::PerspectiveServer) {
    return qerr::TransportError{.ErrorCode = qerr::ProtocolViolation,
                                .ErrorMessage = "received a HANDSHAKE_DONE frame"};
  }
  // A repeated HANDSHAKE_DONE, or one that follows confirmation by an ACK, has no effect.
  if (!handshakeConfirmed) return handleHandshakeConfirmed();
  return nullptr;
}

Error connection::handleDatagramFrame(wire::DatagramFrame f) {
  // The limit applies to the encoded frame, not to its data. Without a length field, 1199 bytes of
  // data plus the type byte make 1200 and pass; 1200 bytes of data make 1201 and close the
  // connection.
  if (f.Length(version) > protocol::MaxDatagramFrameSize) {
    return qerr::TransportError{.ErrorCode = qerr::ProtocolViolation,
                                .ErrorMessage = "DATAGRAM frame too large"};
  }
  datagramQueue_->HandleDatagramFrame(std::move(f));
  return nullptr;
}

}  // namespace quic
