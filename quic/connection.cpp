// The connection's construction (server and client), its common set-up, the public interface
// that forwards to the streams map, and the callbacks through which streams and flow
// controllers reach the connection.

#include "quic/connection.h"

#include <utility>

#include "internal/ackhandler/ack_handler.h"
#include "internal/flowcontrol/interface.h"
#include "internal/protocol/params.h"
#include "platform/base/random.h"
#include "quic/framer.h"

namespace quic {

using protocol::ConnectionID;
using protocol::Perspective;
using protocol::PerspectiveClient;
using protocol::PerspectiveServer;

namespace {

// An error for the calls neither program makes.
const Error errDatagramsNotSupported = NewError("datagram support disabled");

}  // namespace

// ---- Construction.

connection::connection(ctorKey, connEndpoint ep, std::shared_ptr<const Config> conf,
                       Perspective perspective, protocol::VersionNumber v,
                       std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID,
                       utils::Logger logger, connectionHooks hooks)
    : perspective(perspective),
      version(v),
      config(std::move(conf)),
      conn(std::move(ep.conn)),
      writer(std::move(ep.writer)),
      runner(std::move(ep.runner)),
      tracer(std::move(tracer)),
      tracingID(tracingID),
      logger(std::move(logger)),
      hooks(std::move(hooks)),
      receivedPackets(size_t(protocol::MaxConnUnprocessedPackets)) {}

// The link exists only once preSetup has made it, so a connection destroyed before that has
// nothing to disconnect.
connection::~connection() {
  // A connection that never ran (or whose loop ended) has no use of its streams left in
  // progress; this only makes sure no stream reaches it once it is gone.
  if (senderLink) senderLink->disconnect();
}

// Must run on an object already owned by a shared_ptr: inside the constructor weak_from_this would
// give an empty pointer and no token would ever be registered. The callback keeps a weak pointer
// because the connection owns the manager, and a strong one held there would keep the connection
// alive for good.
void connection::makeConnIDManager(const ConnectionID& initialDestConnID) {
  std::weak_ptr<connection> weak = weak_from_this();
  connIDManager_ = newConnIDManager(
      initialDestConnID,
      [this, weak](const protocol::StatelessResetToken& token) {
        // The map is handed a strong reference, so the token is registered only while both the
        // connection and the map are still alive.
        auto self = weak.lock();
        if (auto m = runner.lock(); m && self) m->AddResetToken(token, self);
      },
      [this](const protocol::StatelessResetToken& token) {
        // Removal needs the token alone, so it also works when the connection can no longer be
        // locked, as during its destruction.
        if (auto m = runner.lock()) m->RemoveResetToken(token);
      },
      [this](ackhandler::Frame f) { queueOwnedFrame(std::move(f)); });
}

// The generator reaches the packet handler map only through these callbacks. As in
// makeConnIDManager, only the one that registers an ID needs the connection itself; the others
// pass IDs or bytes and check just the map.
void connection::makeConnIDGenerator(const ConnectionID& srcConnID,
                                     std::optional<ConnectionID> initialClientDestConnID,
                                     std::shared_ptr<ConnectionIDGenerator> generator) {
  std::weak_ptr<connection> weak = weak_from_this();
  // Without the map (only once the Transport is gone, when no connection runs any more) IDs
  // are neither registered nor removed.
  connIDGeneratorRunner r{
      .addConnectionID =
          [this, weak](const ConnectionID& id) {
            auto self = weak.lock();
            auto m = runner.lock();
            // False stands for an ID the map did not take as well as for a map or connection that
            // is gone; the generator cannot tell these apart.
            return self && m && m->Add(id, self);
          },
      .getStatelessResetToken =
          [this](const ConnectionID& id) {
            if (auto m = runner.lock()) return m->GetStatelessResetToken(id);
            // A random token, as a map without a reset key gives: it matches no reset.
            protocol::StatelessResetToken token{};
            if (Error err = platform::base::RandomBytes(token))
              fatal("cannot draw a stateless reset token: {}", err.message());
            return token;
          },
      .removeConnectionID =
          [this](const ConnectionID& id) {
            if (auto m = runner.lock()) m->Remove(id);
          },
      .retireConnectionID =
          [this](const ConnectionID& id) {
            if (auto m = runner.lock()) m->Retire(id);
          },
      .replaceWithClosed =
          [this](std::span<const ConnectionID> ids, Perspective pers,
                 std::span<const uint8_t> packet) {
            if (auto m = runner.lock()) m->ReplaceWithClosed(ids, pers, packet);
          },
  };
  // The frame callback uses framer_, which preSetup makes later. That is fine as long as no
  // connection-ID frame is queued while the generator is being built.
  connIDGenerator_ = newConnIDGenerator(
      srcConnID, std::move(initialClientDestConnID), std::move(r),
      [this](ackhandler::Frame f) { queueOwnedFrame(std::move(f)); }, std::move(generator));
}

// Builds what needs neither the crypto setup nor the ack handlers. The order matters: the streams
// map takes the sender link, the framer takes the streams map by reference, and the window-update
// queue takes both the map and the connection flow controller. Moving one of them up would
// dereference a null pointer.
void connection::preSetup() {
  const monotime now = hooks.clock ? hooks.clock() : platform::base::Now();
  initialStream = newCryptoStream();
  handshakeStream = newCryptoStream();
  // The flag is stored before the wake-up, so the iteration that follows finds it set. In the
  // other order the loop could run, see no room and go back to waiting.
  auto onRoom = [this] {
    sendQueueHasRoom.store(true, std::memory_order_release);
    wake();
  };
  // A failed socket write ends the connection through destroyImpl rather than closeLocal, since a
  // CONNECTION_CLOSE would have to leave through the same socket.
  auto onWriteError = [this](const Error& err) { destroyImpl(err); };
  if (hooks.newSender) {
    sendQueue_ = hooks.newSender(onRoom, onWriteError);
  } else {
    // The loop sends in bursts and flushes after each: one wake-up of the writer per burst.
    std::unique_ptr<sendQueue> q = newSendQueue(writer, conn, onRoom, onWriteError);
    q->DeferWakeups();
    sendQueue_ = std::move(q);
  }
  retransmissionQueue_ = newRetransmissionQueue();
  // The same setting decides in localTransportParameters whether a datagram size is advertised, so
  // what the parser is told and what the peer is told agree.
  frameParser = wire::NewFrameParser(config->EnableDatagrams);
  flowcontrol::Clock fcClock = hooks.clock ? hooks.clock : flowcontrol::Clock(platform::base::Now);
  // The receive window starts at the initial size, which localTransportParameters advertises as
  // InitialMaxData, and may grow up to the maximum. The first callback queues a window update, the
  // second asks whether a growth is allowed.
  connFlowController = flowcontrol::NewConnectionFlowController(
      protocol::ByteCount(config->InitialConnectionReceiveWindow),
      protocol::ByteCount(config->MaxConnectionReceiveWindow),
      [this] { onHasConnectionWindowUpdate(); },
      [this](protocol::ByteCount increase) {
        // Without a callback in the config each increase is granted; with one, the application
        // decides and may refuse by returning false.
        if (!config->AllowConnectionWindowIncrease) return true;
        return config->AllowConnectionWindowIncrease(*this, uint64_t(increase));
      },
      rttStats, logger, fcClock);
  // The link is made from a plain reference, not a shared_ptr, so streams that outlive the
  // connection do not keep it alive; the destructor cuts the link.
  senderLink = newStreamSenderLink(*this);
  // The two stream limits are the ones localTransportParameters advertises. If they differed, the
  // peer could be refused streams it was promised, or be held below what the map accepts.
  streamsMap_ = newStreamsMap(
      perspective, senderLink, [this](protocol::StreamID id) { return newFlowController(id); },
      uint64_t(config->MaxIncomingStreams), uint64_t(config->MaxIncomingUniStreams));
  framer_ = newFramer(*streamsMap_);
  // Both contexts derive from Background and not from ctx, so ending ctx does not end them by
  // itself: each has its own cancel function, which must be called on every way out or its waiters
  // would hang.
  std::tie(handshakeCtx, handshakeCtxCancel) =
      platform::task::WithCancel(platform::task::Background());
  std::tie(earlyConnReadyCtx, earlyConnReadyCancel) =
      platform::task::WithCancel(platform::task::Background());
  // The three times start from one clock reading. Until a packet arrives, idle time therefore
  // counts from creation, and now_ already holds a usable time for the sent-packet handler's clock
  // before the first iteration sets it.
  creationTime = now;
  lastPacketReceivedTime = now;
  now_ = now;
  windowUpdateQueue_ = std::make_unique<windowUpdateQueue>(
      *streamsMap_, *connFlowController, [this](wire::Frame f) { queueFrame(std::move(f)); });
  datagramQueue_ = std::make_unique<datagramQueue>([this] { scheduleSending(); }, logger);
  // Written without connStateMutex, since no other thread has the connection yet. ConnectionState
  // refreshes only the TLS part and Used0RTT, so the version set here stays.
  connState.Version = version;
  // The connection's context carries its tracing ID (connTracingCtxKey).
  std::tie(ctx, ctxCancel) = platform::task::WithCancel(
      platform::task::WithValue(platform::task::Background(), connTracingCtxKey, tracingID));
}

// Runs after preSetup, which sets the now_ that the handler's clock returns, and before
// makePacking, which dereferences both handlers.
void connection::makeRecovery(protocol::PacketNumber initialPacketNumber,
                              bool clientAddressValidated) {
  // The sent-packet handler and the MTU finder must start from the same size; later changes reach
  // the handler through the finder's callback below.
  const protocol::ByteCount initialSize = getMaxPacketSize(conn->RemoteAddr());
  // The handler's own clock reads (its timer expiry, the Retry reset) take the iteration's
  // `now`: they all run inside an iteration.
  auto [sph, rph] =
      ackhandler::NewAckHandler(initialPacketNumber, initialSize, rttStats, clientAddressValidated,
                                perspective, tracer, logger, [this] { return now_; });
  // Moved into the members before the MTU finder is made, because its callback looks up
  // sentPacketHandler at the time of the call.
  sentPacketHandler = std::move(sph);
  receivedPacketHandler = std::move(rph);
  mtuDiscoverer_ = newMTUDiscoverer(rttStats, initialSize, [this](protocol::ByteCount size) {
    sentPacketHandler->SetMaxDatagramSize(size);
  });
}

// Comes last in the construction. It dereferences the crypto setup, both ack handlers, all three
// crypto streams, the framer and the datagram and retransmission queues, so each must exist by
// now.
void connection::makePacking(const ConnectionID& srcConnID) {
  cryptoDataHandler_ = newCryptoDataHandler(*cryptoStreamHandler);
  cryptoStreamManager_ = std::make_unique<cryptoStreamManager>(*cryptoDataHandler_, *initialStream,
                                                               *handshakeStream, *oneRTTStream);
  sealingManager_ = newSealingManager(*cryptoStreamHandler);
  packetNumberManager_ = newPacketNumberManager(*sentPacketHandler);
  ackFrameSource_ = newAckFrameSource(*receivedPacketHandler);
  // The destination ID is fetched through a callback and not stored, so packets follow the manager
  // when it switches to another of the peer's IDs.
  packer_ = newPacketPacker(
      srcConnID, [this] { return connIDManager_->Get(); }, perspective, *sealingManager_,
      *initialStream, *handshakeStream, *packetNumberManager_, *framer_, *ackFrameSource_,
      *datagramQueue_, *retransmissionQueue_);
  // A short header does not carry the length of its connection ID, so the unpacker must be told
  // how long our own IDs are.
  unpacker_ = newPacketUnpacker(*cryptoStreamHandler, srcConnIDLen);
}

// Holds the parameters both sides send; newConnection adds those only a server may send. C++
// requires designated initializers in the order the members are declared, so a new entry must go
// in its proper place.
wire::TransportParameters connection::localTransportParameters(
    const ConnectionID& srcConnID) const {
  // One setting serves all three kinds of stream: with 524288 configured, the peer may send 524288
  // bytes on any new stream. newFlowController starts its receive window from the same field, so
  // the limit enforced is the limit advertised.
  const auto window = protocol::ByteCount(config->InitialStreamReceiveWindow);
  wire::TransportParameters p{
      .InitialMaxStreamDataBidiLocal = window,
      .InitialMaxStreamDataBidiRemote = window,
      .InitialMaxStreamDataUni = window,
      .InitialMaxData = protocol::ByteCount(config->InitialConnectionReceiveWindow),
      .MaxAckDelay = protocol::MaxAckDelayInclGranularity,
      .AckDelayExponent = protocol::AckDelayExponent,
      .DisableActiveMigration = true,
      .MaxUniStreamNum = config->MaxIncomingUniStreams,
      .MaxBidiStreamNum = config->MaxIncomingStreams,
      .MaxIdleTimeout = config->MaxIdleTimeout,
      .InitialSourceConnectionID = srcConnID,
      .ActiveConnectionIDLimit = protocol::MaxActiveConnectionIDs,
  };
  // Left unset when datagrams are disabled; by the datagram extension, a peer that sees no such
  // parameter must not send DATAGRAM frames.
  if (config->EnableDatagrams) p.MaxDatagramFrameSize = protocol::MaxDatagramFrameSize;
  return p;
}

std::shared_ptr<connection> newConnection(
    connEndpoint ep, const ConnectionID& origDestConnID, const ConnectionID* retrySrcConnID,
    const ConnectionID& clientDestConnID, const ConnectionID& destConnID,
    const ConnectionID& srcConnID, std::shared_ptr<ConnectionIDGenerator> connIDGenerator,
    const protocol::StatelessResetToken& statelessResetToken, std::shared_ptr<const Config> conf,
    std::shared_ptr<const platform::tls::Config> tlsConf,
    std::shared_ptr<handshake::TokenGenerator> tokenGenerator, bool clientAddressValidated,
    std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID, utils::Logger logger,
    protocol::VersionNumber v, connectionHooks hooks) {
  // make_shared needs a public constructor; the private ctorKey keeps callers outside the class
  // and its friends from using it. The arguments are moved from here on, so the code below reads
  // the config, tracer, logger and send connection through c.
  auto c = std::make_shared<connection>(connection::ctorKey{}, std::move(ep), std::move(conf),
                                        PerspectiveServer, v, std::move(tracer), tracingID,
                                        std::move(logger), std::move(hooks));
  c->handshakeDestConnID = destConnID;
  // Must be set before makePacking, which passes it to the unpacker.
  c->srcConnIDLen = srcConnID.Len();
  c->tokenGenerator = std::move(tokenGenerator);
  c->oneRTTStream = newCryptoStream(true);
  c->logID = origDestConnID.Len() > 0 ? origDestConnID.String() : destConnID.String();
  c->makeConnIDManager(destConnID);
  // Only the server passes the client's first destination ID: the client sends to it until it
  // learns srcConnID, so packets under either ID belong to this connection.
  c->makeConnIDGenerator(srcConnID, clientDestConnID, std::move(connIDGenerator));
  c->preSetup();
  c->makeRecovery(0, clientAddressValidated);

