// The receive path: one datagram from the inbox to its decrypted packets. Coalesced packets,
// the client's Version Negotiation and Retry handling, unpack errors, the queue of packets
// waiting for keys, duplicates and the bookkeeping of the first packet.
//
// Buffers: a datagram arrives with one buffer reference. Every packet taken from it gets a
// reference of its own (Clone), which its handler gives up when it returns, unless the packet
// waits in the undecryptable queue, which then owns it; the buffer goes back to its pool with
// the last reference. Nothing of the packet data is copied: the unpacker decrypts in place.

#include <algorithm>
#include <utility>

#include "internal/handshake/retry.h"
#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "internal/wire/extended_header.h"
#include "internal/wire/frame_log.h"
#include "internal/wire/version_negotiation.h"
#include "quic/connection.h"

namespace quic {

using logging::PacketType;
using protocol::ConnectionID;

namespace {

// Used for log text alone. Values without a case, such as the not-yet-determined type, come out as
// "unknown".
std::string packetTypeText(PacketType pt) {
  switch (pt) {
    case logging::PacketTypeInitial:
      return "Initial";
    case logging::PacketTypeHandshake:
      return "Handshake";
    case logging::PacketTypeRetry:
      return "Retry";
    case logging::PacketType0RTT:
      return "0-RTT";
    case logging::PacketTypeVersionNegotiation:
      return "Version Negotiation";
    case logging::PacketType1RTT:
      return "1-RTT";
    case logging::PacketTypeStatelessReset:
      return "stateless reset";
    default:
      return "unknown";
  }
}

// A view of the bytes of part inside data (part is a subspan of data, as ParsePacket returns).
std::span<uint8_t> mutableView(std::span<uint8_t> data, std::span<const uint8_t> part) {
  // Rebuilds a writable span from the read-only one that ParsePacket returns, because unpacking
  // writes into the bytes. The offset is a pointer difference: with a part starting 300 bytes into
  // a 1200-byte data, the result is data.subspan(300, part.size()). A part that begins before data
  // would give a negative difference, which wraps to a huge size_t.
  return data.subspan(size_t(part.data() - data.data()), part.size());
}

}  // namespace

void connection::tracePacketDropped(PacketType pt, protocol::ByteCount size,
                                    logging::PacketDropReason reason) {
  if (tracer) tracer->DroppedPacket(pt, size, reason);
}

// Does no parsing: it queues the datagram and wakes the connection, and handlePacketImpl takes the
// packets apart later. The wake comes after the push, so whoever is woken finds the datagram
// already in the queue.
void connection::handlePacket(receivedPacket p) {
  if (!receivedPackets.Push(p)) {
    // Full (or closed: the connection is gone, and the datagram only goes back to its pool).
    if (!closeOnce.load(std::memory_order_acquire)) {
      // The type is reported as not determined because no byte of the datagram has been looked at
      // yet.
      tracePacketDropped(logging::PacketTypeNotDetermined, p.Size(),
                         logging::PacketDropDOSPrevention);
    }
    return;  // p's buffer reference is given up here
  }
  wake();
}

// Walks through the packets of one datagram, front to back. Returns true if at least one of them
// was processed, so one dropped part does not hide the success of another. Packets put aside for
// later decryption do not count as processed.
bool connection::handlePacketImpl(receivedPacket rp) {
  // The whole datagram is credited before any packet is examined, so dropped packets count as
  // well. On a server whose peer address is not yet validated, this is what raises the budget that
  // the send path reads through AmplificationWindow.
  sentPacketHandler->ReceivedBytes(rp.Size());
  if (wire::IsVersionNegotiationPacket(rp.data)) {
    handleVersionNegotiationPacket(rp);
    return false;
  }

  bool processed = false;
  int counter = 0;
  ConnectionID lastConnID;
  std::span<uint8_t> data = rp.data;
  while (!data.empty()) {
    // All packets of a datagram must carry the same destination connection ID. The first one has
    // nothing to be compared with, so the check starts with the second. A mismatch or a parse
    // error abandons everything that is left, and the traced size is therefore that of the whole
    // remainder.
    if (counter > 0) {
      auto id = wire::ParseConnectionID(data, srcConnIDLen);
      if (!id.ok()) {
        tracePacketDropped(logging::PacketTypeNotDetermined, protocol::ByteCount(data.size()),
                           logging::PacketDropHeaderParseError);
        logger.Debugf("error parsing packet, couldn't parse connection ID: {}", id.error());
        break;
      }
      if (*id != lastConnID) {
        tracePacketDropped(logging::PacketTypeNotDetermined, protocol::ByteCount(data.size()),
                           logging::PacketDropUnknownConnectionID);
        logger.Debugf("coalesced packet has different destination connection ID: {}, expected {}",
                      id->String(), lastConnID.String());
        break;
      }
    }

    if (wire::IsLongHeaderPacket(data[0])) {
      std::span<const uint8_t> packet, rest;
      // On success, packet covers this packet alone and rest the bytes after it. On failure the
      // end of the packet is unknown, so there is no place to resume from and the loop stops.
      if (Error err = wire::ParsePacket(data, longHeader, packet, rest)) {
        tracePacketDropped(logging::PacketTypeNotDetermined, protocol::ByteCount(data.size()),
                           err == wire::ErrUnsupportedVersion
                               ? logging::PacketDropUnsupportedVersion
                               : logging::PacketDropHeaderParseError);
        logger.Debugf("error parsing packet: {}", err);
        break;
      }
      lastConnID = longHeader.DestConnectionID;
      // data has not been advanced yet, so the traced size covers this packet and all that follows
      // it.
      if (longHeader.Version != version) {
        tracePacketDropped(logging::PacketTypeFromHeader(longHeader),
                           protocol::ByteCount(data.size()), logging::PacketDropUnexpectedVersion);
        logger.Debugf("Dropping packet with version {:x}. Expected {:x}.", longHeader.Version.value,
                      version.value);
        break;
      }
      // Counts packets whose header was accepted, whether or not they can be decrypted later. An
      // Initial dropped for missing keys still leaves the counter at 1, and the Handshake packet
      // behind it is still compared with lastConnID.
      counter++;
      if (logger.Debug() && (counter > 1 || !rest.empty())) {
        logger.Debugf("Parsed a coalesced packet. Part {}: {} bytes. Remaining: {} bytes.", counter,
                      packet.size(), rest.size());
      }
      receivedPacket part = rp.Clone();
      // Both views are offsets into the present data, so part.data has to be set before data moves
      // on. For 1200 bytes holding packets of 300 and 900, part.data becomes the first 300 and
      // data the last 900; with the two lines swapped, the offset of packet would be negative.
      part.data = mutableView(data, packet);
      data = mutableView(data, rest);
      if (handleLongHeaderPacket(std::move(part), longHeader)) processed = true;
      continue;
    }

    // A short-header packet always ends the datagram.
    ConnectionID destConnID;
    if (counter == 0) {
      auto id = wire::ParseConnectionID(data, srcConnIDLen);
      if (!id.ok()) {
        tracePacketDropped(logging::PacketType1RTT, protocol::ByteCount(data.size()),
                           logging::PacketDropHeaderParseError);
        logger.Debugf("error parsing packet, couldn't parse connection ID: {}", id.error());
        break;
      }
      destConnID = *id;
    } else {
      // The check at the top of the loop has already shown that this packet's ID equals
      // lastConnID, so it need not be parsed again.
      destConnID = lastConnID;
    }
    receivedPacket part = rp.Clone();
    part.data = data;
    if (handleShortHeaderPacket(std::move(part), destConnID)) processed = true;
    break;
  }
  return processed;  // rp's reference goes here: the buffer returns once the last is gone
}

// Filters, decrypts and processes one long-header packet; true means that its frames were handled,
// or that a Retry was accepted. Retry branches off first because it has no packet number and no
// encrypted payload, so the unpacker has nothing to do for it.
bool connection::handleLongHeaderPacket(receivedPacket p, const wire::Header& hdr) {
  if (hdr.Type == protocol::PacketTypeRetry) return handleRetryPacket(hdr, p.data);

  // Once the first packet was processed, Initials must come from the ID we switched to.
  if (receivedFirstPacket && hdr.Type == protocol::PacketTypeInitial &&
      hdr.SrcConnectionID != handshakeDestConnID) {
    tracePacketDropped(logging::PacketTypeInitial, p.Size(),
                       logging::PacketDropUnknownConnectionID);
    logger.Debugf(
        "Dropping Initial packet ({} bytes) with unexpected source connection ID: {} (expected {})",
        p.Size(), hdr.SrcConnectionID.String(), handshakeDestConnID.String());
    return false;
  }
  // A server never sends 0-RTT packets.
  if (perspective == protocol::PerspectiveClient && hdr.Type == protocol::PacketType0RTT) {
    tracePacketDropped(logging::PacketType0RTT, p.Size(), logging::PacketDropKeyUnavailable);
    return false;
  }

  auto packet = unpacker_->UnpackLongHeader(hdr, p.rcvTime, p.data, version);
  if (!packet.ok()) {
    // The record p may be moved into the undecryptable queue by this call, so it must not be used
    // afterwards.
    handleUnpackError(packet.error(), p, logging::PacketTypeFromHeader(hdr));
    return false;
  }
  const protocol::EncryptionLevel level = packet->encryptionLevel;
  if (logger.Debug()) {
    logger.Debugf("<- Reading packet {} ({} bytes) for connection {}, {}", packet->hdr.PacketNumber,
                  p.Size(), hdr.DestConnectionID.String(), protocol::String(level));
    packet->hdr.Log(logger);
  }
  // The packet number is hidden by header protection, so this check can only follow unpacking, and
  // it must come before the frames take effect a second time. The level is part of the key, since
  // Initial and Handshake packets number independently: both may have a packet 0.
  if (receivedPacketHandler->IsPotentiallyDuplicate(packet->hdr.PacketNumber, level)) {
    logger.Debugf("Dropping (potentially) duplicate packet.");
    tracePacketDropped(logging::PacketTypeFromHeader(hdr), p.Size(), logging::PacketDropDuplicate);
    return false;
  }
  if (Error err = handleUnpackedLongHeaderPacket(*packet, p.ecn, p.rcvTime, p.Size())) {
    closeLocal(err);
    return false;
  }
  return true;
}

// The 1-RTT counterpart of handleLongHeaderPacket, with the same order: unpack, check for a
// duplicate, process. The connection ID serves logging, tracing and frame handling; the unpacker
// is not given it.
bool connection::handleShortHeaderPacket(receivedPacket p, const ConnectionID& destConnID) {
  auto packet = unpacker_->UnpackShortHeader(p.rcvTime, p.data);
  if (!packet.ok()) {
    handleUnpackError(packet.error(), p, logging::PacketType1RTT);
    return false;
  }
  if (logger.Debug()) {
    logger.Debugf("<- Reading packet {} ({} bytes) for connection {}, 1-RTT", packet->pn, p.Size(),
                  destConnID.String());
    wire::LogShortHeader(logger, destConnID, packet->pn, packet->pnLen, packet->kp);
  }
  if (receivedPacketHandler->IsPotentiallyDuplicate(packet->pn, protocol::Encryption1RTT)) {
    logger.Debugf("Dropping (potentially) duplicate packet.");
    tracePacketDropped(logging::PacketType1RTT, p.Size(), logging::PacketDropDuplicate);
    return false;
  }
  if (Error err =
          handleUnpackedShortHeaderPacket(destConnID, *packet, p.ecn, p.rcvTime, p.Size())) {
    closeLocal(err);
    return false;
  }
  return true;
}

// Decides whether a failed packet is queued, dropped or ends the connection. Missing or dropped
// keys, failed decryption and an unparsable header cost only the packet, since it has not been
// shown to come from the peer. Invalid reserved bits and any error not listed here close the
// connection.
bool connection::handleUnpackError(const Error& err, receivedPacket& p, PacketType pt) {
  if (err == handshake::ErrKeysDropped) {
    tracePacketDropped(pt, p.Size(), logging::PacketDropKeyUnavailable);
    logger.Debugf("Dropping {} packet ({} bytes) because we already dropped the keys.",
                  packetTypeText(pt), p.Size());
    return false;
  }
  if (err == handshake::ErrKeysNotYetAvailable) {
    tryQueueingUndecryptablePacket(p, pt);
    return true;  // also when the queue was full: the packet is gone either way
  }
  if (Is(err, wire::ErrInvalidReservedBits)) {
    closeLocal(
        qerr::TransportError{.ErrorCode = qerr::ProtocolViolation, .ErrorMessage = err.message()});
    return false;
  }
  if (err == handshake::ErrDecryptionFailed) {
    tracePacketDropped(pt, p.Size(), logging::PacketDropPayloadDecryptError);
    logger.Debugf("Dropping {} packet ({} bytes) that could not be unpacked. Error: {}",
                  packetTypeText(pt), p.Size(), err);
    return false;
  }
  if (As<headerParseError>(err) != nullptr) {
    tracePacketDropped(pt, p.Size(), logging::PacketDropHeaderParseError);
    logger.Debugf(
        "Dropping {} packet ({} bytes) for which we couldn't unpack the header. Error: {}",
        packetTypeText(pt), p.Size(), err);
    return false;
  }
  closeLocal(err);
  return false;
}

// Keeps a packet that arrived ahead of its keys, for instance a Handshake packet that overtook the
// Initial it depends on. If the packet is queued, p is left moved-from; otherwise the caller still
// owns it and gives up its buffer reference on return.
void connection::tryQueueingUndecryptablePacket(receivedPacket& p, PacketType pt) {
  if (handshakeComplete) {
    // Every level has keys or has dropped them by now, so this should not happen; a packet
    // still cannot stop the process: it is dropped.
    tracePacketDropped(pt, p.Size(), logging::PacketDropKeyUnavailable);
    logger.Debugf("Dropping {} packet ({} bytes): no keys after handshake completion",
                  packetTypeText(pt), p.Size());
    return;
  }
  // The test comes before the insertion, so the queue holds at most MaxUndecryptablePackets
  // entries. Newcomers are dropped and the packets already waiting stay.
  if (undecryptablePackets.size() >= size_t(protocol::MaxUndecryptablePackets)) {
    tracePacketDropped(pt, p.Size(), logging::PacketDropDOSPrevention);
    logger.Infof("Dropping undecryptable packet ({} bytes). Undecryptable packet queue full.",
                 p.Size());
    return;  // the caller's record gives its reference up
  }
  logger.Infof("Queueing packet ({} bytes) for later decryption", p.Size());
  if (tracer) tracer->BufferedPacket(pt, p.Size());
  // The move comes last because the log and the trace above still need p.Size(). The entry's data
  // covers this one packet, yet its reference keeps the buffer of the whole datagram in use until
  // the entry is released.
  undecryptablePackets.push_back(std::move(p));
}

// Accepts at most one Retry, on the client and before any packet was processed. Checks that need
// no cryptography come first, and no state changes until the integrity tag has matched. On success
// the connection starts over towards the server's new ID, with the token in its Initials.
bool connection::handleRetryPacket(const wire::Header& hdr, std::span<const uint8_t> data) {
  const auto size = protocol::ByteCount(data.size());
  if (perspective == protocol::PerspectiveServer) {
    tracePacketDropped(logging::PacketTypeRetry, size, logging::PacketDropUnexpectedPacket);
    logger.Debugf("Ignoring Retry.");
    return false;
  }
  if (receivedFirstPacket) {
    tracePacketDropped(logging::PacketTypeRetry, size, logging::PacketDropUnexpectedPacket);
    logger.Debugf("Ignoring Retry, since we already received a packet.");
    return false;
  }
  // This is the ID the client's Initials were sent to. The integrity tag is computed over it, so
  // it has to be read before ChangeInitialConnID replaces it further down.
  const ConnectionID destConnID = connIDManager_->Get();
  if (hdr.SrcConnectionID == destConnID) {
    tracePacketDropped(logging::PacketTypeRetry, size, logging::PacketDropUnexpectedPacket);
    logger.Debugf("Ignoring Retry, since the server didn't change the Source Connection ID.");
    return false;
  }
  if (receivedRetry) {
    logger.Debugf("Ignoring Retry, since a Retry was already received.");
    return false;
  }
  // The last 16 bytes are the integrity tag. Without this check, data.size() - 16 would wrap
  // around for a shorter packet.
  if (data.size() < 16) {
    tracePacketDropped(logging::PacketTypeRetry, size, logging::PacketDropPayloadDecryptError);
    return false;
  }
  // The tag covers all bytes before it: for a 60-byte Retry it is computed over the first 44 and
  // compared with the last 16.
  const auto tag =
      handshake::GetRetryIntegrityTag(data.first(data.size() - 16), destConnID, hdr.Version);
  if (!std::equal(tag.begin(), tag.end(), data.end() - 16)) {
    tracePacketDropped(logging::PacketTypeRetry, size, logging::PacketDropPayloadDecryptError);
    logger.Debugf("Ignoring spoofed Retry. Integrity Tag doesn't match.");
    return false;
  }

  if (logger.Debug()) {
    logger.Debugf("<- Received Retry:");
    wire::ExtendedHeader eh{.Header = hdr};
    eh.Log(logger);
    logger.Debugf("Switching destination connection ID to: {}", hdr.SrcConnectionID.String());
  }
  if (tracer) tracer->ReceivedRetry(hdr);
  receivedRetry = true;
  if (Error err = sentPacketHandler->ResetForRetry()) {
    closeLocal(err);
    return false;
  }
  // The Retry's ID is kept twice. handshakeDestConnID may change again when the server's first
  // packet is processed, and that step leaves retrySrcConnID alone.
  handshakeDestConnID = hdr.SrcConnectionID;
  retrySrcConnID = hdr.SrcConnectionID;
  // Initial keys are derived from the client's destination connection ID, so a new ID requires new
  // keys before the next Initial is sealed.
  cryptoStreamHandler->ChangeConnectionID(hdr.SrcConnectionID);
  packer_->SetToken(hdr.Token);
  if (Error err = connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID)) {
    closeLocal(err);
    return false;
  }
  // receivedFirstPacket is still false here, so the server's next Initial may bring yet another
  // source connection ID.
  scheduleSending();
  return true;
}

