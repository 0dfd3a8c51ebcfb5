// Packet assembly: headers, padding, the payload's encoding, sealing and header protection.
//
// A packet's plaintext (header and payload) is encoded into the packer's scratch buffer by the
// frames' own writers; sealing then writes the ciphertext from there straight into the packet
// buffer, after the header was copied in. That is the same single pass over the data as sealing
// in place, and the packet buffer is only ever written through a bufferWriter, which refuses
// what does not fit.

#include <algorithm>
#include <utility>

#include "internal/protocol/params.h"
#include "internal/wire/short_header.h"
#include "quic/buffer_writer.h"
#include "quic/packet_packer.h"

namespace quic {

using protocol::ByteCount;
using protocol::EncryptionLevel;

namespace {

// Header protection samples 16 bytes from 4 bytes after the packet number's start, so packet
// number and payload together must take at least 4 bytes: the padding that ensures it.
ByteCount minPayloadPadding(ByteCount payloadLen, protocol::PacketNumberLen pnLen) {
  const ByteCount min = 4 - ByteCount(pnLen);
  return payloadLen < min ? min - payloadLen : 0;
}

constexpr size_t sampleOffset = 4;
constexpr size_t sampleLen = 16;

Error packetTooLarge(ByteCount size, ByteCount allowed) {
  return Errorf("PacketPacker BUG: packet too large ({} bytes, allowed {} bytes)", size, allowed);
}

}  // namespace

ByteCount longHeaderPacketLength(const wire::ExtendedHeader& hdr, ByteCount payloadLen,
                                 protocol::VersionNumber v) {
  return hdr.GetLength(v) + payloadLen + minPayloadPadding(payloadLen, hdr.PacketNumberLen);
}

ByteCount shortHeaderPacketLength(const protocol::ConnectionID& connID,
                                  protocol::PacketNumberLen pnLen, ByteCount payloadLen) {
  return wire::ShortHeaderLen(connID, pnLen) + payloadLen + minPayloadPadding(payloadLen, pnLen);
}

wire::ExtendedHeader packetPacker::getLongHeader(EncryptionLevel level, protocol::VersionNumber v) {
  auto [pn, pnLen] = pnManager.PeekPacketNumber(level);
  wire::ExtendedHeader hdr;
  hdr.PacketNumber = pn;
  hdr.PacketNumberLen = pnLen;
  hdr.Header.Version = v;
  hdr.Header.SrcConnectionID = srcConnID;
  hdr.Header.DestConnectionID = getDestConnID();
  switch (level) {
    case protocol::EncryptionInitial:
      hdr.Header.Type = protocol::PacketTypeInitial;
      hdr.Header.Token = token;
      break;
    case protocol::EncryptionHandshake:
      hdr.Header.Type = protocol::PacketTypeHandshake;
      break;
    case protocol::Encryption0RTT:
      hdr.Header.Type = protocol::PacketType0RTT;
      break;
    default:
      fatal("unknown encryption level");
  }
  return hdr;
}

ByteCount packetPacker::initialPaddingLen(const std::vector<ackhandler::Frame>& frames,
                                          ByteCount currentSize, ByteCount maxPacketSize) const {
  // RFC 9000 section 14.1: a client pads every Initial, a server only ack-eliciting ones.
  if (perspective == protocol::PerspectiveServer && !ackhandler::HasAckElicitingFrames(frames)) {
    return 0;
  }
  if (currentSize >= maxPacketSize) return 0;
  return maxPacketSize - currentSize;
}

Result<longHeaderPacket> packetPacker::appendLongHeaderPacket(
    packetBuffer& buffer, wire::ExtendedHeader hdr, const payload& pl, ByteCount padding,
    EncryptionLevel level, handshake::LongHeaderSealer& sealer, ByteCount maxPacketSize,
    protocol::VersionNumber v) {
  const protocol::PacketNumberLen pnLen = hdr.PacketNumberLen;
  const ByteCount paddingLen = padding + minPayloadPadding(pl.length, pnLen);
  const ByteCount overhead = ByteCount(sealer.Overhead());
  const ByteCount packetLen = hdr.GetLength(v) + pl.length + paddingLen + overhead;
  // Checked before anything is written (the Length field has room for 16383 only).
  if (packetLen > maxPacketSize) return packetTooLarge(packetLen, maxPacketSize);
  hdr.Header.Length = ByteCount(pnLen) + overhead + pl.length + paddingLen;

  scratch.clear();
  if (Error err = hdr.Append(scratch, v)) return err;
  const size_t hdrLen = scratch.size();
  if (Error err = appendPacketPayload(pl, paddingLen, v)) return err;
  if (Error err = encryptPacket(buffer, sealer, hdr.PacketNumber, hdrLen, pnLen)) return err;