  wire::TransportParameters params = c->localTransportParameters(srcConnID);
  // These are the parameters only a server sends. The client compares the original destination ID,
  // and the Retry's source ID if there was one, with what it saw on the wire. A null
  // retrySrcConnID means no Retry was sent, and the parameter must then be absent.
  params.StatelessResetToken = statelessResetToken;
  params.OriginalDestinationConnectionID = origDestConnID;
  if (retrySrcConnID != nullptr) params.RetrySourceConnectionID = *retrySrcConnID;
  if (c->tracer) c->tracer->SentTransportParameters(params);

  // Initial keys derive from the destination ID in the client's Initial packet. After a Retry that
  // is the ID the Retry supplied, so clientDestConnID is passed here while origDestConnID goes
  // only into the parameters.
  c->cryptoStreamHandler = handshake::NewCryptoSetupServer(
      clientDestConnID, c->conn->LocalAddr(), c->conn->RemoteAddr(), params, std::move(tlsConf),
      c->config->Allow0RTT, c->rttStats, c->tracer, c->logger, v);
  c->makePacking(srcConnID);
  return c;
}

// Follows the same sequence as newConnection: ID components, preSetup, recovery, crypto setup,
// packing. The client has no reset token or original-ID parameters to add, and afterwards looks
// for a stored address token.
std::shared_ptr<connection> newClientConnection(
    connEndpoint ep, const ConnectionID& destConnID, const ConnectionID& srcConnID,
    std::shared_ptr<ConnectionIDGenerator> connIDGenerator, std::shared_ptr<const Config> conf,
    std::shared_ptr<const platform::tls::Config> tlsConf,
    protocol::PacketNumber initialPacketNumber, bool hasNegotiatedVersion,
    std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID, utils::Logger logger,
    protocol::VersionNumber v, connectionHooks hooks) {
  auto c = std::make_shared<connection>(connection::ctorKey{}, std::move(ep), std::move(conf),
                                        PerspectiveClient, v, std::move(tracer), tracingID,
                                        std::move(logger), std::move(hooks));
  // Both start as the ID chosen for the first Initial. They are kept apart because the ID used
  // during the handshake can change, while the original one is still needed to check the server's
  // parameters.
  c->origDestConnID = destConnID;
  c->handshakeDestConnID = destConnID;
  c->srcConnIDLen = srcConnID.Len();
  c->logID = destConnID.String();
  c->versionNegotiated = hasNegotiatedVersion;
  c->makeConnIDManager(destConnID);
  // A client has no second ID under which the peer's first packets could arrive, hence nullopt.
  c->makeConnIDGenerator(srcConnID, std::nullopt, std::move(connIDGenerator));
  c->preSetup();
  c->makeRecovery(initialPacketNumber, false);
  // The client sends no post-handshake CRYPTO data of its own; the stream only receives
  // (session tickets).
  c->oneRTTStream = newCryptoStream(true);

