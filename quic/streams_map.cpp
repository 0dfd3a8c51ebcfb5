/*
 * Routes each stream operation of a connection to one of four maps, chosen by stream type and by
 * which side initiated the stream. Calls for received frames split a stream ID into number, type
 * and initiator, and turn map errors into transport errors. Application calls first fetch a map
 * reference under the mutex, then work on the map unlocked, and get plain errors back. Rejected
 * 0-RTT swaps in fresh maps and closes the old ones; application calls are refused from then until
 * UseResetMaps, while lookups for frames go to the fresh maps at once.
 */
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

// The maps know only stream numbers, so their errors carry a text with placeholders plus the
// numbers to put there. For example, number 3 of a client's bidirectional streams is shown as ID
// 8, since those IDs run 0, 4, 8.
Error convertStreamError(Error err, StreamType t, Perspective initiator) {
  const streamError* se = err.get_if<streamError>();
  if (!se) return err;
  fmt::dynamic_format_arg_store<fmt::format_context> ids;
  // The count of numbers differs between errors, so the arguments are collected at run time. They
  // fill the placeholders in the order of nums.
  for (StreamNum n : se->nums)
    ids.push_back(n.StreamID(t, initiator).value);
  return NewError(fmt::vformat(se->text, ids));
}

namespace {

// err of a map, for a frame of a stream of type t initiated by initiator, as the
// TransportError that closes the connection.
Error frameError(Error err, StreamType t, Perspective initiator) {
  // Look at the type and text before converting: the converted error is a plain one and no longer
  // tells which case it was. Only the above-limit text gives a stream limit error; other errors,
  // including those made by Errorf below, become stream state errors.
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
  // A null stream without an error stays null here, which tells the caller that the stream is
  // already deleted.
  return std::shared_ptr<To>(std::move(*r));
}

// A map's result for an application call: the stream as the caller's type, or the error
// converted for streams of type t initiated by initiator.
template <class To, class From>
Result<std::shared_ptr<To>> convert(Result<std::shared_ptr<From>>&& r, StreamType t,
                                    Perspective initiator) {
  if (!r.ok()) return convertStreamError(r.error(), t, initiator);
  // Null passes through here too: TryAcceptStream uses it to say that no stream is waiting.
  return std::shared_ptr<To>(std::move(*r));
}

}  // namespace

streamsMap::streamsMap(Perspective perspective, std::shared_ptr<streamSenderLink> sender,
                       newFlowControllerFunc newFlowController, uint64_t maxIncomingBidiStreams,
                       uint64_t maxIncomingUniStreams)
    : perspective(perspective),
      maxIncomingBidiStreams(maxIncomingBidiStreams),
      maxIncomingUniStreams(maxIncomingUniStreams),
      sender(std::move(sender)),
      newFlowController(std::move(newFlowController)) {
  // Runs last because it reads the members set above. No lock is needed, as no other thread can
  // know the object yet.
  initMaps();
}

// The stream factories below capture this, but read only const members through it, so they need no
// lock. Replacing the map references leaves an old map alive for whoever still holds a copy.
void streamsMap::initMaps() {
  const Perspective peer = protocol::Opposite(perspective);
  // Through the link: a map may be reached from an application thread (a completion deletes
  // a stream) while the connection closes.
  auto queueControlFrame = [link = sender](wire::Frame f) {
    link->queueControlFrame(std::move(f));
  };
  // Own streams take their IDs from our perspective: on a client the bidirectional ones are 0, 4,
  // 8 and the unidirectional ones 2, 6, 10.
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
  // Peer streams take the opposite perspective: on a client these are 1, 5, 9, and the
  // unidirectional ones 3, 7, 11. The factories copy peer because it is a local that ends with
  // this call.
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
  // Fresh maps: nothing is replaced.
  (void)incomingBidiStreams->SetReadyCallback(acceptBidiReady);
  (void)incomingUniStreams->SetReadyCallback(acceptUniReady);
}

// Does not look at reset, unlike mapForApplication, so finished streams can still be deleted while
// application calls are refused. The returned copy keeps the map alive after the lock is released.
template <class M>
std::shared_ptr<M> streamsMap::current(const std::shared_ptr<M> streamsMap::*member) {
  std::lock_guard lock(mutex);
  return this->*member;
}

