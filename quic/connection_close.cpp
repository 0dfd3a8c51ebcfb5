// Closing. A connection ends in one of three ways, each one close request, the first of which
// wins: it closes itself (closeLocal: the application, or an error it found; a
// CONNECTION_CLOSE is sent), it is destroyed without a word to the peer (destroyImpl:
// time-outs, stateless reset, version negotiation, the endpoint going away, a failed socket
// write), or the peer closed it (closeRemote). The loop ends on the request and runs the close
// processing here, on every way out of the loop: the error is normalised, streams and waiting
// calls fail with it, the connection IDs are handed to a closed-connection record or removed,
// and the contexts are cancelled.
//
//   request        remote  immediate  CONNECTION_CLOSE  IDs afterwards
//   closeLocal     no      no         yes (*)           record repeating our datagram
//   destroyImpl    no      yes        no                removed at once
//   closeRemote    yes     yes        no                record answering nothing
//   (*) not by a client that never sent a packet (its IDs are removed)

#include <utility>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "quic/connection.h"

namespace quic {

namespace {

// The request's error after normalisation: kept when it is one of the errors that end a
// connection (also wrapped), else INTERNAL_ERROR with its text.
Error normalise(const Error& err) {
  if (!err) return qerr::ApplicationError{};
  if (As<qerr::IdleTimeoutError>(err) || As<qerr::HandshakeTimeoutError>(err) ||
      As<qerr::StatelessResetError>(err) || As<qerr::VersionNegotiationError>(err) ||
      As<errCloseForRecreating>(err) || As<qerr::ApplicationError>(err) ||
      As<qerr::TransportError>(err)) {
    return err;
  }
  return qerr::TransportError{.ErrorCode = qerr::InternalError, .ErrorMessage = err.message()};
}

bool isRecreating(const Error& err) { return As<errCloseForRecreating>(err) != nullptr; }

}  // namespace

bool connection::requestClose(closeError ce) {
  closeRequest = std::move(ce);
  closeRequested.store(true, std::memory_order_release);
  wake();
  return true;
}

void connection::closeLocal(Error err) {
  if (closeOnce.exchange(true)) return;
  if (err) {
    logger.Errorf("Closing connection with error: {}", err);
  } else {
    logger.Infof("Closing connection.");
  }
  requestClose({.err = std::move(err), .remote = false, .immediate = false});
}

void connection::destroyImpl(Error err) {
  if (closeOnce.exchange(true)) return;
  if (err.timeout()) {
    logger.Errorf("Destroying connection: {}", err);
  } else {
    logger.Errorf("Destroying connection with error: {}", err);
  }
  requestClose({.err = std::move(err), .remote = false, .immediate = true});
}

void connection::closeRemote(Error err) {
  if (closeOnce.exchange(true)) return;
  logger.Errorf("Peer closed connection with error: {}", err);
  requestClose({.err = std::move(err), .remote = true, .immediate = true});
}

Error connection::CloseWithError(ApplicationErrorCode code, std::string desc) {
  closeLocal(qerr::ApplicationError{.ErrorCode = code, .ErrorMessage = std::move(desc)});
  waitForEnd();
  return nullptr;
}

void connection::destroy(Error err) {
  destroyImpl(std::move(err));
  waitForEnd();
}

void connection::shutdown() {
  closeLocal(nullptr);
  waitForEnd();
}

void connection::waitForEnd() {
  connLoop* l = loopPtr.load();
  // Never run: the request waits for run, or the connection is dropped unrun.
  if (l == nullptr) return;
  // On the loop's own thread the loop cannot finish while we wait: the request is enough, the
  // loop ends in its next iteration.
  if (l->OnLoopThread()) return;
  ctx.WaitDone();
}

void connection::finish(closeError ce) {
  (void)cryptoStreamHandler->Close();  // a failed handshake's error is the close error already
  // Everything queued leaves before the CONNECTION_CLOSE, which is written directly.
  sendQueue_->Close();
  handleCloseError(ce);
  if (tracer && !isRecreating(ce.err)) tracer->Close();
  logger.Infof("Connection {} closed.", logID);

  // Whatever still waits, and whatever arrives from now on, goes back to its pool.
  std::vector<receivedPacket> left;
  receivedPackets.Close(left);
  left.clear();
  undecryptablePackets.clear();
  undecryptablePacketsToProcess.clear();

  const Error cause = ce.err ? ce.err : normalise(nullptr);
  handshakeCtxCancel(cause);
  earlyConnReadyCancel(cause);
  ended.store(true, std::memory_order_release);
  loop->SetDeadline(monotime{});
  loop->End();
  // Last: whoever waits for the end finds everything above done.
  ctxCancel(ce.err);
}

void connection::handleCloseError(closeError& ce) {
  Error e = normalise(ce.err);
  streamsMap_->CloseWithError(e);
  // From here on no stream reaches the connection.
  senderLink->disconnect();
  connIDManager_->Close();
  datagramQueue_->CloseWithError(e);
  if (tracer && !isRecreating(e)) tracer->ClosedConnection(e);

  if (ce.remote) {
    connIDGenerator_->ReplaceWithClosed(perspective, {});
  } else if (ce.immediate) {
    connIDGenerator_->RemoveAll();
  } else if (perspective == protocol::PerspectiveClient && !sentFirstPacket) {
    // The server never heard of us.
    connIDGenerator_->RemoveAll();
  } else {
    std::vector<uint8_t> packet;
    if (Error err = sendConnectionClose(e, packet)) {
      logger.Debugf("Error sending CONNECTION_CLOSE: {}", err);
    }
    connIDGenerator_->ReplaceWithClosed(perspective, packet);
  }
  if (ce.err) ce.err = e;
}

Error connection::sendConnectionClose(const Error& e, std::vector<uint8_t>& out) {
  // Before the address is validated the close too must fit the anti-amplification budget.
  protocol::ByteCount size = maxPacketSize();
  if (!handshakeConfirmed) size = std::min(size, sentPacketHandler->AmplificationWindow());

  Result<coalescedPacket> packet = NewError("no packet");
  if (const auto* te = As<qerr::TransportError>(e)) {
    packet = packer_->PackConnectionClose(*te, size, version);
  } else if (const auto* ae = As<qerr::ApplicationError>(e)) {
    packet = packer_->PackApplicationClose(*ae, size, version);
  } else {
    packet = packer_->PackConnectionClose(
        qerr::TransportError{.ErrorCode = qerr::InternalError,
                             .ErrorMessage = fmt::format(
                                 "connection BUG: unspecified error type (msg: {})", e.message())},
        size, version);
  }
  if (!packet.ok()) return packet.error();
  // No level with keys: nothing to write, and nothing for the record to repeat.
  if (packet->longHdrPackets.empty() && !packet->shortHdrPacket) return nullptr;
  logCoalescedPacket(*packet);
  std::span<const uint8_t> bytes = packet->buffer->Data();
  out.assign(bytes.begin(), bytes.end());
  // The send queue is closed: straight to the socket.
  return conn->Write(out, protocol::ByteCount(out.size()));
}

}  // namespace quic
