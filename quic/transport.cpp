#include "quic/transport.h"

#include <array>
#include <cstring>
#include <utility>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "internal/wire/header.h"
#include "platform/base/random.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "quic/multiplexer.h"
#include "quic/server.h"

namespace quic {

const Error errListenerAlreadySet = NewError("listener already set");
const Error errNoTLSConfig = NewError("quic: tls.Config not set");
const Error errTransportClosing = NewError("closing");

namespace {

// Without an owner the listener could not keep the Transport alive (transport.h).
const Error errNotShared = NewError("quic: a Transport must be owned by a std::shared_ptr");

std::string hexToken(const StatelessResetToken& t) { return "0x" + platform::base::Hex(t); }

}  // namespace

Transport::Transport() : logger(utils::DefaultLogger) {}

Transport::~Transport() {
  (void)Close();
  // Every connection has ended (Close destroyed them); their loop tasks are finalised here.
  loops.reset();
}

Error Transport::init(bool allowZeroLengthConnIDs) {
  std::lock_guard lock(initMutex);
  if (initDone) return initErr;
  initDone = true;

  if (!Conn) return initErr = NewError("quic: Transport.Conn not set");
  auto raw = wrapConn(Conn);
  if (!raw) return initErr = raw.error();
  conn = *raw;
  // Registered first: a second Transport on this address must fail before anything starts.
  if (Error err = getMultiplexer().AddConn(conn->LocalAddr())) return initErr = err;
  registered = true;

  if (!scheduler) scheduler = processTimerScheduler();
  writer = newSocketWriter(conn);
  closeQueue = std::make_shared<endpointQueue>(writer, 4, nullptr);  // write errors ignored
  statelessResetQueue = std::make_shared<endpointQueue>(
      writer, 4, [log = logger](const outgoingPacket& p, const Error& err) {
        log.Debugf("Error sending Stateless Reset to {}: {}", p.to, err);
      });
  auto m = newPacketHandlerMap(
      StatelessResetKey, [q = closeQueue](closePacket p) { enqueueClose(*q, std::move(p)); },
      logger, scheduler);
  if (!m) {
    closeQueue->Close();
    statelessResetQueue->Close();
    writer->Close();
    (void)getMultiplexer().RemoveConn(conn->LocalAddr());
    registered = false;
    return initErr = m.error();
  }
  handlerMap = *m;

  if (ConnectionIDGenerator) {
    connIDGenerator = ConnectionIDGenerator;
    connIDLen = connIDGenerator->ConnectionIDLen();
  } else {
    connIDLen = ConnectionIDLength;
    if (connIDLen == 0 && !allowZeroLengthConnIDs) connIDLen = protocol::DefaultConnectionIDLength;
    connIDGenerator = std::make_shared<defaultConnectionIDGenerator>(connIDLen);
  }
  if (!newConn) newConn = defaultNewConnection();
  if (!newClientConn) newClientConn = defaultNewClientConnection();
  hasResetKey = StatelessResetKey.has_value();
  loops = std::make_unique<platform::task::LoopPool>(LoopThreads);
  reader = std::jthread([this] { listen(); });
  return nullptr;
}

void Transport::enqueueClose(endpointQueue& q, closePacket p) {
  // A full queue drops the repeat: the peer's next datagram gets another chance.
  (void)q.TrySend(outgoingPacket{.shared = std::move(p.payload), .to = p.addr, .info = p.info});
}

void Transport::listen() {
  std::array<receivedPacket, 8> batch;
  for (;;) {
    auto n = conn->ReadPackets(batch);
    if (!n) {
      Error err = n.error();
      // The read deadline (set by Close and closeServer over a caller's socket) is temporary;
      // a closed socket is not: that is how a Transport that owns its socket ends here.
      if (err.temporary()) {
        bool isClosed;
        {
          std::lock_guard lock(mutex);
          isClosed = closed;
        }
        if (isClosed) break;
        logger.Debugf("Temporary error reading from conn: {}", err);
        continue;
      }
      close(err);
      break;
    }
    for (size_t i = 0; i < *n; i++)
      handlePacket(std::move(batch[i]));
  }
  if (registered) (void)getMultiplexer().RemoveConn(conn->LocalAddr());
  listening.Close();
}

void Transport::handlePacket(receivedPacket p) {
  // Every return below that does not hand p on drops it, which releases its buffer.
  if (p.data.empty()) return;
  const uint8_t first = p.data[0];
  if (!wire::IsPotentialQUICPacket(first) && !wire::IsLongHeaderPacket(first)) return;
  auto connID = wire::ParseConnectionID(p.data, connIDLen);
  if (!connID) {
    logger.Debugf("error parsing connection ID on packet from {}: {}", p.remoteAddr,
                  connID.error());
    if (Tracer) {
      Tracer->DroppedPacket(p.remoteAddr, logging::PacketTypeNotDetermined, p.Size(),
                            logging::PacketDropHeaderParseError);
    }
    return;
  }

  if (!wire::IsLongHeaderPacket(first)) {
    // The reset check comes before the ID lookup, in the same lock acquisition: a live
    // connection can be reset by a datagram addressed to it.
    StatelessResetToken token{};
    const StatelessResetToken* candidate = nullptr;
    if (p.data.size() >= token.size() + 1) {
      std::memcpy(token.data(), p.data.data() + p.data.size() - token.size(), token.size());
      candidate = &token;
    }
    shortHeaderLookup found = handlerMap->LookupShortHeader(*connID, candidate);
    if (found.statelessReset) {
      handleStatelessReset(found.handler, token);
      return;
    }
    if (found.handler) {
      found.handler->handlePacket(std::move(p));
      return;
    }
    maybeSendStatelessReset(std::move(p), *connID);
    return;
  }

  if (auto h = handlerMap->Get(*connID)) {
    h->handlePacket(std::move(p));
    return;
  }
  std::lock_guard lock(mutex);
  if (server) {
    server->handlePacket(std::move(p));  // queues, never blocks
    return;
  }
  logger.Debugf("received a packet with an unexpected connection ID {}", *connID);
}

void Transport::handleStatelessReset(const std::shared_ptr<packetHandler>& h,
                                     const StatelessResetToken& token) {
  logger.Debugf("Received a stateless reset with token {}. Closing connection.", hexToken(token));
  Error err = qerr::StatelessResetError{.Token = token};
  // Only connections register reset tokens; they end without this thread waiting for them.
  if (auto* c = dynamic_cast<quicConn*>(h.get())) {
    c->destroyImpl(std::move(err));
  } else {
    h->destroy(std::move(err));
  }
}

void Transport::maybeSendStatelessReset(receivedPacket p, const ConnectionID& connID) {
  if (!hasResetKey || p.Size() <= protocol::MinStatelessResetSize) return;
  const StatelessResetToken token = handlerMap->GetStatelessResetToken(connID);
  logger.Debugf("Sending stateless reset to {} (connection ID: {}). Token: {}", p.remoteAddr,
                connID, hexToken(token));
  packetBufferRef b = getPacketBuffer();
  b->SetLen(size_t(protocol::MinStatelessResetSize));
  std::span<uint8_t> data = b->Data();
  const size_t randomLen = data.size() - token.size();
  if (Error err = platform::base::RandomBytes(data.first(randomLen))) {
    logger.Errorf("Error sending Stateless Reset to {}: {}", p.remoteAddr, err);
    return;
  }
  // A short header with the fixed bit: indistinguishable from any other 1-RTT packet.
  data[0] = uint8_t((data[0] & 0x7f) | 0x40);
  std::memcpy(data.data() + randomLen, token.data(), token.size());
  // From the address the datagram was sent to. A full queue drops the reset.
  (void)statelessResetQueue->TrySend(
      outgoingPacket{.buf = std::move(b), .to = p.remoteAddr, .info = p.info});
}

Result<std::shared_ptr<EarlyListener>> Transport::ListenEarly(
    std::shared_ptr<const platform::tls::Config> tlsConf, const Config* conf) {
  if (!tlsConf) return errNoTLSConfig;
  Config c = conf ? conf->Clone() : Config{};
  if (Error err = validateConfig(&c)) return err;
  std::shared_ptr<Transport> self = weak_from_this().lock();
  if (!self) return errNotShared;

  std::lock_guard lock(mutex);
  if (server) return errListenerAlreadySet;
  if (closed) return ErrClosed;
  auto serverConf = std::make_shared<const Config>(populateServerConfig(&c));
  if (Error err = init(false)) return err;
  auto s = baseServer::newServer(serverDeps{
      .conn = conn,
      .writer = writer,
      .connHandler = handlerMap,
      .connIDGenerator = connIDGenerator,
      .tlsConf = std::move(tlsConf),
      .config = std::move(serverConf),
      .onClose =
          [weak = weak_from_this()] {
            if (auto t = weak.lock()) t->closeServer();
          },
      .tracer = Tracer,
      .acceptEarly = true,
      .loops = loops.get(),
      .newConn = newConn,
      .scheduler = scheduler,
  });
  if (!s) return s.error();
  server = *s;
  return std::shared_ptr<EarlyListener>(std::make_shared<earlyListener>(*s, std::move(self)));
}

void Transport::closeServer() {
  handlerMap->CloseServer();
  bool singleUse;
  {
    std::lock_guard lock(mutex);
    server.reset();
    singleUse = isSingleUse;
  }
  // A Transport that exists for its listener ends with it: the socket it opened is closed, a
  // caller's socket is released (the reader ends, the socket stays open).
  if (singleUse) (void)Close();
}

void Transport::close(Error err) {
  std::shared_ptr<unknownPacketHandler> s;
  {
    std::lock_guard lock(mutex);
    if (closeStarted) return;
    closeStarted = true;
    s = server;
  }
  // The server first, so that it stops creating connections while they are being destroyed.
  if (s) s->setCloseError(err);
  handlerMap->Close(err);
  std::lock_guard lock(mutex);
  closed = true;
}

Error Transport::Close() {
  std::lock_guard serial(closeMutex);
  if (closeDone) return nullptr;
  closeDone = true;
  bool running;
  {
    std::lock_guard lock(initMutex);
    running = initDone && !initErr;
  }
  if (!running) {
    // Nothing was started; a socket the Transport opened is still its to close.
    if (createdConn && Conn) return Conn->Close();
    return nullptr;
  }

  close(errTransportClosing);
  Error result;
  if (createdConn) {
    result = conn->Close();  // the reader fails with ErrClosed and ends
  } else {
    (void)conn->SetReadDeadline(platform::base::Now());  // the reader sees `closed` and ends
  }
  listening.Wait();
  if (!createdConn) (void)conn->SetReadDeadline(monotime{});
  // Nothing sends any more: every connection has ended and the reader is gone.
  closeQueue->Close();
  statelessResetQueue->Close();
  writer->Close();
  return result;
}

Result<size_t> Transport::WriteTo(std::span<const uint8_t> b, const platform::net::Addr& addr) {
  if (Error err = init(false)) return err;
  return conn->WritePacket(b, addr, {});
}

}  // namespace quic