template <class M>
std::shared_ptr<M> streamsMap::mapForApplication(const std::shared_ptr<M> streamsMap::*member) {
  // The flag and the reference are read under one lock. Otherwise a caller could see reset unset
  // and then pick up a fresh map before UseResetMaps has released it.
  std::lock_guard lock(mutex);
  if (reset) return nullptr;
  return this->*member;
}

// Finds the stream whose receive half a frame addresses. On a client, ID 3 is number 1 of the
// peer's unidirectional streams, ID 5 is number 2 of its bidirectional ones, ID 4 is number 2 of
// our own bidirectional ones, and ID 2 is an error because we only send on it.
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
  // Own streams are only looked up, not opened: a frame from the peer must not create a stream
  // that the application has not opened.
  if (initiator == perspective) {
    return forFrame<receiveStreamI>(outgoingBidiStreams->GetStream(num), t, initiator);
  }
  return forFrame<receiveStreamI>(incomingBidiStreams->GetOrOpenStream(num), t, initiator);
}

// Mirrors GetOrOpenReceiveStream for the send half. The unidirectional cases swap: our own streams
// are looked up and the peer's are refused, since we can't send on them. Bidirectional streams go
// to the same maps in both methods, as each has both halves.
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

// The wait happens inside the map with no lock of this class held. If 0-RTT is rejected meanwhile,
// m still refers to the old map, and closing that map ends the wait with Err0RTTRejected.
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
  // The peer initiated these streams, so the IDs in an error text are built from the opposite
  // perspective.
  return convert<Stream>(m->AcceptStream(ctx), StreamTypeBidi, protocol::Opposite(perspective));
}

Result<std::shared_ptr<ReceiveStream>> streamsMap::AcceptUniStream(
    const platform::task::Context& ctx) {
  auto m = mapForApplication(&streamsMap::incomingUniStreams);
  if (!m) return Err0RTTRejected;
  return convert<ReceiveStream>(m->AcceptStream(ctx), StreamTypeUni,
                                protocol::Opposite(perspective));
}

Result<std::shared_ptr<Stream>> streamsMap::TryAcceptStream() {
  auto m = mapForApplication(&streamsMap::incomingBidiStreams);
  if (!m) return Err0RTTRejected;
  // A null result without an error means the queue is empty and is not a failure.
  return convert<Stream>(m->TryAcceptStream(), StreamTypeBidi, protocol::Opposite(perspective));
}

Result<std::shared_ptr<ReceiveStream>> streamsMap::TryAcceptUniStream() {
  auto m = mapForApplication(&streamsMap::incomingUniStreams);
  if (!m) return Err0RTTRejected;
  return convert<ReceiveStream>(m->TryAcceptStream(), StreamTypeUni,
                                protocol::Opposite(perspective));
}

template <class M>
void streamsMap::setAcceptReady(std::shared_ptr<const ReadyCallback> streamsMap::*slot,
                                const std::shared_ptr<M> streamsMap::*member, ReadyCallback cb) {
  // An empty function becomes a null pointer, which removes the callback. The slot and the map
  // share one callback object, so the function itself is not copied.
  auto shared = cb ? std::make_shared<const ReadyCallback>(std::move(cb)) : nullptr;
  // Declared outside the locked block so that they are destroyed after the unlock. Destroying a
  // callback also destroys what it captured, and if that called back into this class under the
  // mutex, it would deadlock.
  std::shared_ptr<const ReadyCallback> old, oldInMap;
  {
    // Under `mutex`, so that ResetFor0RTT gives the new maps the callback the current map has.
    std::lock_guard lock(mutex);
    // This must copy shared, because the next line moves it into the map.
    old = std::exchange(this->*slot, shared);
    oldInMap = (this->*member)->SetReadyCallback(std::move(shared));
  }
  // The replaced callbacks go here, unlocked.
}

void streamsMap::SetAcceptStreamReadyCallback(ReadyCallback cb) {
  setAcceptReady(&streamsMap::acceptBidiReady, &streamsMap::incomingBidiStreams, std::move(cb));
}

void streamsMap::SetAcceptUniStreamReadyCallback(ReadyCallback cb) {
  setAcceptReady(&streamsMap::acceptUniReady, &streamsMap::incomingUniStreams, std::move(cb));
}

