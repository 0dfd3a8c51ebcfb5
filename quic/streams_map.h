#pragma once
// streamsMap: all application streams of one connection, in four per-type maps: own
// bidirectional, own unidirectional, peer bidirectional and peer unidirectional streams.
//
// It translates between stream IDs and the per-type stream numbers of the maps, creates streams
// with their flow controllers, opens and accepts streams for the application, finds (or, for
// peer streams, implicitly opens) the stream a received frame is for, applies the peer's
// stream limits, deletes finished streams, and closes everything when the connection closes or
// resets everything when 0-RTT was rejected. The connection drives it through streamManager;
// the framer and the window-update queue use it through streamGetter.
//
// Threads and locks: open and accept come from application threads, and so may DeleteStream;
// everything else comes from the connection's event loop. `mutex` guards `reset` and the four
// map references against the calls from other threads: those take it only to read `reset` and
// copy a map reference, never across a map operation, so an open or accept that waits inside a
// map blocks neither the event loop nor other callers, and a map replaced meanwhile stays alive
// for its waiters. The event loop, the only thread that replaces maps (ResetFor0RTT, under
// `mutex`), reads the references on its own paths without locking. Lock order: `mutex`, then a
// map's lock. The per-type maps lock themselves; streams are closed, and readiness callbacks
// run, with no lock of the map held.
//
// The streams and the maps reach the connection only through the shared sender link
// (quic/stream_sender.h), so that they may outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/flowcontrol/interface.h"
#include "internal/protocol/protocol.h"
#include "internal/wire/max_streams_frame.h"
#include "internal/wire/transport_parameters.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/task/context.h"
#include "quic/incoming_streams_map.h"
#include "quic/outgoing_streams_map.h"
#include "quic/stream_interfaces.h"
#include "quic/stream_sender.h"
#include "quic/streams_map_errors.h"

namespace quic {

// "0-RTT rejected": opening and accepting after the server rejected 0-RTT.
extern const Error Err0RTTRejected;

// err with the stream numbers of a streamError filled in as the IDs of streams of type t
// initiated by initiator (a new plain error with that text); any other error, and no error,
// unchanged.
Error convertStreamError(Error err, protocol::StreamType t, protocol::Perspective initiator);

// The streams of a connection as the framer and the window-update queue find them. Event loop.
class streamGetter {
 public:
  virtual ~streamGetter() = default;

  // The stream a STREAM or RESET_STREAM frame for id is for, opening peer streams up to id.
  // Null without an error when the stream existed and was deleted: ignore the frame. Errors
  // (qerr::TransportError without frame type): STREAM_LIMIT_ERROR "peer tried to open stream
  // %d (current limit: %d)"; STREAM_STATE_ERROR "peer attempted to open receive stream %d" (an
  // own unidirectional stream), "peer attempted to open stream %d" (an own stream not opened).
  [[nodiscard]] virtual Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(
      protocol::StreamID id) = 0;
  // The same for STOP_SENDING and MAX_STREAM_DATA frames and the framer; STREAM_STATE_ERROR
  // "peer attempted to open send stream %d" for a peer unidirectional stream.
  [[nodiscard]] virtual Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(
      protocol::StreamID id) = 0;
};

// The streams map as the connection drives it.
class streamManager : public streamGetter {
 public:
  // Application threads. After 0-RTT was rejected (ResetFor0RTT) all fail with
  // Err0RTTRejected; after CloseWithError with the close error.

  // Own streams without waiting; a streamOpenErr "too many open streams" (temporary) at the
  // peer's limit.
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> OpenStream() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<SendStream>> OpenUniStream() = 0;
  // Own streams, waiting for the peer's limit; also ctx's error.
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> OpenStreamSync(
      const platform::task::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const platform::task::Context& ctx) = 0;
  // The next peer stream of the type, in stream-ID order; also ctx's error.
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> AcceptStream(
      const platform::task::Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const platform::task::Context& ctx) = 0;
  // The same without waiting: null without an error when no stream is waiting. Any thread.
  [[nodiscard]] virtual Result<std::shared_ptr<Stream>> TryAcceptStream() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() = 0;
  // Readiness callbacks of the two accept queues (see Connection in quic/interface.h): run on
  // the event loop when a peer stream of the type may be waiting, that is inside a
  // GetOrOpenReceiveStream or GetOrOpenSendStream that opened peer streams (so the connection
  // hands frames of the peer to those with no lock held; looking up streams that exist, as the
  // framer and the window-update queue do, runs nothing), and when the connection closes
  // (CloseWithError) or 0-RTT was rejected (ResetFor0RTT). They stay set across ResetFor0RTT.
  // Null removes. Any thread.
  virtual void SetAcceptStreamReadyCallback(ReadyCallback cb) = 0;
  virtual void SetAcceptUniStreamReadyCallback(ReadyCallback cb) = 0;

  // Event loop.