  wire::TransportParameters params = c->localTransportParameters(srcConnID);
  if (c->tracer) c->tracer->SentTransportParameters(params);
  // tlsConf is copied and not moved here, because the server name is still read from it below.
  c->cryptoStreamHandler = handshake::NewCryptoSetupClient(destConnID, params, tlsConf, c->rttStats,
                                                           c->tracer, c->logger, v);
  c->makePacking(srcConnID);

  c->tokenStoreKey =
      !tlsConf->serverName.empty() ? tlsConf->serverName : c->conn->RemoteAddr().String();
  if (c->config->TokenStore) {
    // The loop has not started yet, so a token found here is in the packer before the first
    // Initial is packed. A null result just means connecting without one.
    if (std::shared_ptr<ClientToken> token = c->config->TokenStore->Pop(c->tokenStoreKey)) {
      c->packer_->SetToken(token->data);
    }
  }
  return c;
}

// Adapts newConnection to the factory type: the result becomes a quicConn, and hooks is left at
// its empty default, so the real send queue and steady clock are used.
newConnectionFunc defaultNewConnection() {
  return [](connEndpoint ep, const ConnectionID& origDestConnID, const ConnectionID* retrySrcConnID,
            const ConnectionID& clientDestConnID, const ConnectionID& destConnID,
            const ConnectionID& srcConnID, std::shared_ptr<ConnectionIDGenerator> gen,
            const protocol::StatelessResetToken& token, std::shared_ptr<const Config> conf,
            std::shared_ptr<const platform::tls::Config> tlsConf,
            std::shared_ptr<handshake::TokenGenerator> tokenGenerator, bool validated,
            std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID,
            utils::Logger logger, protocol::VersionNumber v) -> std::shared_ptr<quicConn> {
    return newConnection(std::move(ep), origDestConnID, retrySrcConnID, clientDestConnID,
                         destConnID, srcConnID, std::move(gen), token, std::move(conf),
                         std::move(tlsConf), std::move(tokenGenerator), validated,
                         std::move(tracer), tracingID, std::move(logger), v);
  };
}

// The client's counterpart of defaultNewConnection, likewise without hooks.
newClientConnectionFunc defaultNewClientConnection() {
  return [](connEndpoint ep, const ConnectionID& destConnID, const ConnectionID& srcConnID,
            std::shared_ptr<ConnectionIDGenerator> gen, std::shared_ptr<const Config> conf,
            std::shared_ptr<const platform::tls::Config> tlsConf, protocol::PacketNumber pn,
            bool negotiated, std::shared_ptr<logging::ConnectionTracer> tracer, uint64_t tracingID,
            utils::Logger logger, protocol::VersionNumber v) -> std::shared_ptr<quicConn> {
    return newClientConnection(std::move(ep), destConnID, srcConnID, std::move(gen),
                               std::move(conf), std::move(tlsConf), pn, negotiated,
                               std::move(tracer), tracingID, std::move(logger), v);
  };
}

// ---- The public interface.

Result<std::shared_ptr<Stream>> connection::AcceptStream(const platform::task::Context& c) {
  return streamsMap_->AcceptStream(c);
}

Result<std::shared_ptr<ReceiveStream>> connection::AcceptUniStream(
    const platform::task::Context& c) {
  return streamsMap_->AcceptUniStream(c);
}

Result<std::shared_ptr<Stream>> connection::OpenStream() { return streamsMap_->OpenStream(); }

Result<std::shared_ptr<Stream>> connection::OpenStreamSync(const platform::task::Context& c) {
  return streamsMap_->OpenStreamSync(c);
}

Result<std::shared_ptr<SendStream>> connection::OpenUniStream() {
  return streamsMap_->OpenUniStream();
}

Result<std::shared_ptr<SendStream>> connection::OpenUniStreamSync(
    const platform::task::Context& c) {
  return streamsMap_->OpenUniStreamSync(c);
}

Result<std::vector<uint8_t>> connection::ReceiveMessage(const platform::task::Context&) {
  // Fails at once without looking at the context, so a caller is never left waiting for a message.
  return errDatagramsNotSupported;
}

Error connection::SendMessage(std::span<const uint8_t>) { return errDatagramsNotSupported; }

void connection::SetAcceptStreamReadyCallback(ReadyCallback cb) {
  streamsMap_->SetAcceptStreamReadyCallback(std::move(cb));
}

void connection::SetAcceptUniStreamReadyCallback(ReadyCallback cb) {
  streamsMap_->SetAcceptUniStreamReadyCallback(std::move(cb));
}

Result<std::shared_ptr<Stream>> connection::TryAcceptStream() {
  return streamsMap_->TryAcceptStream();
}

Result<std::shared_ptr<ReceiveStream>> connection::TryAcceptUniStream() {
  return streamsMap_->TryAcceptUniStream();
}

std::shared_ptr<Connection> connection::NextConnection() {
  // The handshake context also ends when the connection closes first, so returning does not prove
  // the handshake succeeded. On the loop thread this wait would block the very iterations that
  // finish the handshake.
  handshakeCtx.WaitDone();
  // Read only after the wait, because a rejection becomes known during the handshake; an earlier
  // look could miss it and leave the caller on the old maps.
  if (zeroRTTRejected.load()) streamsMap_->UseResetMaps();
  return shared_from_this();
}

// Takes a fresh snapshot from the crypto setup on each call and returns a copy. The lock covers
// both the update and the copy, so concurrent callers do not see a half-written state.
quic::ConnectionState connection::ConnectionState() {
  std::lock_guard lock(connStateMutex);
  handshake::ConnectionState cs = cryptoStreamHandler->ConnectionState();
  connState.TLS = cs;
  connState.Used0RTT = cs.Used0RTT;
  return connState;
}

// ---- Stream sender and flow-control callbacks (any thread).

std::shared_ptr<flowcontrol::StreamFlowController> connection::newFlowController(
    protocol::StreamID id) {
  // The peer's parameters are known whenever a stream is made: received, or restored for 0-RTT.
  protocol::ByteCount sendWindow = 0;
  // Without the peer's parameters the send window stays 0, and nothing can be sent on the stream
  // until the peer raises it.
  if (peerParams) {
    if (id.Type() == protocol::StreamTypeUni) {
      sendWindow = peerParams->InitialMaxStreamDataUni;
    } else if (id.InitiatedBy() == perspective) {
      // The peer names its limits from its own side, so a stream we opened is remote to it. If the
      // peer announced 1000 for local and 2000 for remote streams, we may send 2000 bytes on a
      // stream we open and 1000 on one it opened.
      sendWindow = peerParams->InitialMaxStreamDataBidiRemote;
    } else {
      sendWindow = peerParams->InitialMaxStreamDataBidiLocal;
    }
  }
  flowcontrol::Clock fcClock = hooks.clock ? hooks.clock : flowcontrol::Clock(platform::base::Now);
  return flowcontrol::NewStreamFlowController(
      id, *connFlowController, protocol::ByteCount(config->InitialStreamReceiveWindow),
      protocol::ByteCount(config->MaxStreamReceiveWindow), sendWindow,
      [this](protocol::StreamID sid) { onHasStreamWindowUpdate(sid); }, rttStats, logger,
      std::move(fcClock));
}

void connection::queueControlFrame(wire::Frame f) { queueFrame(std::move(f)); }

void connection::queueFrame(wire::Frame f) {
  // A full control-frame list means a peer keeps provoking frames it does not let us send.
  if (Error err = framer_->QueueControlFrame(std::move(f))) {
    // Nothing is scheduled after a failure: the frame was not queued, and the close request takes
    // over.
    closeLocal(err);
    return;
  }
  scheduleSending();
}

// Differs from queueFrame in that the frame brings its own handler, which is told of its
// acknowledgement or loss. The connection-ID manager and generator send their frames this way.
void connection::queueOwnedFrame(ackhandler::Frame f) {
  if (Error err = framer_->QueueOwnedControlFrame(std::move(f))) {
    closeLocal(err);
    return;
  }
  scheduleSending();
}

void connection::onHasStreamData(protocol::StreamID id) {
  // The stream is entered before sending is scheduled, so the iteration this wakes finds it. The
  // window-update callbacks below keep the same order.
  framer_->AddActiveStream(id);
  scheduleSending();
}

void connection::onStreamCompleted(protocol::StreamID id) {
  // Deletion is tried before the rejection flag is looked at, so a stream the current maps do know
  // is removed normally even after 0-RTT was rejected.
  Error err = streamsMap_->DeleteStream(id);
  if (!err) return;
  // A stream of the maps that a 0-RTT rejection replaced may report its completion just
  // after the replacement: the fresh maps do not know it, and nothing is wrong.
  if (zeroRTTRejected.load()) {
    logger.Debugf("Ignoring the completion of stream {} after 0-RTT was rejected: {}", id, err);
    return;
  }
  // Without a rejection, a completion the maps cannot match means the stream bookkeeping is
  // inconsistent, so the connection is closed.
  closeLocal(err);
}

void connection::onHasStreamWindowUpdate(protocol::StreamID id) {
  // Only the stream's ID is queued here, not a finished frame; the queue gets the streams map and
  // frame callback from preSetup to build the update later.
  windowUpdateQueue_->AddStream(id);
  scheduleSending();
}

void connection::onHasConnectionWindowUpdate() {
  windowUpdateQueue_->AddConnection();
  scheduleSending();
}

// May be called from any thread. Callers must have queued their work first: a call that finds the
// flag already set wakes nobody and relies on the pending iteration to pick that work up.
void connection::scheduleSending() {
  // Requests coalesce: only the first since the loop last looked wakes it.
  if (!sendingScheduled.exchange(true, std::memory_order_acq_rel)) wake();
}

}  // namespace quic
