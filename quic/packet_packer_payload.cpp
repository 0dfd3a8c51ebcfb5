// Payload composition: which frames go into the next packet of a level.

#include <utility>

#include "internal/protocol/params.h"
#include "internal/wire/short_header.h"
#include "quic/packet_packer.h"

namespace quic {

using protocol::ByteCount;
using protocol::EncryptionLevel;

// Returns a payload whose length stays 0 when there is nothing to send, so the caller must test
// length before using hdr: hdr is only filled once there is something to consider. Only the header
// is subtracted from maxPacketSize, not the sealer's overhead as in the 0-RTT and 1-RTT paths, so
// the limit passed in must already leave room for it.
packetPacker::payload packetPacker::maybeGetCryptoPacket(ByteCount maxPacketSize,
                                                         EncryptionLevel level, bool onlyAck,
                                                         bool ackAllowed, monotime now,
                                                         protocol::VersionNumber v,
                                                         wire::ExtendedHeader& hdr) {
  payload pl = emptyPayload(level);
  if (onlyAck) {
    if (wire::AckFrame* ack = acks.GetAckFrame(level, true, now)) {
      hdr = getLongHeader(level, v);
      // See below for an ACK frame that does not fit.
      if (const ByteCount len = ack->Length(v); len <= maxPacketSize - hdr.GetLength(v)) {
        pl.ack = ack;
        pl.length = len;
      }
    }
    return pl;
  }

  const bool initial = level == protocol::EncryptionInitial;
  // Stream, handler and retransmission calls are all picked by this one flag; every level other
  // than Initial is treated as Handshake.
  cryptoStream& stream = initial ? initialStream : handshakeStream;
  const auto& handler = initial ? initialAckHandler : handshakeAckHandler;
  const bool hasRetransmission =
      initial ? retransmissionQueue_.HasInitialData() : retransmissionQueue_.HasHandshakeData();
  const bool hasData = stream.HasData();
  // An ACK that is not yet due still rides along with data.
  wire::AckFrame* ack =
      ackAllowed ? acks.GetAckFrame(level, !hasRetransmission && !hasData, now) : nullptr;
  // Returning here leaves hdr untouched and no packet number peeked.
  if (!hasData && !hasRetransmission && ack == nullptr) return pl;

  hdr = getLongHeader(level, v);
  ByteCount remaining = maxPacketSize - hdr.GetLength(v);
  if (ack != nullptr) {
    const ByteCount ackLen = ack->Length(v);
    // An ACK frame keeps to about 1000 bytes, less than any packet's room; one that does not
    // fit (an enormous token) is left out rather than overflowing the packet.
    if (ackLen <= remaining) {
      pl.ack = ack;
      // pl.length has to equal the bytes the frames encode to, because appendPacketPayload
      // compares the two and fails the packet on a mismatch.
      pl.length += ackLen;
      remaining -= ackLen;
    }
  }

  if (hasRetransmission) {
    // Retransmissions first, and then no new data in the same packet.
    for (;;) {
      auto f = initial ? retransmissionQueue_.GetInitialFrame(remaining, v)
                       : retransmissionQueue_.GetHandshakeFrame(remaining, v);
      if (!f) break;
      // Measured before the move below, which may leave the frame without its contents.
      const ByteCount len = wire::FrameLength(*f, v);
      pl.frames->push_back({.Frame = std::move(*f), .Handler = handler});
      pl.length += len;
      remaining -= len;
    }
  } else if (hasData) {
    wire::CryptoFrame cf = stream.PopCryptoFrame(remaining);
    // An empty frame means no CRYPTO data was taken for the room left; the payload then holds the
    // ACK alone, or nothing.
    if (!cf.Data.empty()) {
      pl.length += cf.Length(v);
      pl.frames->push_back({.Frame = std::move(cf), .Handler = handler});
    }
  }
  return pl;
}

// A server gets an empty payload and an untouched hdr, since only clients send 0-RTT. The zero
// time is harmless: now is only used to fetch ACK frames, and both ACK flags are false here.
packetPacker::payload packetPacker::maybeGetAppDataPacketFor0RTT(
    handshake::LongHeaderSealer& sealer, ByteCount maxPacketSize, protocol::VersionNumber v,
    wire::ExtendedHeader& hdr) {
  if (perspective != protocol::PerspectiveClient) return emptyPayload(protocol::Encryption0RTT);
  hdr = getLongHeader(protocol::Encryption0RTT, v);
  const ByteCount maxPayloadSize = maxPacketSize - hdr.GetLength(v) - ByteCount(sealer.Overhead());
  // 0-RTT packets carry no ACK frames.
  return maybeGetAppDataPacket(maxPayloadSize, protocol::Encryption0RTT, false, false, monotime{},
                               v);
}

packetPacker::payload packetPacker::maybeGetShortHeaderPacket(handshake::ShortHeaderSealer& sealer,
                                                              ByteCount headerLength,
                                                              ByteCount maxPacketSize, bool onlyAck,
                                                              bool ackAllowed, monotime now,
                                                              protocol::VersionNumber v) {
  // With maxPacketSize 1200, an 8-byte connection ID, a 2-byte packet number and 16 bytes of
  // overhead, the header takes 11 bytes and 1173 remain for frames.
  const ByteCount maxPayloadSize = maxPacketSize - headerLength - ByteCount(sealer.Overhead());
  return maybeGetAppDataPacket(maxPayloadSize, protocol::Encryption1RTT, onlyAck, ackAllowed, now,
                               v);
}

packetPacker::payload packetPacker::maybeGetAppDataPacket(ByteCount maxPayloadSize,
                                                          EncryptionLevel level, bool onlyAck,
                                                          bool ackAllowed, monotime now,
                                                          protocol::VersionNumber v) {
  payload pl = composeNextPacket(maxPayloadSize, level, onlyAck, ackAllowed, now, v);
  // Any frame besides the ACK restarts the count, while an empty payload leaves it unchanged.
  if (!pl.frames->empty() || !pl.streamFrames->empty()) {
    numNonAckElicitingAcks = 0;
    return pl;
  }
  if (pl.ack == nullptr) return pl;
  // ACK-only packets are never acknowledged; every 20th carries a PING, so that the peer's
  // acknowledgement lets us stop acknowledging old packets.
  if (numNonAckElicitingAcks >= protocol::MaxNonAckElicitingAcks && pl.length < maxPayloadSize) {
    // If the ACK left no room for this one byte, the counter keeps growing past the limit, so the
    // next ACK-only packet with room gets the PING.
    pl.frames->push_back({.Frame = wire::PingFrame{}});
    pl.length++;
    numNonAckElicitingAcks = 0;
  } else {
    numNonAckElicitingAcks++;
  }
  return pl;
}

// Fills the packet in order of priority: ACK, one DATAGRAM frame, retransmissions, new control
// frames, then stream data. Each step is offered only maxFrameSize - pl.length, so pl.length must
// be updated after every frame added. For example, with 1173 bytes of room, a 20-byte ACK and 30
// bytes of control frames leave 1123 for stream data.
packetPacker::payload packetPacker::composeNextPacket(ByteCount maxFrameSize, EncryptionLevel level,
                                                      bool onlyAck, bool ackAllowed, monotime now,
                                                      protocol::VersionNumber v) {
  payload pl = emptyPayload(level);
  auto addAck = [&](wire::AckFrame* ack) {
    if (ack == nullptr) return;
    const ByteCount len = ack->Length(v);
    if (len > maxFrameSize) return;  // see maybeGetCryptoPacket
    pl.ack = ack;
    pl.length += len;
  };
  if (onlyAck) {
    // The level is fixed to 1-RTT whatever was passed in; this holds because the 0-RTT caller
    // never asks for an ACK.
    addAck(acks.GetAckFrame(protocol::Encryption1RTT, true, now));
    return pl;
  }