  // The stream completed (onStreamCompleted); may also be called from the application thread
  // that completed it. Errors (plain, the connection closes with them): "tried to delete unknown
  // outgoing stream %d", "tried to delete unknown incoming stream %d", "tried to delete incoming
  // stream %d multiple times".
  [[nodiscard]] virtual Error DeleteStream(protocol::StreamID id) = 0;
  // The peer's transport parameters: initial send windows and stream limits of own streams.
  virtual void UpdateLimits(const wire::TransportParameters& p) = 0;
  virtual void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) = 0;
  // Ends every stream and every waiting open and accept with err (not null); the readiness
  // callbacks run a last time and are dropped.
  virtual void CloseWithError(Error err) = 0;
  // 0-RTT was rejected: every stream so far is closed with Err0RTTRejected, open and accept
  // fail with it from now on, and fresh maps start from stream number 1 again.
  virtual void ResetFor0RTT() = 0;
  // Lets open and accept use the fresh maps after ResetFor0RTT.
  virtual void UseResetMaps() = 0;
};

// Makes the flow controller of a new stream.
using newFlowControllerFunc =
    std::function<std::shared_ptr<flowcontrol::StreamFlowController>(protocol::StreamID)>;

class streamsMap final : public streamManager {
 public:
  // sender: the link to the connection, shared with every stream. maxIncomingBidiStreams and
  // maxIncomingUniStreams: how many peer streams of each type may be open at once. Own
  // streams may be opened once the peer's limits arrive (UpdateLimits or MAX_STREAMS).
  streamsMap(protocol::Perspective perspective, std::shared_ptr<streamSenderLink> sender,
             newFlowControllerFunc newFlowController, uint64_t maxIncomingBidiStreams,
             uint64_t maxIncomingUniStreams);
  streamsMap(const streamsMap&) = delete;
  streamsMap& operator=(const streamsMap&) = delete;

  Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(protocol::StreamID id) override;
  Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(protocol::StreamID id) override;

  Result<std::shared_ptr<Stream>> OpenStream() override;
  Result<std::shared_ptr<SendStream>> OpenUniStream() override;
  Result<std::shared_ptr<Stream>> OpenStreamSync(const platform::task::Context& ctx) override;
  Result<std::shared_ptr<SendStream>> OpenUniStreamSync(
      const platform::task::Context& ctx) override;
  Result<std::shared_ptr<Stream>> AcceptStream(const platform::task::Context& ctx) override;
  Result<std::shared_ptr<ReceiveStream>> AcceptUniStream(
      const platform::task::Context& ctx) override;
  Result<std::shared_ptr<Stream>> TryAcceptStream() override;
  Result<std::shared_ptr<ReceiveStream>> TryAcceptUniStream() override;
  void SetAcceptStreamReadyCallback(ReadyCallback cb) override;
  void SetAcceptUniStreamReadyCallback(ReadyCallback cb) override;

  Error DeleteStream(protocol::StreamID id) override;
  void UpdateLimits(const wire::TransportParameters& p) override;
  void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) override;
  void CloseWithError(Error err) override;
  void ResetFor0RTT() override;
  void UseResetMaps() override;

 private:
  // (Re)creates the four maps. `mutex` held, or construction.
  void initMaps();
  // The map behind member, read under `mutex`.
  template <class M>
  std::shared_ptr<M> current(const std::shared_ptr<M> streamsMap::*member);
  // Sets the accept-readiness callback kept in slot and given to the map behind member.
  template <class M>
  void setAcceptReady(std::shared_ptr<const ReadyCallback> streamsMap::*slot,
                      const std::shared_ptr<M> streamsMap::*member, ReadyCallback cb);
  // The map behind member for an application call: null when 0-RTT was rejected.
  template <class M>
  std::shared_ptr<M> mapForApplication(const std::shared_ptr<M> streamsMap::*member);

  const protocol::Perspective perspective;
  const uint64_t maxIncomingBidiStreams;
  const uint64_t maxIncomingUniStreams;
  const std::shared_ptr<streamSenderLink> sender;
  const newFlowControllerFunc newFlowController;

  std::mutex mutex;
  // The accept queues' readiness callbacks, given to the peer maps (again after ResetFor0RTT).
  std::shared_ptr<const ReadyCallback> acceptBidiReady;
  std::shared_ptr<const ReadyCallback> acceptUniReady;
  std::shared_ptr<outgoingStreamsMap<streamI>> outgoingBidiStreams;
  std::shared_ptr<outgoingStreamsMap<sendStreamI>> outgoingUniStreams;
  std::shared_ptr<incomingStreamsMap<streamI>> incomingBidiStreams;
  std::shared_ptr<incomingStreamsMap<receiveStreamI>> incomingUniStreams;
  bool reset = false;  // 0-RTT was rejected
};

std::unique_ptr<streamsMap> newStreamsMap(protocol::Perspective perspective,
                                          std::shared_ptr<streamSenderLink> sender,
                                          newFlowControllerFunc newFlowController,
                                          uint64_t maxIncomingBidiStreams,
                                          uint64_t maxIncomingUniStreams);

}  // namespace quic