  const protocol::PacketNumber popped = pnManager.PopPacketNumber(level);
  if (popped != hdr.PacketNumber) {
    return Errorf(
        "packetPacker BUG: Peeked and Popped packet numbers do not match: expected {}, got {}",
        hdr.PacketNumber, popped);
  }
  return longHeaderPacket{.header = std::move(hdr),
                          .ack = pl.ack,
                          .frames = pl.frames,
                          .streamFrames = pl.streamFrames,
                          .length = packetLen};
}

Result<shortHeaderPacket> packetPacker::appendShortHeaderPacket(
    packetBuffer& buffer, const protocol::ConnectionID& connID, protocol::PacketNumber pn,
    protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp, const payload& pl, ByteCount padding,
    ByteCount maxPacketSize, handshake::LongHeaderSealer& sealer, bool isMTUProbePacket,
    protocol::VersionNumber v) {
  const ByteCount paddingLen = padding + minPayloadPadding(pl.length, pnLen);
  scratch.clear();
  if (Error err = wire::AppendShortHeader(scratch, connID, pn, pnLen, kp)) return err;
  const size_t hdrLen = scratch.size();
  if (Error err = appendPacketPayload(pl, paddingLen, v)) return err;
  const ByteCount packetLen = ByteCount(scratch.size() + sealer.Overhead());
  // An MTU probe is as large as it was asked to be; the buffer still bounds it.
  if (!isMTUProbePacket && packetLen > maxPacketSize) {
    return packetTooLarge(packetLen, maxPacketSize);
  }
  if (Error err = encryptPacket(buffer, sealer, pn, hdrLen, pnLen)) return err;

  const protocol::PacketNumber popped = pnManager.PopPacketNumber(protocol::Encryption1RTT);
  if (popped != pn) {
    return Errorf(
        "packetPacker BUG: Peeked and Popped packet numbers do not match: expected {}, got {}", pn,
        popped);
  }
  return shortHeaderPacket{.PacketNumber = pn,
                           .Frames = pl.frames,
                           .StreamFrames = pl.streamFrames,
                           .Ack = pl.ack,
                           .Length = packetLen,
                           .IsPathMTUProbePacket = isMTUProbePacket,
                           .DestConnID = connID,
                           .PacketNumberLen = pnLen,
                           .KeyPhase = kp};
}

Error packetPacker::appendPacketPayload(const payload& pl, ByteCount paddingLength,
                                        protocol::VersionNumber v) {
  const size_t start = scratch.size();
  if (pl.ack != nullptr) {
    if (Error err = pl.ack->Append(scratch, v)) return err;
  }
  // PADDING frames are zero bytes.
  scratch.resize(scratch.size() + size_t(paddingLength), 0);
  for (const ackhandler::Frame& f : *pl.frames) {
    if (Error err = wire::AppendFrame(scratch, f.Frame, v)) return err;
  }
  for (const ackhandler::StreamFrame& f : *pl.streamFrames) {
    if (Error err = f.Frame->Append(scratch, v)) return err;
  }
  const ByteCount written = ByteCount(scratch.size() - start) - paddingLength;
  if (written != pl.length) {
    return Errorf("PacketPacker BUG: payload size inconsistent (expected {}, got {} bytes)",
                  pl.length, written);
  }
  return nullptr;
}

Error packetPacker::encryptPacket(packetBuffer& buffer, handshake::LongHeaderSealer& sealer,
                                  protocol::PacketNumber pn, size_t headerLen,
                                  protocol::PacketNumberLen pnLen) {
  const std::span<const uint8_t> plaintext(scratch);
  const size_t payloadLen = plaintext.size() - headerLen;
  const size_t sealedLen = payloadLen + sealer.Overhead();

  bufferWriter w(buffer.Space(), buffer.Len());
  const size_t start = w.Len();
  std::span<uint8_t> ciphertext;
  if (headerLen + sealedLen > w.Available() || !w.Append(plaintext.first(headerLen)) ||
      !w.Reserve(sealedLen, ciphertext)) {
    return Errorf("PacketPacker BUG: a packet of {} bytes does not fit into the buffer ({} left)",
                  headerLen + sealedLen, buffer.Cap() - start);
  }
  std::span<uint8_t> packet = w.Written(start);
  sealer.Seal(ciphertext, plaintext.subspan(headerLen), pn, packet.first(headerLen));

  // Header protection (RFC 9001 section 5.4): a sample of the ciphertext masks the first byte
  // and the packet number.
  const size_t pnOffset = headerLen - pnLen;
  sealer.EncryptHeader(packet.subspan(pnOffset + sampleOffset, sampleLen), packet[0],
                       packet.subspan(pnOffset, pnLen));
  buffer.SetLen(w.Len());
  return nullptr;
}

}  // namespace quic