  const bool hasData = framer.HasData();
  const bool hasRetransmission = retransmissionQueue_.HasAppData();
  if (ackAllowed) {
    addAck(acks.GetAckFrame(protocol::Encryption1RTT, !hasRetransmission && !hasData, now));
  }

  if (wire::DatagramFrame* f = datagramQueue_.Peek()) {
    const ByteCount len = f->Length(v);
    // A DATAGRAM frame that does not fit waits for a later packet.
    if (len <= maxFrameSize - pl.length) {
      // No Handler is set, as DATAGRAM frames are not retransmitted when lost. The frame is moved
      // out of the queue's own entry, so the Pop below must follow before anything peeks again.
      pl.frames->push_back({.Frame = std::move(*f)});
      pl.length += len;
      datagramQueue_.Pop();
    }
  }

  if (pl.ack != nullptr && !hasData && !hasRetransmission) return pl;

  // Unlike in the crypto packets, new data may follow retransmissions in the same packet. The loop
  // stops when the queue yields nothing or the room left falls below the minimum.
  while (maxFrameSize - pl.length >= protocol::MinStreamFrameSize) {
    auto f = retransmissionQueue_.GetAppDataFrame(maxFrameSize - pl.length, v);
    if (!f) break;
    pl.length += wire::FrameLength(*f, v);
    pl.frames->push_back({.Frame = std::move(*f), .Handler = appDataAckHandler});
  }

  if (hasData) {
    // Marks where the new control frames begin. Starting the loop at 0 would also give the
    // DATAGRAM frame a handler.
    const size_t first = pl.frames->size();
    pl.length += framer.AppendControlFrames(*pl.frames, maxFrameSize - pl.length, v);
    // A lost control frame is sent again through the retransmission queue, unless it has an
    // owner of its own.
    for (size_t i = first; i < pl.frames->size(); i++) {
      if (!(*pl.frames)[i].Handler) (*pl.frames)[i].Handler = appDataAckHandler;
    }
    pl.length += framer.AppendStreamFrames(*pl.streamFrames, maxFrameSize - pl.length, v);
  }
  return pl;
}

// The packet number is only peeked here; appendShortHeaderPacket pops it after sealing, so
// returning errNothingToPack uses up no number.
Result<shortHeaderPacket> packetPacker::appendPacket(packetBuffer& buffer, bool onlyAck,
                                                     ByteCount maxPacketSize, monotime now,
                                                     protocol::VersionNumber v) {
  auto sealer = cryptoSetup.Get1RTTSealer();
  if (!sealer.ok()) return sealer.error();
  auto [pn, pnLen] = pnManager.PeekPacketNumber(protocol::Encryption1RTT);
  const protocol::ConnectionID connID = getDestConnID();
  // The header length is computed from the same connID and pnLen that are later written, which
  // keeps the size budget exact.
  payload pl = maybeGetShortHeaderPacket(**sealer, wire::ShortHeaderLen(connID, pnLen),
                                         maxPacketSize, onlyAck, true, now, v);
  if (pl.length == 0) return errNothingToPack;
  const protocol::KeyPhaseBit kp = (*sealer)->KeyPhase();
  // Zero padding is still topped up where header protection needs it: a lone PING with a 2-byte
  // packet number gets 1 byte, making 4 together.
  return appendShortHeaderPacket(buffer, connID, pn, pnLen, kp, pl, 0, maxPacketSize, **sealer,
                                 false, v);
}

}  // namespace quic
