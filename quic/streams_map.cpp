#include "quic/streams_map.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <utility>

#include "internal/qerr/errors.h"
#include "quic/receive_stream.h"
#include "quic/send_stream.h"
#include "quic/stream.h"

namespace quic {

using protocol::Perspective;
using protocol::StreamID;
using protocol::StreamNum;
using protocol::StreamType;
using protocol::StreamTypeBidi;
using protocol::StreamTypeUni;

const Error Err0RTTRejected = NewError("0-RTT rejected");

Error convertStreamError(Error err, StreamType t, Perspective initiator) {
  const streamError* se = err.get_if<streamError>();
  if (!se) return err;
  fmt::dynamic_format_arg_store<fmt::format_context> ids;
  for (StreamNum n : se->nums)
    ids.push_back(n.StreamID(t, initiator).value);
  return NewError(fmt::vformat(se->text, ids));
}

namespace {

// err of a map, for a frame of a stream of type t initiated by initiator, as the
// TransportError that closes the connection.
Error frameError(Error err, StreamType t, Perspective initiator) {
  const streamError* se = err.get_if<streamError>();
  const bool aboveLimit = se && se->text == errPeerAboveLimitText;
  return qerr::TransportError{
      .ErrorCode = aboveLimit ? qerr::StreamLimitError : qerr::StreamStateError,
      .ErrorMessage = convertStreamError(err, t, initiator).message(),
  };
}

// A map's result for a received frame: the stream as the caller's type (a base of the map's
// element type), or the error as the TransportError that closes the connection.
template <class To, class From>
Result<std::shared_ptr<To>> forFrame(Result<std::shared_ptr<From>>&& r, StreamType t,
                                     Perspective initiator) {
  if (!r.ok()) return frameError(r.error(), t, initiator);
  return std::shared_ptr<To>(std::move(*r));
}

// A map's result for an application call: the stream as the caller's type, or the error
// converted for streams of type t initiated by initiator.
template <class To, class From>
Result<std::shared_ptr<To>> convert(Result<std::shared_ptr<From>>&& r, StreamType t,
                                    Perspective initiator) {
  if (!r.ok()) return convertStreamError(r.error(), t, initiator);
  return std::shared_ptr<To>(std::move(*r));
}

}  // namespace

streamsMap::streamsMap(Perspective perspective, streamSender& sender,
                       newFlowControllerFunc newFlowController, uint64_t maxIncomingBidiStreams,
                       uint64_t maxIncomingUniStreams)
    : perspective(perspective),
      maxIncomingBidiStreams(maxIncomingBidiStreams),
      maxIncomingUniStreams(maxIncomingUniStreams),
      sender(sender),
      newFlowController(std::move(newFlowController)) {
  initMaps();
}

void streamsMap::initMaps() {
  const Perspective peer = protocol::Opposite(perspective);
  auto queueControlFrame = [this](wire::Frame f) { sender.queueControlFrame(std::move(f)); };
  outgoingBidiStreams = std::make_shared<outgoingStreamsMap<streamI>>(
      StreamTypeBidi,
      [this](StreamNum n) -> std::shared_ptr<streamI> {
        const StreamID id = n.StreamID(StreamTypeBidi, perspective);
        return newStream(id, sender, newFlowController(id));
      },
      queueControlFrame);
  outgoingUniStreams = std::make_shared<outgoingStreamsMap<sendStreamI>>(
      StreamTypeUni,
      [this](StreamNum n) -> std::shared_ptr<sendStreamI> {
        const StreamID id = n.StreamID(StreamTypeUni, perspective);
        return newSendStream(id, sender, newFlowController(id));
      },
      queueControlFrame);
  incomingBidiStreams = std::make_shared<incomingStreamsMap<streamI>>(
      StreamTypeBidi,
      [this, peer](StreamNum n) -> std::shared_ptr<streamI> {
        const StreamID id = n.StreamID(StreamTypeBidi, peer);
        return newStream(id, sender, newFlowController(id));
      },
      maxIncomingBidiStreams, queueControlFrame);
  incomingUniStreams = std::make_shared<incomingStreamsMap<receiveStreamI>>(
      StreamTypeUni,
      [this, peer](StreamNum n) -> std::shared_ptr<receiveStreamI> {
        const StreamID id = n.StreamID(StreamTypeUni, peer);
        return newReceiveStream(id, sender, newFlowController(id));
      },
      maxIncomingUniStreams, queueControlFrame);
}

template <class M>
std::shared_ptr<M> streamsMap::current(const std::shared_ptr<M> streamsMap::*member) {
  std::lock_guard lock(mutex);
  return this->*member;
}

template <class M>
std::shared_ptr<M> streamsMap::mapForApplication(const std::shared_ptr<M> streamsMap::*member) {
  std::lock_guard lock(mutex);
  if (reset) return nullptr;
  return this->*member;
}

Result<std::shared_ptr<receiveStreamI>> streamsMap::GetOrOpenReceiveStream(StreamID id) {
  const StreamNum num = id.StreamNum();
  const StreamType t = id.Type();
  const Perspective initiator = id.InitiatedBy();
  if (t == StreamTypeUni) {
    if (initiator == perspective) {
      return frameError(Errorf("peer attempted to open receive stream {}", id), t, initiator);
    }
    return forFrame<receiveStreamI>(incomingUniStreams->GetOrOpenStream(num), t, initiator);
  }
  if (initiator == perspective) {
    return forFrame<receiveStreamI>(outgoingBidiStreams->GetStream(num), t, initiator);
  }
  return forFrame<receiveStreamI>(incomingBidiStreams->GetOrOpenStream(num), t, initiator);
}

Result<std::shared_ptr<sendStreamI>> streamsMap::GetOrOpenSendStream(StreamID id) {
  const StreamNum num = id.StreamNum();
  const StreamType t = id.Type();
  const Perspective initiator = id.InitiatedBy();
  if (t == StreamTypeUni) {
    if (initiator != perspective) {
      return frameError(Errorf("peer attempted to open send stream {}", id), t, initiator);
    }
    return forFrame<sendStreamI>(outgoingUniStreams->GetStream(num), t, initiator);
  }
  if (initiator == perspective) {
    return forFrame<sendStreamI>(outgoingBidiStreams->GetStream(num), t, initiator);
  }
  return forFrame<sendStreamI>(incomingBidiStreams->GetOrOpenStream(num), t, initiator);
}

Result<std::shared_ptr<Stream>> streamsMap::OpenStream() {
  auto m = mapForApplication(&streamsMap::outgoingBidiStreams);
  if (!m) return Err0RTTRejected;
  return convert<Stream>(m->OpenStream(), StreamTypeBidi, perspective);
}

Result<std::shared_ptr<SendStream>> streamsMap::OpenUniStream() {
  auto m = mapForApplication(&streamsMap::outgoingUniStreams);
  if (!m) return Err0RTTRejected;
  return convert<SendStream>(m->OpenStream(), StreamTypeUni, perspective);
}

Result<std::shared_ptr<Stream>> streamsMap::OpenStreamSync(const platform::task::Context& ctx) {
  auto m = mapForApplication(&streamsMap::outgoingBidiStreams);
  if (!m) return Err0RTTRejected;
  return convert<Stream>(m->OpenStreamSync(ctx), StreamTypeBidi, perspective);
}

Result<std::shared_ptr<SendStream>> streamsMap::OpenUniStreamSync(
    const platform::task::Context& ctx) {
  auto m = mapForApplication(&streamsMap::outgoingUniStreams);
  if (!m) return Err0RTTRejected;
  return convert<SendStream>(m->OpenStreamSync(ctx), StreamTypeUni, perspective);
}

Result<std::shared_ptr<Stream>> streamsMap::AcceptStream(const platform::task::Context& ctx) {
  auto m = mapForApplication(&streamsMap::incomingBidiStreams);
  if (!m) return Err0RTTRejected;
  return convert<Stream>(m->AcceptStream(ctx), StreamTypeBidi, protocol::Opposite(perspective));
}

Result<std::shared_ptr<ReceiveStream>> streamsMap::AcceptUniStream(
    const platform::task::Context& ctx) {
  auto m = mapForApplication(&streamsMap::incomingUniStreams);
  if (!m) return Err0RTTRejected;
  return convert<ReceiveStream>(m->AcceptStream(ctx), StreamTypeUni,
                                protocol::Opposite(perspective));
}

Error streamsMap::DeleteStream(StreamID id) {
  const StreamNum num = id.StreamNum();
  const StreamType t = id.Type();
  const Perspective initiator = id.InitiatedBy();
  // The map references are read under `mutex`: completion, and so this call, may come from
  // an application thread (a read that reached the end of the stream).
  Error err;
  if (t == StreamTypeBidi) {
    err = initiator == perspective ? current(&streamsMap::outgoingBidiStreams)->DeleteStream(num)
                                   : current(&streamsMap::incomingBidiStreams)->DeleteStream(num);
  } else {
    err = initiator == perspective ? current(&streamsMap::outgoingUniStreams)->DeleteStream(num)
                                   : current(&streamsMap::incomingUniStreams)->DeleteStream(num);
  }
  return convertStreamError(err, t, initiator);
}

void streamsMap::UpdateLimits(const wire::TransportParameters& p) {
  outgoingBidiStreams->UpdateSendWindow(p.InitialMaxStreamDataBidiRemote);
  outgoingBidiStreams->SetMaxStream(p.MaxBidiStreamNum);
  outgoingUniStreams->UpdateSendWindow(p.InitialMaxStreamDataUni);
  outgoingUniStreams->SetMaxStream(p.MaxUniStreamNum);
}

void streamsMap::HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) {
  if (f.Type == StreamTypeUni) {
    outgoingUniStreams->SetMaxStream(f.MaxStreamNum);
  } else {
    outgoingBidiStreams->SetMaxStream(f.MaxStreamNum);
  }
}

void streamsMap::CloseWithError(Error err) {
  outgoingBidiStreams->CloseWithError(err);
  outgoingUniStreams->CloseWithError(err);
  incomingBidiStreams->CloseWithError(err);
  incomingUniStreams->CloseWithError(err);
}

void streamsMap::ResetFor0RTT() {
  std::lock_guard lock(mutex);
  reset = true;
  CloseWithError(Err0RTTRejected);
  initMaps();
}

void streamsMap::UseResetMaps() {
  std::lock_guard lock(mutex);
  reset = false;
}

std::unique_ptr<streamsMap> newStreamsMap(Perspective perspective, streamSender& sender,
                                          newFlowControllerFunc newFlowController,
                                          uint64_t maxIncomingBidiStreams,
                                          uint64_t maxIncomingUniStreams) {
  return std::make_unique<streamsMap>(perspective, sender, std::move(newFlowController),
                                      maxIncomingBidiStreams, maxIncomingUniStreams);
}

}  // namespace quic
