/*
 * Sorts the datagrams that belong to no known connection and owns the packet thread that works
 * through them. Other threads only put records into receivedPackets; the packet thread takes them
 * out one by one, and dispatch picks a path by version and packet type: drop, queue as 0-RTT,
 * handle as Initial or answer with Version Negotiation. Replies leave through replyQueue, so a
 * slow socket does not hold up the packet thread. Stopping goes through stopLocked, under mutex
 * and at most once; the thread must be joined before replyQueue is closed and the records are
 * freed. The two listen functions at the end build a single-use Transport around a socket.
 */
#include "quic/server.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/protocol/params.h"
#include "internal/protocol/version.h"
#include "internal/wire/version_negotiation.h"
#include "platform/base/time.h"
#include "platform/net/hostport.h"

namespace quic {

const Error ErrServerClosed = NewError("quic: server closed");

// The token generator comes first: if it fails, no server exists and no thread was started. When
// make_shared returns, the packet thread is already running.
Result<std::shared_ptr<baseServer>> baseServer::newServer(serverDeps deps) {
  auto tokens = handshake::NewTokenGenerator();
  if (!tokens) return tokens.error();
  auto s = std::make_shared<baseServer>(ctorKey{}, std::move(deps), std::move(*tokens));
  s->logger.Debugf("Listening for udp connections on {}", s->conn->LocalAddr());
  return s;
}

baseServer::baseServer(ctorKey, serverDeps d, handshake::TokenGenerator tokens)
    : deps(std::move(d)),
      tokenGenerator(std::make_shared<handshake::TokenGenerator>(std::move(tokens))),
      logger(utils::DefaultLogger.WithPrefix("server")),
      replyQueue(deps.writer, serverReplyQueueLen,
                 [log = logger](const outgoingPacket& p, const Error& err) {
                   // The tag was set by sendReply and comes back with the failed packet. The
                   // default case covers replyConnectionRefused. The lambda holds its own copy of
                   // the logger, so it needs nothing from the server.
                   switch (p.tag) {
                     case replyVersionNegotiation:
                       log.Debugf("Error sending Version Negotiation: {}", err);
                       break;
                     case replyRetry:
                       log.Debugf("Error sending Retry: {}", err);
                       break;
                     case replyInvalidToken:
                       log.Debugf("Error sending INVALID_TOKEN error: {}", err);
                       break;
                     default:
                       log.Debugf("Error rejecting connection: {}", err);
                   }
                 }),
      receivedPackets(size_t(protocol::MaxServerUnprocessedPackets)),
      link(std::make_shared<timerLink>()) {
  // Must be set before packetThread starts, because that thread can arm a 0-RTT timer whose
  // callback reads it. The thread holds a plain this pointer, so the destructor has to join it.
  link->server = this;
  packetThread = std::jthread([this](std::stop_token st) { run(std::move(st)); });
}

baseServer::~baseServer() {
  {
    // A timer callback holds link->mu for as long as it uses the server. Taking the lock here
    // waits for a running callback to finish, and later ones see null.
    std::lock_guard lock(link->mu);
    link->server = nullptr;  // a 0-RTT timer still pending finds nothing
  }
  {
    std::lock_guard lock(mutex);
    // After Close or setCloseError the stored error stays as it is.
    if (!closed) stopLocked(ErrServerClosed);
  }
  // Close has joined already; after setCloseError or a plain destruction the thread may still be
  // running. It feeds replyQueue and uses the connection records, so both outlive it.
  if (packetThread.joinable()) packetThread.join();
  replyQueue.Close();
  freeAll();
}

void baseServer::handlePacket(receivedPacket p) {
  // Never blocks the reader thread. TrySend takes the packet only on success.
  if (receivedPackets.TrySend(std::move(p)) == platform::task::ChanStatus::kOK) return;
  // Not moved from: still ours to report and drop.
  logger.Debugf("Dropping packet from {} ({} bytes). Server receive queue full.", p.remoteAddr,
                p.Size());
  dropped(p, logging::PacketTypeNotDetermined, logging::PacketDropDOSPrevention);
}

// The caller holds mutex and has checked that closed is false. The flag and the error are set
// before the notify, so a woken Accept finds both in place.
void baseServer::stopLocked(Error err) {
  closed = true;
  serverError = std::move(err);
  errorChan.Close();
  packetThread.request_stop();
  acceptCv.notify_all();
}

void baseServer::setCloseError(Error err) {
  std::lock_guard lock(mutex);
  if (closed) return;
  stopLocked(std::move(err));
}

Error baseServer::Close() {
  {
    std::lock_guard lock(mutex);
    // Also taken after setCloseError: then onClose does not run here, and the join is left to the
    // destructor.
    if (closed) return nullptr;
    closeCalled = true;
    stopLocked(ErrServerClosed);
  }
  // Joined with mutex released, since the packet thread takes that lock for the connection records
  // and would otherwise never end. Joining before onClose means that no new connection can appear
  // once the existing ones are shut down.
  packetThread.join();
  deps.onClose();
  // Every server connection has been shut down; their records go now, with their callbacks.
  freeAll();
  return nullptr;
}

// ---- The packet thread.

void baseServer::run(std::stop_token st) {
  for (;;) {
    auto r = receivedPackets.Receive(st);
    // The second test covers a record received just as the server stopped: it is discarded instead
    // of starting new work.
    if (!r || errorChan.Closed()) break;
    // An empty record is a wake-up (an expired 0-RTT timer, an ended connection).
    if (r->buffer) handlePacketImpl(std::move(*r));
    // Reads and clears in one step, so an expiry stored after this point is kept for the next
    // round.
    if (int64_t due = zeroRTTDue.exchange(0); due != 0) {
      // Cleared before the cleanup, which arms the next timer and would do nothing while the flag
      // is set.
      zeroRTTTimerArmed = false;
      cleanupZeroRTTQueues(monotime(monotime::duration(due)));
    }
    freeEnded();
  }
  // What is left goes back to the pools: the queued datagrams and the 0-RTT queues.
  while (receivedPackets.TryReceive()) {
  }
  // The maximum time expires every queue, so each packet still held is reported as dropped.
  cleanupZeroRTTQueues(monotime::max());
  // Raised last, when the thread no longer touches the queues.
  running.Close();
}

// Only reports to the tracer, if there is one. The buffer is released when the caller's packet
// goes out of scope.
void baseServer::dropped(const receivedPacket& p, logging::PacketType pt,
                         logging::PacketDropReason reason) const {
  if (tracer) tracer->DroppedPacket(p.remoteAddr, pt, p.Size(), reason);
}

void baseServer::handlePacketImpl(receivedPacket p) {
  // Expired 0-RTT queues are also removed by the timer; the receive time of the next packet
  // catches them when that timer is late.
  const monotime rcvTime = p.rcvTime;
  // Read before dispatch, which may add a queue: the comparison below is with the earliest expiry
  // from before this packet. The receive time is copied out because p is moved away.
  const monotime next = zeroRTT.nextCleanup();
  dispatch(std::move(p));
  if (!IsZero(next) && rcvTime > next) cleanupZeroRTTQueues(rcvTime);
}

void baseServer::dispatch(receivedPacket p) {
  // A view into p's buffer, so it must not be read once p has been moved on.
  std::span<const uint8_t> data = p.data;
  if (wire::IsVersionNegotiationPacket(data)) {
    logger.Debugf("Dropping Version Negotiation packet.");
    dropped(p, logging::PacketTypeVersionNegotiation, logging::PacketDropUnexpectedPacket);
    return;
  }
  if (data.empty() || !wire::IsLongHeaderPacket(data[0])) {
    // The Transport routes only long headers here; anything else is dropped, never fatal.
    logger.Debugf("Dropping a misrouted short header packet ({} bytes)", data.size());
    dropped(p, logging::PacketType1RTT, logging::PacketDropUnexpectedPacket);
    return;
  }
  auto v = wire::ParseVersion(data);
  if (!v) {
    logger.Debugf("Dropping a packet with an unknown version");
    dropped(p, logging::PacketTypeNotDetermined, logging::PacketDropUnexpectedPacket);
    return;
  }

  if (protocol::IsSupportedVersion(config->Versions, *v)) {
    // Tested before the full header parse, because queueing a 0-RTT packet needs only its
    // connection ID.
    if (wire::Is0RTTPacket(data)) {
      if (deps.acceptEarly) {
        handle0RTTPacket(std::move(p));
      } else {
        dropped(p, logging::PacketType0RTT, logging::PacketDropUnexpectedPacket);
      }
      return;
    }
    wire::Header hdr;
    std::span<const uint8_t> packet, rest;
    if (Error err = wire::ParsePacket(data, hdr, packet, rest)) {
      dropped(p, logging::PacketTypeNotDetermined, logging::PacketDropHeaderParseError);
      logger.Debugf("Error parsing packet: {}", err);
      return;
    }
    if (hdr.Type == protocol::PacketTypeInitial) {
      // The whole datagram counts: coalesced packets pad an Initial too.
      if (p.Size() < protocol::MinInitialPacketSize) {
        logger.Debugf("Dropping a packet that is too small to be a valid Initial ({} bytes)",
                      p.Size());
        dropped(p, logging::PacketTypeInitial, logging::PacketDropUnexpectedPacket);
        return;
      }
      logger.Debugf("<- Received Initial packet.");
      // An error concerns this one packet: it is logged and the thread goes on with the next.
      if (Error err = handleInitialImpl(std::move(p), hdr)) {
        logger.Errorf("Error occurred handling initial packet: {}", err);
      }
      return;
    }
    // Handshake and Retry packets end up here: neither can open a connection, and no known
    // connection matched.
    logger.Debugf("Dropping long header packet of type {} ({} bytes)", hdr.Type, p.Size());
    dropped(p, logging::PacketTypeFromHeader(hdr), logging::PacketDropUnexpectedPacket);
    return;
  }

  if (config->DisableVersionNegotiationPackets) return;
  // Only a datagram as large as a client's first Initial is answered: a Version Negotiation
  // packet must never amplify what an unvalidated address sent.
  if (p.Size() >= protocol::MinUnknownVersionPacketSize) {
    maybeSendVersionNegotiationPacket(p);
    return;
  }
  logger.Debugf(
      "Dropping a packet with an unsupported version number {} that is too small ({} bytes)",
      uint32_t(*v), p.Size());
  dropped(p, logging::PacketTypeNotDetermined, logging::PacketDropUnexpectedPacket);
}

void baseServer::handle0RTTPacket(receivedPacket p) {
  auto connID = wire::ParseConnectionID(p.data, 0);
  if (!connID) {
    dropped(p, logging::PacketType0RTT, logging::PacketDropHeaderParseError);
    return;
  }
  // The connection exists already (its Initial came first).
  if (auto h = connHandler->Get(*connID)) {
    h->handlePacket(std::move(p));
    return;
  }
  // Saved first, because add may take the packet over.
  const monotime rcvTime = p.rcvTime;
  switch (zeroRTT.add(*connID, p)) {
    case zeroRTTQueues::addResult::queued:
      armZeroRTTTimer(rcvTime);
      return;
    // A refused packet is still in p, so it can be reported before it is dropped.
    case zeroRTTQueues::addResult::queueFull:
    case zeroRTTQueues::addResult::tooManyQueues:
      dropped(p, logging::PacketType0RTT, logging::PacketDropDOSPrevention);
      return;
  }
}

void baseServer::armZeroRTTTimer(monotime now) {
  // One timer at a time, for the earliest expiry; the cleanup arms the next one.
  if (zeroRTTTimerArmed || IsZero(zeroRTT.nextCleanup())) return;
  zeroRTTTimerArmed = true;
  const monotime expiry = zeroRTT.nextCleanup();
  // The delay runs from the packet's receive time or the last cleanup time: with now at 1000 and
  // expiry at 1100 it is 100. The callback holds the link weakly, so a pending timer does not keep
  // it alive.
  deps.scheduler->AfterFunc(expiry - now, [l = std::weak_ptr(link), expiry] {
    auto lk = l.lock();
    if (!lk) return;
    std::lock_guard lock(lk->mu);
    baseServer* s = lk->server;
    if (!s) return;
    const int64_t due = expiry.time_since_epoch().count();
    // Keeps the latest expiry: with 500 stored and 700 due it becomes 700, while a stored 900
    // stays. A failed exchange reloads cur and the test runs again.
    int64_t cur = s->zeroRTTDue.load();
    while (cur < due && !s->zeroRTTDue.compare_exchange_weak(cur, due)) {
    }
    // A full queue means the packet thread is busy and looks at zeroRTTDue soon anyway.
    (void)s->receivedPackets.TrySend(receivedPacket{});
  });
}

void baseServer::cleanupZeroRTTQueues(monotime now) {
  zeroRTT.cleanup(
      now,
      [this](const receivedPacket& p) {
        dropped(p, logging::PacketType0RTT, logging::PacketDropDOSPrevention);
      },
      [this](const protocol::ConnectionID& id) {
        logger.Debugf("Removing 0-RTT queue for {}.", id);
      });
  // The maximum time marks the final cleanup, after which no timer may be armed.
  if (now != monotime::max()) armZeroRTTTimer(now);
}

void baseServer::sendReply(packetBufferRef buf, const receivedPacket& to, replyTag tag) {
  // From the address the client sent to; a full queue drops the reply (the client retries).
  (void)replyQueue.TrySend(
      outgoingPacket{.buf = std::move(buf), .to = to.remoteAddr, .info = to.info, .tag = tag});
}

void baseServer::maybeSendVersionNegotiationPacket(const receivedPacket& p) {
  auto v = wire::ParseVersion(p.data);
  if (!v) {
    logger.Debugf("failed to parse version for sending version negotiation packet: {}", v.error());
    return;
  }
  // The IDs of an unknown version may be longer than the 20 bytes that QUIC version 1 allows,
  // hence a separate parser.
  auto ids = wire::ParseArbitraryLenConnectionIDs(p.data);
  if (!ids) {
    logger.Debugf(
        "Dropping a packet with an unknown version for which we failed to parse connection IDs");
    dropped(p, logging::PacketTypeNotDetermined, logging::PacketDropUnexpectedPacket);
    return;
  }
  logger.Debugf("Client offered version {}, sending Version Negotiation", *v);
  // The IDs swap roles: the client's source ID becomes the destination of the reply, so the client
  // can match it to its attempt.
  std::vector<uint8_t> vn = wire::ComposeVersionNegotiation(
      ids->SrcConnectionID, ids->DestConnectionID, config->Versions);
  if (tracer) {
    tracer->SentVersionNegotiationPacket(p.remoteAddr, ids->DestConnectionID, ids->SrcConnectionID,
                                         config->Versions);
  }
  // Two IDs of at most 255 bytes and a few versions: always within one buffer.
  packetBufferRef b = getPacketBuffer();
  // Fixed fields take 7 bytes and two longest IDs 510, plus 4 per version: three versions make 529
  // bytes.
  if (vn.size() > b->Cap()) return;
  b->SetLen(vn.size());
  std::memcpy(b->Data().data(), vn.data(), vn.size());
  sendReply(std::move(b), p, replyVersionNegotiation);
}

// ---- Package functions.

Result<std::shared_ptr<EarlyListener>> ListenAddrEarly(
    std::string_view addr, std::shared_ptr<const platform::tls::Config> tlsConf,
    const Config* conf) {
  auto a = platform::net::ResolveUDPAddr(addr);
  if (!a) return a.error();
  auto c = ListenUDP(*a);
  if (!c) return c.error();
  auto t = std::make_shared<Transport>();
  t->Conn = *c;
  t->createdConn = true;
  t->isSingleUse = true;
  auto l = t->ListenEarly(std::move(tlsConf), conf);
  // Without a listener nobody else would close the socket opened above, so it is closed here
  // before the error is returned.
  if (!l) {
    (void)(*c)->Close();
    return l.error();
  }
  return l;
}

Result<std::shared_ptr<EarlyListener>> ListenEarly(
    std::shared_ptr<PacketConn> conn, std::shared_ptr<const platform::tls::Config> tlsConf,
    const Config* conf) {
  auto t = std::make_shared<Transport>();
  // Unlike ListenAddrEarly, createdConn is left alone and a failure closes nothing: the socket
  // remains the caller's.
  t->Conn = std::move(conn);
  t->isSingleUse = true;
  return t->ListenEarly(std::move(tlsConf), conf);
}

}  // namespace quic