// Ends this connection attempt when the server does not speak the version in use: either with an
// error, if no version is shared, or with one that carries what a new attempt needs. It never
// switches the version in place.
void connection::handleVersionNegotiationPacket(const receivedPacket& p) {
  if (perspective == protocol::PerspectiveServer || receivedFirstPacket || versionNegotiated) {
    tracePacketDropped(logging::PacketTypeVersionNegotiation, p.Size(),
                       logging::PacketDropUnexpectedPacket);
    return;
  }
  auto vn = wire::ParseVersionNegotiationPacket(p.data);
  if (!vn.ok()) {
    tracePacketDropped(logging::PacketTypeVersionNegotiation, p.Size(),
                       logging::PacketDropHeaderParseError);
    logger.Debugf("Error parsing Version Negotiation packet: {}", vn.error());
    return;
  }
  // A server that lists the version in use had no reason to refuse it, so such a packet is
  // ignored. A client on version 1 that is offered versions 1 and 2 stays on version 1.
  if (std::find(vn->Versions.begin(), vn->Versions.end(), version) != vn->Versions.end()) {
    tracePacketDropped(logging::PacketTypeVersionNegotiation, p.Size(),
                       logging::PacketDropUnexpectedVersion);
    return;
  }
  logger.Infof("Received a Version Negotiation packet. Supported Versions: {}",
               protocol::FormatVersions(vn->Versions));
  if (tracer) {
    tracer->ReceivedVersionNegotiationPacket(vn->DestConnectionID, vn->SrcConnectionID,
                                             vn->Versions);
  }
  std::optional<protocol::VersionNumber> newVersion =
      protocol::ChooseSupportedVersion(config->Versions, vn->Versions);
  if (!newVersion) {
    destroyImpl(qerr::VersionNegotiationError{.Ours = config->Versions, .Theirs = vn->Versions});
    logger.Infof("No compatible QUIC version found.");
    return;
  }
  if (tracer) tracer->NegotiatedVersion(*newVersion, config->Versions, vn->Versions);
  logger.Infof("Switching to QUIC version {}.", newVersion->String());
  // Has to be read before destroyImpl. The error passes the number on, so that a new attempt can
  // continue the Initial packet numbers instead of reusing them.
  const protocol::PacketNumber nextPN =
      sentPacketHandler->PeekPacketNumber(protocol::EncryptionInitial).first;
  destroyImpl(errCloseForRecreating{.nextPacketNumber = nextPN, .nextVersion = *newVersion});
}

