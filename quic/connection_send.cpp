// The send path: what the sent-packet handler allows now (the send mode), packed into
// datagrams, recorded, logged and handed to the send queue. Before the handshake is confirmed
// every datagram comes from the coalescing packer; afterwards 1-RTT packets are appended one by
// one, several full-size ones per buffer when the socket sends segments (GSO).
//
// Anti-amplification (RFC 9000 section 8.1): before the peer's address is validated a server
// may send at most three times what it received. The sent-packet handler only stops sending
// once that is reached, so each datagram sent before validation is also sized to the budget
// left; a budget below 1200 bytes holds the datagram back (a server's ack-eliciting Initial
// must fill 1200 bytes), until the peer's next datagram raises it.

#include <algorithm>
#include <utility>

#include "internal/logutils/frame.h"
#include "internal/protocol/params.h"
#include "internal/wire/data_blocked_frame.h"
#include "internal/wire/frame_log.h"
#include "quic/connection.h"

namespace quic {

using ackhandler::SendMode;
using protocol::ByteCount;

namespace {
// One GSO batch: the kernel takes at most 64 segments (UDP_MAX_SEGMENTS) and the largest UDP
// payload (65507 bytes over IPv4) in one send. On loopback with receive offload a batch stays
// one buffer all the way to the reader, so each send and each read costs once per batch: 45
// full-size packets per batch rather than 14 (a 20480-byte buffer) took about a quarter off
// the receiver's CPU time.
constexpr ByteCount maxGSOSegments = 64;
constexpr ByteCount maxGSOBatchBytes = 65507;

// How many bytes a batch of segments of segmentSize may hold in a buffer of capacity cap.
ByteCount gsoBatchLimit(size_t cap, ByteCount segmentSize) {
  return std::min({ByteCount(cap), maxGSOBatchBytes, maxGSOSegments * segmentSize});
}
}  // namespace

protocol::ByteCount connection::maxPacketSize() const {
  return std::min(mtuDiscoverer_->CurrentSize(), peerMaxUDPPayloadSize);
}

protocol::ByteCount connection::coalescedPacketSize() const {
  const ByteCount size = maxPacketSize();
  const ByteCount budget = sentPacketHandler->AmplificationWindow();
  if (budget >= size) return size;
  return budget >= protocol::MinInitialPacketSize ? budget : 0;
}

void connection::resetPacingDeadline() {
  const monotime t = sentPacketHandler->TimeUntilSend();
  pacingDeadline = IsZero(t) ? deadlineSendImmediately : t;
}

Error connection::triggerSending(monotime now) {
  for (;;) {
    pacingDeadline = monotime{};
    const SendMode mode = sentPacketHandler->SendMode(now);
    switch (mode) {
      case ackhandler::SendAny:
        return sendPackets(now);
      case ackhandler::SendNone:
        return nullptr;
      case ackhandler::SendPacingLimited:
        resetPacingDeadline();
        // An ACK may still go out while pacing holds data back.
        return maybeSendAckOnlyPacket(now);
      case ackhandler::SendAck:
        return maybeSendAckOnlyPacket(now);
      case ackhandler::SendPTOInitial:
      case ackhandler::SendPTOHandshake:
      case ackhandler::SendPTOAppData: {
        // A probe that the anti-amplification budget cannot hold waits for the peer.
        if (!handshakeConfirmed && coalescedPacketSize() == 0) return nullptr;
        const protocol::EncryptionLevel level =
            mode == ackhandler::SendPTOInitial     ? protocol::EncryptionInitial
            : mode == ackhandler::SendPTOHandshake ? protocol::EncryptionHandshake
                                                   : protocol::Encryption1RTT;
        if (Error err = sendProbePacket(level, now)) return err;
        if (sendQueue_->WouldBlock()) {
          scheduleSending();
          return nullptr;
        }
        continue;
      }
      default:
        return Errorf("BUG: invalid send mode {}", int(mode));
    }
  }
}

Error connection::sendPackets(monotime now) {
  if (handshakeConfirmed && mtuDiscoverer_->ShouldSendProbe(now)) {
    // A probe never shares its datagram; the loop comes back at once for the other data.
    auto [ping, size] = mtuDiscoverer_->GetPing(now);
    auto p = packer_->PackMTUProbePacket(std::move(ping), size, version);
    if (!p.ok()) return p.error();
    sendShortHeaderPacket(std::move(*p), now);
    pacingDeadline = deadlineSendImmediately;
    return nullptr;
  }

  if (auto [blocked, offset] = connFlowController->IsNewlyBlocked(); blocked) {
    queueFrame(wire::DataBlockedFrame{.MaximumData = offset});
  }
  windowUpdateQueue_->QueueAll();
  if (auto f =
          cryptoStreamManager_->GetPostHandshakeData(protocol::MaxPostHandshakeCryptoFrameSize)) {
    queueFrame(std::move(*f));
  }

  if (!handshakeConfirmed) {
    const ByteCount size = coalescedPacketSize();
    if (size == 0) return nullptr;
    auto packet = packer_->PackCoalescedPacket(false, size, now, version);
    if (!packet.ok()) return packet.error();
    if (!*packet) return nullptr;
    sentFirstPacket = true;
    if (Error err = sendPackedCoalescedPacket(std::move(**packet), now)) return err;
    // One coalesced datagram per iteration; the loop comes back at once when more may go.
    const SendMode mode = sentPacketHandler->SendMode(now);
    if (mode == ackhandler::SendPacingLimited) {
      resetPacingDeadline();
    } else if (mode == ackhandler::SendAny) {
      pacingDeadline = deadlineSendImmediately;
    }
    return nullptr;
  }

  if (conn->capabilities().GSO) return sendPacketsWithGSO(now);
  return sendPacketsWithoutGSO(now);
}

Error connection::sendPacketsWithoutGSO(monotime now) {
  for (;;) {
    packetBufferRef buf = getPacketBuffer();
    auto size = appendPacket(*buf, maxPacketSize(), now);
    if (!size.ok()) {
      if (size.error() == errNothingToPack) return nullptr;
      return size.error();
    }
    sendQueue_->Send(std::move(buf), *size);
    if (sendQueue_->WouldBlock()) return nullptr;
    const SendMode mode = sentPacketHandler->SendMode(now);
    if (mode == ackhandler::SendPacingLimited) {
      resetPacingDeadline();
      return nullptr;
    }
    if (mode != ackhandler::SendAny) return nullptr;
    // Received packets go first; sending resumes in the next iteration.
    if (receivedPackets.Size() > 0) {
      pacingDeadline = deadlineSendImmediately;
      return nullptr;
    }
  }
}

Error connection::sendPacketsWithGSO(monotime now) {
  const ByteCount maxSize = maxPacketSize();
  packetBufferRef buf = getBatchPacketBuffer();
  const ByteCount limit = gsoBatchLimit(buf->Cap(), maxSize);
  for (;;) {
    bool last = false;
    auto size = appendPacket(*buf, maxSize, now);
    if (!size.ok()) {
      if (size.error() != errNothingToPack) return size.error();
      if (buf->Len() == 0) return nullptr;  // the empty buffer goes back to its pool
      last = true;
    }
    if (!last) {
      const SendMode mode = sentPacketHandler->SendMode(now);
      if (mode == ackhandler::SendPacingLimited) resetPacingDeadline();
      if (mode != ackhandler::SendAny) last = true;
    }
    // Full-size packets go back to back into the same buffer while another one fits; a batch
    // ends at the first shorter packet.
    if (!last && *size == maxSize && limit - ByteCount(buf->Len()) >= maxSize) continue;
    sendQueue_->Send(std::move(buf), maxSize);
    if (last || sendQueue_->WouldBlock()) return nullptr;
    if (receivedPackets.Size() > 0) {
      pacingDeadline = deadlineSendImmediately;
      return nullptr;
    }
    buf = getBatchPacketBuffer();
  }
}

Result<ByteCount> connection::appendPacket(packetBuffer& buf, ByteCount maxSize, monotime now) {
  const size_t before = buf.Len();
  auto p = packer_->AppendPacket(buf, maxSize, now, version);
  if (!p.ok()) return p.error();
  const auto size = ByteCount(buf.Len() - before);
  logShortHeaderPacket(p->DestConnID, p->Ack, p->Frames, p->StreamFrames, p->PacketNumber,
                       p->PacketNumberLen, p->KeyPhase, size, false);
  registerPackedShortHeaderPacket(*p, now);
  return size;
}

Error connection::maybeSendAckOnlyPacket(monotime now) {
  if (!handshakeConfirmed) {
    const ByteCount size = coalescedPacketSize();
    if (size == 0) return nullptr;
    auto packet = packer_->PackCoalescedPacket(true, size, now, version);
    if (!packet.ok()) return packet.error();
    if (!*packet) return nullptr;
    return sendPackedCoalescedPacket(std::move(**packet), now);
  }
  auto p = packer_->PackAckOnlyPacket(maxPacketSize(), now, version);
  if (!p.ok()) {
    if (p.error() == errNothingToPack) return nullptr;
    return p.error();
  }
  sendShortHeaderPacket(std::move(*p), now);
  return nullptr;
}

void connection::sendShortHeaderPacket(packedShortHeaderPacket p, monotime now) {
  const auto len = ByteCount(p.buffer->Len());
  logShortHeaderPacket(p.packet.DestConnID, p.packet.Ack, p.packet.Frames, p.packet.StreamFrames,
                       p.packet.PacketNumber, p.packet.PacketNumberLen, p.packet.KeyPhase, len,
                       false);
  registerPackedShortHeaderPacket(p.packet, now);
  sendQueue_->Send(std::move(p.buffer), len);
}

Error connection::sendProbePacket(protocol::EncryptionLevel level, monotime now) {
  const ByteCount size = handshakeConfirmed ? maxPacketSize() : coalescedPacketSize();
  std::optional<coalescedPacket> packet;
  // Data of outstanding packets first, oldest first, until one of them yields a packet.
  while (sentPacketHandler->QueueProbePacket(level)) {
    auto p = packer_->MaybePackProbePacket(level, size, now, version);
    if (!p.ok()) return p.error();
    if (*p) {
      packet = std::move(*p);
      break;
    }
  }
  if (!packet) {
    retransmissionQueue_->AddPing(level);
    auto p = packer_->MaybePackProbePacket(level, size, now, version);
    if (!p.ok()) return p.error();
    packet = std::move(*p);
  }
  if (!packet || (packet->longHdrPackets.empty() && !packet->shortHdrPacket)) {
    return Errorf("connection BUG: couldn't pack {} probe packet", protocol::String(level));
  }
  return sendPackedCoalescedPacket(std::move(*packet), now);
}

void connection::recordSentPacket(monotime now, protocol::PacketNumber pn,
                                  const wire::AckFrame* ack,
                                  std::vector<ackhandler::StreamFrame>& streamFrames,
                                  std::vector<ackhandler::Frame>& frames,
                                  protocol::EncryptionLevel level, ByteCount length, bool mtuProbe,
                                  bool ackEliciting) {
  // The first ack-eliciting packet after the last one received starts the idle period anew.
  if (IsZero(firstAckElicitingPacketAfterIdleSentTime) && ackEliciting) {
    firstAckElicitingPacketAfterIdleSentTime = now;
  }
  const protocol::PacketNumber largestAcked =
      ack != nullptr ? ack->LargestAcked() : protocol::InvalidPacketNumber;
  sentPacketHandler->SentPacket(now, pn, largestAcked, std::move(streamFrames), std::move(frames),
                                level, length, mtuProbe);
}

void connection::registerPackedShortHeaderPacket(const shortHeaderPacket& p, monotime now) {
  recordSentPacket(now, p.PacketNumber, p.Ack, *p.StreamFrames, *p.Frames, protocol::Encryption1RTT,
                   p.Length, p.IsPathMTUProbePacket, p.IsAckEliciting());
  connIDManager_->SentPacket();
}

Error connection::sendPackedCoalescedPacket(coalescedPacket packet, monotime now) {
  logCoalescedPacket(packet);
  for (longHeaderPacket& p : packet.longHdrPackets) {
    const protocol::EncryptionLevel level = p.EncryptionLevel();
    recordSentPacket(now, p.header.PacketNumber, p.ack, *p.streamFrames, *p.frames, level, p.length,
                     false, p.IsAckEliciting());
    // A client drops its Initial keys once it sent a Handshake packet (RFC 9001 4.9.1).
    if (perspective == protocol::PerspectiveClient && level == protocol::EncryptionHandshake) {
      if (Error err = dropEncryptionLevel(protocol::EncryptionInitial)) return err;
    }
  }
  if (packet.shortHdrPacket) {
    const shortHeaderPacket& p = *packet.shortHdrPacket;
    recordSentPacket(now, p.PacketNumber, p.Ack, *p.StreamFrames, *p.Frames,
                     protocol::Encryption1RTT, p.Length, p.IsPathMTUProbePacket,
                     p.IsAckEliciting());
  }
  connIDManager_->SentPacket();
  const auto len = ByteCount(packet.buffer->Len());
  sendQueue_->Send(std::move(packet.buffer), len);
  return nullptr;
}

// ---- Logging and tracing of sent packets. Nothing is built unless debug logging or a tracer
// is on.

void connection::logCoalescedPacket(const coalescedPacket& packet) {
  if (logger.Debug()) {
    if (packet.longHdrPackets.empty() && packet.shortHdrPacket) {
      const shortHeaderPacket& p = *packet.shortHdrPacket;
      logShortHeaderPacket(p.DestConnID, p.Ack, p.Frames, p.StreamFrames, p.PacketNumber,
                           p.PacketNumberLen, p.KeyPhase, ByteCount(packet.buffer->Len()), false);
      return;
    }
    if (packet.longHdrPackets.size() > 1) {
      logger.Debugf("-> Sending coalesced packet ({} parts, {} bytes) for connection {}",
                    packet.longHdrPackets.size(), packet.buffer->Len(), logID);
    } else if (!packet.longHdrPackets.empty()) {
      const longHeaderPacket& p = packet.longHdrPackets.front();
      logger.Debugf("-> Sending packet {} ({} bytes) for connection {}, {}", p.header.PacketNumber,
                    packet.buffer->Len(), logID, protocol::String(p.EncryptionLevel()));
    }
  } else if (!tracer) {
    return;
  } else if (packet.longHdrPackets.empty() && packet.shortHdrPacket) {
    const shortHeaderPacket& p = *packet.shortHdrPacket;
    logShortHeaderPacket(p.DestConnID, p.Ack, p.Frames, p.StreamFrames, p.PacketNumber,
                         p.PacketNumberLen, p.KeyPhase, ByteCount(packet.buffer->Len()), false);
    return;
  }
  for (const longHeaderPacket& p : packet.longHdrPackets)
    logLongHeaderPacket(p);
  if (packet.shortHdrPacket) {
    const shortHeaderPacket& p = *packet.shortHdrPacket;
    logShortHeaderPacket(p.DestConnID, p.Ack, p.Frames, p.StreamFrames, p.PacketNumber,
                         p.PacketNumberLen, p.KeyPhase, p.Length, true);
  }
}

namespace {

// The tracer's form of a packet's frames: the control frames, then the STREAM frames.
std::vector<logging::Frame> convertFrames(
    const std::vector<ackhandler::Frame>* frames,
    const std::vector<ackhandler::StreamFrame>* streamFrames) {
  std::vector<logging::Frame> out;
  out.reserve((frames ? frames->size() : 0) + (streamFrames ? streamFrames->size() : 0));
  if (frames) {
    for (const ackhandler::Frame& f : *frames)
      out.push_back(logutils::ConvertFrame(f.Frame));
  }
  if (streamFrames) {
    for (const ackhandler::StreamFrame& f : *streamFrames) {
      const wire::StreamFrame& s = *f.Frame;
      out.push_back(logging::StreamFrame{
          .StreamID = s.StreamID, .Offset = s.Offset, .Length = s.DataLen(), .Fin = s.Fin});
    }
  }
  return out;
}

void logFrames(const utils::Logger& logger, const wire::AckFrame* ack,
               const std::vector<ackhandler::Frame>* frames,
               const std::vector<ackhandler::StreamFrame>* streamFrames) {
  if (ack != nullptr) wire::LogFrame(logger, wire::Frame(const_cast<wire::AckFrame*>(ack)), true);
  if (frames) {
    for (const ackhandler::Frame& f : *frames)
      wire::LogFrame(logger, f.Frame, true);
  }
  if (streamFrames) {
    for (const ackhandler::StreamFrame& f : *streamFrames) {
      wire::StreamFramePtr copy = wire::GetStreamFrame();
      copy->StreamID = f.Frame->StreamID;
      copy->Offset = f.Frame->Offset;
      copy->Fin = f.Frame->Fin;
      copy->DataLenPresent = f.Frame->DataLenPresent;
      copy->Data = f.Frame->Data;
      wire::LogFrame(logger, wire::Frame(std::move(copy)), true);
    }
  }
}

}  // namespace

void connection::logLongHeaderPacket(const longHeaderPacket& p) {
  if (logger.Debug()) {
    p.header.Log(logger);
    logFrames(logger, p.ack, p.frames, p.streamFrames);
  }
  if (tracer) {
    tracer->SentLongHeaderPacket(p.header, p.length, p.ack,
                                 convertFrames(p.frames, p.streamFrames));
  }
}

void connection::logShortHeaderPacket(const protocol::ConnectionID& destConnID,
                                      const wire::AckFrame* ack,
                                      const std::vector<ackhandler::Frame>* frames,
                                      const std::vector<ackhandler::StreamFrame>* streamFrames,
                                      protocol::PacketNumber pn, protocol::PacketNumberLen pnLen,
                                      protocol::KeyPhaseBit kp, ByteCount size, bool coalesced) {
  if (logger.Debug()) {
    if (!coalesced) {
      logger.Debugf("-> Sending packet {} ({} bytes) for connection {}, 1-RTT", pn, size, logID);
    }
    wire::LogShortHeader(logger, destConnID, pn, pnLen, kp);
    logFrames(logger, ack, frames, streamFrames);
  }
  if (tracer) {
    tracer->SentShortHeaderPacket(logging::ShortHeader{.DestConnectionID = destConnID,
                                                       .PacketNumber = pn,
                                                       .PacketNumberLen = pnLen,
                                                       .KeyPhase = kp},
                                  size, ack, convertFrames(frames, streamFrames));
  }
}

}  // namespace quic
