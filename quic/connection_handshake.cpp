// Handshake driving: the crypto setup's events, handshake completion and confirmation, dropping
// encryption levels, and the peer's transport parameters (checked, stored and applied).

#include <algorithm>
#include <utility>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "internal/wire/handshake_done_frame.h"
#include "internal/wire/new_token_frame.h"
#include "quic/connection.h"

namespace quic {

using protocol::EncryptionLevel;

// Drains the crypto setup's events in order until it reports none. The first error ends the drain
// and goes to the caller, leaving later events untaken.
Error connection::handleHandshakeEvents() {
  for (;;) {
    handshake::Event ev = cryptoStreamHandler->NextEvent();
    Error err;
    switch (ev.Kind) {
      case handshake::EventNoEvent:
        return nullptr;
      case handshake::EventWriteInitialData:
        err = initialStream->Write(ev.Data).err;
        break;
      case handshake::EventWriteHandshakeData:
        err = handshakeStream->Write(ev.Data).err;
        break;
      case handshake::EventReceivedReadKeys:
        // The loop replays these packets next (connection_loop.cpp).
        for (receivedPacket& p : undecryptablePackets)
          undecryptablePacketsToProcess.push_back(std::move(p));
        // The moved-from entries are still in the vector; left there, they would be queued again
        // at the next key event.
        undecryptablePackets.clear();
        break;
      // Here 0-RTT was rejected: besides the keys, the stream and flow control state built on it
      // is reset.
      case handshake::EventDiscard0RTTKeys:
        err = dropEncryptionLevel(protocol::Encryption0RTT);
        break;
      case handshake::EventReceivedTransportParameters:
        if (hooks.peerTransportParameters) {
          // The hook gets a copy it may change; the checks then run on the changed copy, while the
          // event's own parameters stay as they were.
          wire::TransportParameters p = *ev.TransportParameters;
          hooks.peerTransportParameters(p);
          err = handleTransportParameters(p);
        } else {
          err = handleTransportParameters(*ev.TransportParameters);
        }
        break;
      case handshake::EventRestoredTransportParameters:
        err = restoreTransportParameters(*ev.TransportParameters);
        // Restored limits are enough to send 0-RTT data, so the connection becomes usable before
        // the handshake ends. After a failure it is finish that releases the waiters, with the
        // close error as cause.
        if (!err) earlyConnReadyCancel();
        break;
      case handshake::EventHandshakeComplete:
        // The rest waits until every frame of the current packet was handled (handleFrames).
        handshakeComplete = true;
        break;
    }
    if (err) return err;
  }
}

// Runs once, after the packet that completed the handshake. The client only applies the server's
// parameters and waits for confirmation. For the server completion is also confirmation (RFC 9001
// section 4.1.2), so it goes on to queue its session ticket, an address token and HANDSHAKE_DONE.
Error connection::handleHandshakeComplete() {
  // HandshakeComplete() fires on every way out, also when a later step fails.
  struct cancelOnExit {
    platform::task::CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } done{handshakeCtxCancel};

  // From now on every level has keys or has dropped them: nothing waits for keys any more.
  undecryptablePackets.clear();
  connIDManager_->SetHandshakeComplete();
  connIDGenerator_->SetHandshakeComplete();

  if (perspective == protocol::PerspectiveClient) {
    // A client applies the server's parameters only now; during 0-RTT the restored ones rule.
    return applyTransportParameters();
  }

  if (Error err = handleHandshakeConfirmed()) return err;
  auto ticket = cryptoStreamHandler->GetSessionTicket();
  if (!ticket.ok()) return ticket.error();
  // An empty ticket means there is none to send, not an error.
  if (!ticket->empty()) {
    if (Error err = oneRTTStream->Write(*ticket).err) return err;
    // A ticket too long for one CRYPTO frame is split: each pop removes a piece of bounded size
    // until the stream is empty.
    while (oneRTTStream->HasData()) {
      queueFrame(oneRTTStream->PopCryptoFrame(protocol::MaxPostHandshakeCryptoFrameSize));
    }
  }
  // The token is made for the client's current address, so that the client can show it on a later
  // connection.
  if (tokenGenerator) {
    sockaddr_storage ss{};
    conn->RemoteAddr().ToSockaddr(ss);
    auto token = tokenGenerator->NewToken(reinterpret_cast<const sockaddr&>(ss));
    if (!token.ok()) return token.error();
    queueFrame(wire::NewTokenFrame{.Token = std::move(*token)});
  }
  queueFrame(wire::HandshakeDoneFrame{});
  return nullptr;
}

// Callers make sure this runs only once. The Handshake level is dropped first; if that fails, the
// connection does not count as confirmed.
Error connection::handleHandshakeConfirmed() {
  if (Error err = dropEncryptionLevel(protocol::EncryptionHandshake)) return err;
  handshakeConfirmed = true;
  sentPacketHandler->SetHandshakeConfirmed();
  cryptoStreamHandler->SetHandshakeConfirmed();

  // Probing needs the Don't Fragment bit: without it an oversized probe could arrive in fragments
  // and suggest a path MTU that does not exist.
  if (!config->DisablePathMTUDiscovery && conn->capabilities().DF) {
    // An absent max_udp_payload_size reads as 0 in restored parameters.
    protocol::ByteCount peerMax = peerParams ? peerParams->MaxUDPPayloadSize : 0;
    if (peerMax == 0) peerMax = protocol::MaxByteCount;
    // The search stops at the smaller of the peer's limit and our buffer. With no known limit,
    // peerMax is MaxByteCount and the buffer size decides.
    mtuDiscoverer_->Start(std::min(peerMax, protocol::MaxPacketBufferSize), now_);
  }
  return nullptr;
}

// Forgets a level in both packet handlers, then in the crypto streams or, for 0-RTT, in the stream
// layer. The 1-RTT level is never dropped, so asking for it is fatal.
Error connection::dropEncryptionLevel(EncryptionLevel level) {
  if (tracer) tracer->DroppedEncryptionLevel(level);
  sentPacketHandler->DropPackets(level);
  receivedPacketHandler->DropPackets(level);
  switch (level) {
    case protocol::EncryptionInitial:
      cryptoStreamHandler->DiscardInitialKeys();
      return cryptoStreamManager_->Drop(protocol::EncryptionInitial);
    case protocol::EncryptionHandshake:
      return cryptoStreamManager_->Drop(protocol::EncryptionHandshake);
    case protocol::Encryption0RTT:
      // Streams that finish from now on may belong to the maps this replaces.
      zeroRTTRejected.store(true);
      // Streams, connection flow control and queued frames all carry state from the rejected 0-RTT
      // data, so all three are reset together.
      streamsMap_->ResetFor0RTT();
      if (Error err = connFlowController->Reset()) return err;
      return framer_->Handle0RTTRejection();
    default:
      fatal("unexpected encryption level: {}", protocol::String(level));
  }
}

// The parameters are checked before they are stored, so a rejected set never replaces peerParams.
Error connection::handleTransportParameters(const wire::TransportParameters& params) {
  if (tracer) tracer->ReceivedTransportParameters(params);
  if (Error err = checkTransportParameters(params)) {
    return qerr::TransportError{.ErrorCode = qerr::TransportParameterError,
                                .ErrorMessage = err.message()};
  }
  // At this point peerParams still holds the values restored for 0-RTT. A server that accepted the
  // early data must not go below them, as we may have used them already: a remembered stream limit
  // of 100 may not come back as 50.
  if (perspective == protocol::PerspectiveClient && peerParams &&
      cryptoStreamHandler->ConnectionState().Used0RTT && !params.ValidForUpdate(*peerParams)) {
    return qerr::TransportError{
        .ErrorCode = qerr::ProtocolViolation,
        .ErrorMessage = "server sent reduced limits after accepting 0-RTT data"};
  }
  // A new object is stored instead of changing the old one, so holders of the previous pointer
  // keep a consistent set.
  peerParams = std::make_shared<const wire::TransportParameters>(params);
  if (perspective == protocol::PerspectiveServer) {
    // The server applies the limits at once because it can send before the handshake completes;
    // the client does so in handleHandshakeComplete.
    if (Error err = applyTransportParameters()) return err;
    // The server may hand the connection out before the handshake completes.
    earlyConnReadyCancel();
  }
  std::lock_guard lock(connStateMutex);
  connState.SupportsDatagrams = params.MaxDatagramFrameSize > 0;
  return nullptr;
}

// Compares the connection IDs in the authenticated parameters with those seen in packet headers,
// which reveals a header changed on the way (RFC 9000 section 7.3). A server checks only the
// first, as the other two are sent by servers alone.
Error connection::checkTransportParameters(const wire::TransportParameters& params) {
  if (logger.Debug()) logger.Debugf("Processed Transport Parameters: {}", params.String());
  if (params.InitialSourceConnectionID != handshakeDestConnID) {
    return Errorf("expected initial_source_connection_id to equal {}, is {}",
                  handshakeDestConnID.String(), params.InitialSourceConnectionID.String());
  }
  if (perspective == protocol::PerspectiveServer) return nullptr;
  if (params.OriginalDestinationConnectionID != origDestConnID) {
    return Errorf("expected original_destination_connection_id to equal {}, is {}",
                  origDestConnID.String(), params.OriginalDestinationConnectionID.String());
  }
  // The parameter must be present exactly when a Retry was followed: its absence after a Retry and
  // its presence without one are both errors.
  if (retrySrcConnID) {
    if (!params.RetrySourceConnectionID) return NewError("missing retry_source_connection_id");
    if (*params.RetrySourceConnectionID != *retrySrcConnID) {
      return Errorf("expected retry_source_connection_id to equal {}, is {}",
                    retrySrcConnID->String(), params.RetrySourceConnectionID->String());
    }
  } else if (params.RetrySourceConnectionID) {
    return NewError("received retry_source_connection_id, although no Retry was performed");
  }
  return nullptr;
}

Error connection::applyTransportParameters() {
  const wire::TransportParameters& params = *peerParams;
  // 0 on one side means that the other side's value holds.
  const std::chrono::nanoseconds own = config->MaxIdleTimeout;
  const std::chrono::nanoseconds peer = params.MaxIdleTimeout;
  // The shorter timeout wins: 30 s here and 10 s at the peer give 10 s, while 0 here and 10 s
  // there also give 10 s.
  if (own.count() == 0) {
    idleTimeout = peer;
  } else if (peer.count() == 0) {
    idleTimeout = own;
  } else {
    idleTimeout = std::min(own, peer);
  }
  // Half the idle timeout leaves time for a keep-alive to arrive before the connection expires. A
  // period of 20 s with an idle timeout of 30 s is cut to 15 s, or to MaxKeepAliveInterval if that
  // is smaller.
  keepAliveInterval = std::min({config->KeepAlivePeriod, idleTimeout / 2,
                                std::chrono::nanoseconds(protocol::MaxKeepAliveInterval)});
  streamsMap_->UpdateLimits(params);
  // ACK frames carry their delay divided by a power of two: with exponent 3, an encoded 100 stands
  // for 800 microseconds.
  frameParser->SetAckDelayExponent(params.AckDelayExponent);
  connFlowController->UpdateSendWindow(params.InitialMaxData);
  rttStats.SetMaxAckDelay(params.MaxAckDelay);
  // Our datagrams must fit the peer's limit (at least 1200; absent is unlimited), also before
  // path MTU discovery has started.
  if (params.MaxUDPPayloadSize > 0) peerMaxUDPPayloadSize = params.MaxUDPPayloadSize;
  // This limit is the peer's: it bounds how many of our connection IDs it is willing to hold.
  if (Error err = connIDGenerator_->SetMaxActiveConnIDs(params.ActiveConnectionIDLimit)) {
    return err;
  }
  if (params.StatelessResetToken) {
    if (Error err = connIDManager_->SetStatelessResetToken(*params.StatelessResetToken)) {
      return err;
    }
  }
  if (params.PreferredAddress) {
    // The address itself is not used; an error of the addition is ignored.
    (void)connIDManager_->AddFromPreferredAddress(params.PreferredAddress->ConnectionID,
                                                  params.PreferredAddress->StatelessResetToken);
  }
  return nullptr;
}

// Applies only what sending 0-RTT data needs: the ID limit, flow control credit and stream limits.
// Idle timeout, ACK delay settings and reset token wait for the server's fresh parameters, against
// which handleTransportParameters compares the set stored here.
Error connection::restoreTransportParameters(const wire::TransportParameters& params) {
  if (logger.Debug()) logger.Debugf("Restoring Transport Parameters: {}", params.String());
  peerParams = std::make_shared<const wire::TransportParameters>(params);
  if (Error err = connIDGenerator_->SetMaxActiveConnIDs(params.ActiveConnectionIDLimit)) {
    return err;
  }
  connFlowController->UpdateSendWindow(params.InitialMaxData);
  streamsMap_->UpdateLimits(params);
  std::lock_guard lock(connStateMutex);
  connState.SupportsDatagrams = params.MaxDatagramFrameSize > 0;
  return nullptr;
}

}  // namespace quic