// Reached only by packets that were decrypted and are not known duplicates, so what is set here
// rests on authenticated data. Connection IDs are settled first, then keys and timers, then the
// frames, and last the packet is recorded as received.
Error connection::handleUnpackedLongHeaderPacket(const unpackedPacket& packet, protocol::ECN ecn,
                                                 monotime rcvTime, protocol::ByteCount size) {
  const wire::ExtendedHeader& hdr = packet.hdr;
  if (!receivedFirstPacket) {
    // From here on, Retry and Version Negotiation packets are ignored and Initials must keep their
    // source connection ID. Packets that failed to decrypt never get this far and so cannot set
    // the flag.
    receivedFirstPacket = true;
    if (!versionNegotiated && tracer) {
      const std::vector<protocol::VersionNumber> none;
      // The second argument is the client's version list and the third the server's. Each side
      // knows only its own here, so the other is passed empty.
      if (perspective == protocol::PerspectiveClient) {
        tracer->NegotiatedVersion(version, config->Versions, none);
      } else {
        tracer->NegotiatedVersion(version, none, config->Versions);
      }
    }
    if (hdr.Header.SrcConnectionID != handshakeDestConnID) {
      if (perspective == protocol::PerspectiveClient) {
        logger.Debugf("Received first packet. Switching destination connection ID to: {}",
                      hdr.Header.SrcConnectionID.String());
      }
      // A client starts with a destination ID A of its own choice; when the server's first packet
      // has source ID B, both this field and the connection ID manager move to B. A later Initial
      // from C is then dropped in handleLongHeaderPacket.
      handshakeDestConnID = hdr.Header.SrcConnectionID;
      if (Error err = connIDManager_->ChangeInitialConnID(hdr.Header.SrcConnectionID)) return err;
    }
    if (perspective == protocol::PerspectiveServer && tracer) {
      tracer->StartedConnection(conn->LocalAddr(), conn->RemoteAddr(), hdr.Header.SrcConnectionID,
                                hdr.Header.DestConnectionID);
    }
  }
  // The server's first Handshake packet validates the client's address and ends Initial.
  if (perspective == protocol::PerspectiveServer &&
      packet.encryptionLevel == protocol::EncryptionHandshake) {
    // Runs for every Handshake packet a server receives, not just the first, so
    // dropEncryptionLevel has to accept repeated calls.
    if (Error err = dropEncryptionLevel(protocol::EncryptionInitial)) return err;
  }
  lastPacketReceivedTime = rcvTime;
  // Clearing this lets recordSentPacket stamp the next ack-eliciting packet that is sent. Dropped
  // packets never reach these lines and so do not extend the idle period.
  firstAckElicitingPacketAfterIdleSentTime = monotime{};
  keepAlivePingSent = false;

  // Uses tracer unchecked, so it is handed to handleFrames only when a tracer is set; otherwise an
  // empty frameReport goes in.
  auto trace = [this, &hdr, size](std::vector<logging::Frame>&& frames) {
    tracer->ReceivedLongHeaderPacket(hdr, size, std::move(frames));
  };
  auto ackEliciting = handleFrames(packet.data, hdr.Header.DestConnectionID, packet.encryptionLevel,
                                   tracer ? frameReport(trace) : frameReport());
  // The frames come before ReceivedPacket: a packet whose frames fail is never recorded and so not
  // acknowledged, since an ACK tells the peer that the contents were processed.
  if (!ackEliciting.ok()) return ackEliciting.error();
  return receivedPacketHandler->ReceivedPacket(hdr.PacketNumber, ecn, packet.encryptionLevel,
                                               rcvTime, *ackEliciting);
}

