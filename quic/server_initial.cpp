// The server's Initial handling: token validation, Retry, INVALID_TOKEN and CONNECTION_REFUSED
// replies, and the creation of new connections. Everything here runs on the packet thread;
// replies are built in `scratch` and leave through the bounded reply queue.

#include <cstring>
#include <utility>

#include "internal/handshake/initial_aead.h"
#include "internal/handshake/retry.h"
#include "internal/protocol/params.h"
#include "internal/qerr/error_codes.h"
#include "internal/wire/connection_close_frame.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/frame_log.h"
#include "quic/packet_unpacker.h"
#include "quic/send_conn.h"
#include "quic/server.h"

namespace quic {

namespace {

// The socket form of addr, for the token functions.
struct sockaddrOf {
  // `ss` is zeroed by its initializer before this body runs, so bytes that ToSockaddr leaves alone
  // are zero.
  explicit sockaddrOf(const platform::net::Addr& a) { (void)a.ToSockaddr(ss); }
  // The reference points into this object. A temporary is enough for a call argument, since it
  // lives until the full expression ends, but the result must not be stored.
  const sockaddr& get() const { return reinterpret_cast<const sockaddr&>(ss); }
  sockaddr_storage ss{};
};

// Header protection samples 16 bytes of the ciphertext (RFC 9001 section 5.4.2).
constexpr size_t sampleLen = 16;

}  // namespace

// The checks run from cheap to costly: ID length, existing connection, token, address validation,
// accept queue, and then creation. An Error comes back for a short ID or a failed ID generation; a
// client that gets a Retry or a refusal counts as handled and yields nullptr.
Error baseServer::handleInitialImpl(receivedPacket p, const wire::Header& hdr) {
  // A client that answers a Retry uses the ID this server chose, which may be shorter than the
  // minimum for a first Initial, so any token lifts the length check, even one that fails to
  // decode later.
  if (hdr.Token.empty() && hdr.DestConnectionID.Len() < protocol::MinConnectionIDLenInitial) {
    dropped(p, logging::PacketTypeInitial, logging::PacketDropUnexpectedPacket);
    return NewError("too short connection ID");
  }
  // A retransmitted Initial of a connection that exists already.
  if (auto h = connHandler->Get(hdr.DestConnectionID)) {
    // This comes before the token and load checks, so a full accept queue or many pending
    // handshakes do not disturb a connection that is already registered.
    h->handlePacket(std::move(p));
    return nullptr;
  }

  protocol::ConnectionID origDestConnID = hdr.DestConnectionID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  std::optional<handshake::Token> token;
  if (!hdr.Token.empty()) {
    // A token that does not decode counts as none.
    auto t = tokenGenerator->DecodeToken(hdr.Token);
    if (t.ok() && t->has_value()) {
      token = std::move(**t);
      // Example: the client first sent to ID A and the Retry answered from ID B. This Initial then
      // has destination B, and the token restores A as origDestConnID and B as retrySrcConnID for
      // the new connection.
      if (token->IsRetryToken) {
        origDestConnID = token->OriginalDestConnectionID;
        retrySrcConnID = token->RetrySrcConnectionID;
      }
    }
  }
  const bool clientAddrIsValid = validateToken(token, p.remoteAddr);
  if (token && !clientAddrIsValid && token->IsRetryToken) {
    // A Retry token from another address, or too old: the client learns why it failed. A
    // NEW_TOKEN token that fails is ignored below, as if there were none.
    maybeSendInvalidToken(std::move(p), hdr);
    return nullptr;
  }

  // A client with a valid token skips this block, so pendingHandshakes can exceed the limit. With
  // a limit of 2 and 2 in progress, a third client without a token gets a Retry; when it returns
  // with the token it becomes the third handshake.
  if (!clientAddrIsValid) {
    const bool required = config->RequireAddressValidation(p.remoteAddr);
    const int64_t pending = pendingHandshakes.load(std::memory_order_relaxed);
    if (required || pending >= config->MaxPendingHandshakes) {
      if (!required) {
        logger.Debugf("{} handshakes in progress (max {}): asking {} for a Retry first", pending,
                      config->MaxPendingHandshakes, p.remoteAddr);
      }
      // After the Retry the client sends to a new destination ID, so packets queued under the old
      // one would not be found by its next Initial.
      zeroRTT.take(hdr.DestConnectionID, [](receivedPacket) {});  // discarded
      if (Error err = sendRetry(p, hdr)) logger.Debugf("Error sending Retry: {}", err);
      return nullptr;
    }
  }

  // This gates new connections and is no hard bound on the queue: connections still in their
  // handshake are not counted here and can join later, as connReady does not check the limit.
  // Validated clients are refused too.
  if (const int32_t queued = connQueueLen.load(std::memory_order_relaxed);
      queued >= protocol::MaxAcceptQueueSize) {
    logger.Debugf(
        "Rejecting new connection. Server currently busy. Accept queue length: {} (max {})", queued,
        protocol::MaxAcceptQueueSize);
    if (Error err = sendConnectionRefused(p, hdr)) {
      logger.Debugf("Error rejecting connection: {}", err);
    }
    return nullptr;
  }

  auto srcConnID = deps.connIDGenerator->GenerateConnectionID();
  if (!srcConnID) return srcConnID.error();
  logger.Debugf("Changing connection ID to {}.", *srcConnID);
  const uint64_t tracingID = nextConnTracingID();

  // Set inside `construct` and used after AddWithConnID returns, for tracking and starting the
  // connection outside the map's lock.
  std::shared_ptr<quicConn> qc;
  // Runs under the handler map's lock: it may call only GetStatelessResetToken of the map.
  auto construct = [&]() -> std::pair<std::shared_ptr<packetHandler>, bool> {
    std::shared_ptr<const Config> connConf = config;
    if (config->GetConfigForClient) {
      auto c = config->GetConfigForClient(ClientHelloInfo{.RemoteAddr = p.remoteAddr});
      if (c.ok()) {
        auto populated = populateConfigForClient(std::move(*c));
        if (populated.ok()) {
          connConf = std::make_shared<const Config>(std::move(*populated));
        } else {
          // Folded into `c`, so that the single check below refuses the client for a failed
          // callback and for an unusable configuration alike.
          c = populated.error();
        }
      }
      if (!c.ok()) {
        logger.Debugf("Rejecting new connection due to GetConfigForClient callback");
        return {nullptr, false};
      }
    }
    std::shared_ptr<logging::ConnectionTracer> connTracer;
    if (connConf->Tracer) {
      auto ctx =
          platform::task::WithValue(platform::task::Background(), connTracingCtxKey, tracingID);
      connTracer =
          connConf->Tracer(ctx, protocol::PerspectiveServer,
                           origDestConnID.Len() > 0 ? origDestConnID : hdr.DestConnectionID);
    }
    connEndpoint ep{
        .conn = newSendConn(deps.conn, p.remoteAddr, p.info, logger),
        .writer = deps.writer,
        .runner = connHandler,
    };
    // The pointer to retrySrcConnID refers to a local of handleInitialImpl and is valid only until
    // that returns.
    qc = deps.newConn(std::move(ep), origDestConnID, retrySrcConnID ? &*retrySrcConnID : nullptr,
                      hdr.DestConnectionID, hdr.SrcConnectionID, *srcConnID, deps.connIDGenerator,
                      connHandler->GetStatelessResetToken(*srcConnID), connConf, deps.tlsConf,
                      tokenGenerator, clientAddrIsValid, std::move(connTracer), tracingID, logger,
                      hdr.Version);
    // `p` has not been moved yet, so the code after AddWithConnID can still answer it with a
    // refusal.
    if (!qc) return {nullptr, false};
    // The Initial first, then the 0-RTT packets that came before it, in arrival order.
    qc->handlePacket(std::move(p));
    zeroRTT.take(hdr.DestConnectionID, [&](receivedPacket q) { qc->handlePacket(std::move(q)); });
    return {qc, true};
  };
  if (!connHandler->AddWithConnID(hdr.DestConnectionID, *srcConnID, construct)) {
    // The ID got registered meanwhile, or the per-client configuration refused the client.
    if (p.buffer) {
      if (Error err = sendConnectionRefused(p, hdr)) {
        logger.Debugf("Error rejecting connection: {}", err);
      }
    }
    return nullptr;
  }
  // Tracking comes before run, so the handshake is counted and the callbacks are registered before
  // the connection is started on its loop.
  trackNewConn(qc);
  qc->run(*deps.loops);
  return nullptr;
}

// False for a missing token, another address or an expired one. The caller tells these apart by
// looking at the token itself, because only a failed Retry token earns an INVALID_TOKEN reply.
bool baseServer::validateToken(const std::optional<handshake::Token>& token,
                               const platform::net::Addr& addr) const {
  if (!token) return false;
  if (!token->ValidateRemoteAddr(sockaddrOf(addr).get())) return false;
  const auto age = handshake::TokenGenerator::SystemClock() - token->SentTime;
  // An age equal to the limit is still valid.
  return age <= (token->IsRetryToken ? config->MaxRetryTokenAge : config->MaxTokenAge);
}

Error baseServer::sendRetry(const receivedPacket& p, const wire::Header& hdr) {
  if (logger.Debug()) wire::ExtendedHeader{.Header = hdr}.Log(logger);
  // No state is kept for the new ID: the token carries it back.
  auto srcConnID = deps.connIDGenerator->GenerateConnectionID();
  if (!srcConnID) return srcConnID.error();
  // The token binds the client's address, its original destination ID and the new ID;
  // handleInitialImpl reads both IDs back from it.
  auto token = tokenGenerator->NewRetryToken(sockaddrOf(p.remoteAddr).get(), hdr.DestConnectionID,
                                             *srcConnID);
  if (!token) return token.error();
  wire::ExtendedHeader reply;
  reply.Header.Type = protocol::PacketTypeRetry;
  reply.Header.Version = hdr.Version;
  reply.Header.SrcConnectionID = *srcConnID;
  reply.Header.DestConnectionID = hdr.SrcConnectionID;
  reply.Header.Token = std::move(*token);
  if (logger.Debug()) {
    logger.Debugf("Changing connection ID to {}.", *srcConnID);
    logger.Debugf("-> Sending Retry");
    reply.Log(logger);
  }
  scratch.clear();
  if (Error err = reply.Append(scratch, hdr.Version)) return err;
  // The tag covers the whole packet so far plus the client's original destination ID, which the
  // Retry does not carry in the clear as a field. It must therefore be computed before it is
  // appended to `scratch` itself.
  const auto tag = handshake::GetRetryIntegrityTag(scratch, hdr.DestConnectionID, hdr.Version);
  scratch.insert(scratch.end(), tag.begin(), tag.end());
  packetBufferRef b = getPacketBuffer();
  // The token makes the length variable, so the size is checked before the copy into the
  // fixed-capacity buffer.
  if (scratch.size() > b->Cap()) return NewError("Retry packet too large");
  b->SetLen(scratch.size());
  std::memcpy(b->Data().data(), scratch.data(), scratch.size());
  if (tracer) tracer->SentPacket(p.remoteAddr, reply.Header, protocol::ByteCount(b->Len()), {});
  sendReply(std::move(b), p, replyRetry);
  return nullptr;
}

void baseServer::maybeSendInvalidToken(receivedPacket p, const wire::Header& hdr) {
  // Only an Initial this server can decrypt is answered: anyone can send garbage with a token.
  handshake::InitialAEAD aead =
      handshake::NewInitialAEAD(hdr.DestConnectionID, protocol::PerspectiveServer, hdr.Version);
  // Other packets may follow in the same datagram, so the span is cut to this one. Length counts
  // from the packet number to the end of the AEAD tag, hence the sum with the bytes parsed before
  // it; `hdr` must have been parsed from this `p.data`.
  std::span<uint8_t> packet = p.data.first(size_t(hdr.ParsedLen() + hdr.Length));
  wire::ExtendedHeader eh;
  Error err = unpackLongHeader(*aead.opener, hdr, packet, hdr.Version, eh);
  // The reserved bits are under header protection and can be judged only once the payload has
  // authenticated, so this error does not stop the decryption below.
  if (err && !Is(err, wire::ErrInvalidReservedBits)) {
    dropped(p, logging::PacketTypeInitial, logging::PacketDropHeaderParseError);
    return;
  }
  const size_t extLen = size_t(eh.ParsedLen());
  const protocol::PacketNumber pn =
      aead.opener->DecodePacketNumber(eh.PacketNumber, eh.PacketNumberLen);
  std::span<uint8_t> payload = packet.subspan(extLen);
  // Decrypts in place, with the header up to and including the packet number as associated data.
  // The plaintext is not read: success alone shows that the Initial is genuine.
  auto opened = aead.opener->Open(payload, payload, pn, packet.first(extLen));
  if (!opened) {
    dropped(p, logging::PacketTypeInitial, logging::PacketDropPayloadDecryptError);
    return;
  }
  logger.Debugf("Client sent an invalid retry token. Sending INVALID_TOKEN to {}.", p.remoteAddr);
  if (Error e = sendError(p, hdr, *aead.sealer, qerr::InvalidToken.value, replyInvalidToken)) {
    logger.Debugf("Error sending INVALID_TOKEN error: {}", e);
  }
}

Error baseServer::sendConnectionRefused(const receivedPacket& p, const wire::Header& hdr) {
  // Initial keys derive from the client's destination ID and the version, so the header is enough
  // to seal a reply the client can open, with no connection state.
  handshake::InitialAEAD aead =
      handshake::NewInitialAEAD(hdr.DestConnectionID, protocol::PerspectiveServer, hdr.Version);
  return sendError(p, hdr, *aead.sealer, qerr::ConnectionRefused.value, replyConnectionRefused);
}

Error baseServer::sendError(const receivedPacket& p, const wire::Header& hdr,
                            handshake::LongHeaderSealer& sealer, uint64_t code, replyTag tag) {
  const protocol::VersionNumber v = hdr.Version;
  const wire::ConnectionCloseFrame ccf{.ErrorCode = code};
  wire::ExtendedHeader eh;
  eh.Header.Type = protocol::PacketTypeInitial;
  eh.Header.Version = v;
  // The IDs are swapped relative to the client's packet, so the reply is addressed to the ID the
  // client chose for itself.
  eh.Header.SrcConnectionID = hdr.DestConnectionID;
  eh.Header.DestConnectionID = hdr.SrcConnectionID;
  eh.PacketNumberLen = 4;
  eh.PacketNumber = 0;
  const size_t frameLen = size_t(ccf.Length(v));
  // Length covers the packet number, the frame and the AEAD tag: a 4-byte frame with a 16-byte tag
  // gives 4 + 16 + 4 = 24.
  eh.Header.Length = protocol::ByteCount(frameLen + sealer.Overhead() + 4);

  scratch.clear();
  if (Error err = eh.Append(scratch, v)) return err;
  const size_t hdrLen = scratch.size();
  if (Error err = ccf.Append(scratch, v)) return err;
  // Makes room for the tag behind the frame. Resizing may move the storage, so the spans are taken
  // afterwards.
  scratch.resize(hdrLen + frameLen + sealer.Overhead());
  std::span<uint8_t> all(scratch);
  (void)sealer.Seal(all.subspan(hdrLen), all.subspan(hdrLen, frameLen), 0, all.first(hdrLen));
  // The packet number starts 4 bytes before the end of the header; the sample 4 bytes after
  // its start.
  const size_t pnOffset = hdrLen - 4;
  // Sealing has to come first: the sample is ciphertext, and the associated data is the header
  // before protection. With hdrLen 30 the packet number is at 26 to 29 and the sample at 30 to 45.
  sealer.EncryptHeader(all.subspan(pnOffset + 4, sampleLen), all[0], all.subspan(pnOffset, 4));

  if (logger.Debug()) {
    eh.Log(logger);
    wire::LogFrame(logger, wire::Frame(ccf), true);
  }
  if (tracer) {
    tracer->SentPacket(p.remoteAddr, eh.Header, protocol::ByteCount(all.size()),
                       {logging::Frame(ccf)});
  }
  // The reply gets its own buffer because `scratch` is overwritten by the next reply, possibly
  // while this one still waits in the queue.
  packetBufferRef b = getPacketBuffer();
  b->SetLen(all.size());
  std::memcpy(b->Data().data(), all.data(), all.size());
  sendReply(std::move(b), p, tag);
  return nullptr;
}

}  // namespace quic