// Picks the map by type and initiator, as the frame lookups do, but returns a plain error instead
// of a transport error. Success is a null error, which passes through the conversion unchanged.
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
  // Remote is meant from the peer's side: its limit for bidirectional streams that we open. It is
  // therefore applied to the outgoing map.
  outgoingBidiStreams->UpdateSendWindow(p.InitialMaxStreamDataBidiRemote);
  outgoingBidiStreams->SetMaxStream(p.MaxBidiStreamNum);
  outgoingUniStreams->UpdateSendWindow(p.InitialMaxStreamDataUni);
  outgoingUniStreams->SetMaxStream(p.MaxUniStreamNum);
}

// A higher limit lets more own streams open. There are just two stream types, so anything not
// unidirectional is bidirectional.
void streamsMap::HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) {
  if (f.Type == StreamTypeUni) {
    outgoingUniStreams->SetMaxStream(f.MaxStreamNum);
  } else {
    outgoingBidiStreams->SetMaxStream(f.MaxStreamNum);
  }
}

void streamsMap::CloseWithError(Error err) {
  // Like old in setAcceptReady, these hold the callbacks until the function returns, so they are
  // not destroyed under the mutex.
  std::shared_ptr<const ReadyCallback> bidiReady, uniReady;
  {
    // Closed for good: the accept callbacks are not needed any more (the maps drop theirs
    // after the last notification).
    std::lock_guard lock(mutex);
    bidiReady = std::move(acceptBidiReady);
    uniReady = std::move(acceptUniReady);
  }
  // The mutex is free again here, as closing runs callbacks that may call back into this class.
  // The maps hold their own references to the accept callbacks, so clearing the slots above does
  // not suppress the last notification.
  outgoingBidiStreams->CloseWithError(err);
  outgoingUniStreams->CloseWithError(err);
  incomingBidiStreams->CloseWithError(err);
  incomingUniStreams->CloseWithError(err);
}

// Works in two steps: swap the maps under the mutex, then close the old ones without it. Setting
// reset in the same locked block as the swap means that an application call gets either the old
// map, which is about to be closed, or Err0RTTRejected, but not a fresh map too early.
void streamsMap::ResetFor0RTT() {
  std::shared_ptr<outgoingStreamsMap<streamI>> oldOutgoingBidi;
  std::shared_ptr<outgoingStreamsMap<sendStreamI>> oldOutgoingUni;
  std::shared_ptr<incomingStreamsMap<streamI>> oldIncomingBidi;
  std::shared_ptr<incomingStreamsMap<receiveStreamI>> oldIncomingUni;
  {
    std::lock_guard lock(mutex);
    reset = true;
    // Keep references to the old maps, because initMaps overwrites the members and could otherwise
    // drop the last ones before the maps are closed.
    oldOutgoingBidi = outgoingBidiStreams;
    oldOutgoingUni = outgoingUniStreams;
    oldIncomingBidi = incomingBidiStreams;
    oldIncomingUni = incomingUniStreams;
    // Needs the mutex held: it replaces the references and reads the accept callbacks, which it
    // hands to the fresh incoming maps.
    initMaps();
  }
  // Unlocked: closing runs the streams' and the accept queues' readiness callbacks, which may
  // call back into this map. Application calls meanwhile find `reset` set.
  oldOutgoingBidi->CloseWithError(Err0RTTRejected);
  oldOutgoingUni->CloseWithError(Err0RTTRejected);
  oldIncomingBidi->CloseWithError(Err0RTTRejected);
  oldIncomingUni->CloseWithError(Err0RTTRejected);
}

void streamsMap::UseResetMaps() {
  std::lock_guard lock(mutex);
  // Only the flag changes, because ResetFor0RTT has already built the fresh maps. An application
  // call that takes the mutex after this gets one of them.
  reset = false;
}

std::unique_ptr<streamsMap> newStreamsMap(Perspective perspective,
                                          std::shared_ptr<streamSenderLink> sender,
                                          newFlowControllerFunc newFlowController,
                                          uint64_t maxIncomingBidiStreams,
                                          uint64_t maxIncomingUniStreams) {
  // The object has to stay at one address, since the stream factories in its maps hold a pointer
  // to it. Heap allocation lets the owner pass it around without moving it.
  return std::make_unique<streamsMap>(perspective, std::move(sender), std::move(newFlowController),
                                      maxIncomingBidiStreams, maxIncomingUniStreams);
}

}  // namespace quic