// Needs none of the first-packet steps of the long-header variant, because 1-RTT keys exist only
// after handshake packets were exchanged. Otherwise the order is the same: timers, frames, then
// the record for acknowledgment and duplicate detection.
Error connection::handleUnpackedShortHeaderPacket(const ConnectionID& destConnID,
                                                  const unpackedShortHeaderPacket& packet,
                                                  protocol::ECN ecn, monotime rcvTime,
                                                  protocol::ByteCount size) {
  lastPacketReceivedTime = rcvTime;
  firstAckElicitingPacketAfterIdleSentTime = monotime{};
  keepAlivePingSent = false;

  // Holds destConnID and packet by reference, so it must not be kept beyond this call.
  auto trace = [this, &destConnID, &packet, size](std::vector<logging::Frame>&& frames) {
    tracer->ReceivedShortHeaderPacket(logging::ShortHeader{.DestConnectionID = destConnID,
                                                           .PacketNumber = packet.pn,
                                                           .PacketNumberLen = packet.pnLen,
                                                           .KeyPhase = packet.kp},
                                      size, std::move(frames));
  };
  auto ackEliciting = handleFrames(packet.data, destConnID, protocol::Encryption1RTT,
                                   tracer ? frameReport(trace) : frameReport());
  if (!ackEliciting.ok()) return ackEliciting.error();
  return receivedPacketHandler->ReceivedPacket(packet.pn, ecn, protocol::Encryption1RTT, rcvTime,
                                               *ackEliciting);
}

}  // namespace quic
