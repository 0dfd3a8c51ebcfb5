// The packer's construction, its views of the connection's components and its public
// operations. Payload composition is in packet_packer_payload.cpp, assembly and sealing in
// packet_packer_assembly.cpp.

#include <algorithm>
#include <utility>

#include "internal/protocol/params.h"
#include "internal/wire/short_header.h"
#include "quic/packet_packer.h"
#include "quicvarint/varint.h"

namespace quic {

using handshake::ErrKeysDropped;
using handshake::ErrKeysNotYetAvailable;
using protocol::ByteCount;
using protocol::EncryptionLevel;

// Chooses what each outgoing packet carries, measures it, and only then writes it into a pooled
// buffer. The datagram-building operations share one pattern: fetch the level's sealer, peek a
// packet number, ask for a payload that fits the remaining room, and stop if there is none, before
// a buffer is taken. Small adapters forward sealers, packet numbers and ACK frames from the
// connection's own components, so key and number state stays there. Payloads point into per-level
// frame lists that the packer reuses, so a new payload for a level empties the previous one.
// Closing packets follow their own path, which builds the frames directly and shortens the reason
// until the datagram fits.
const Error errNothingToPack = NewError("nothing to pack");

namespace {

// Keeps no sealer of its own: each call goes back to the crypto setup, so keys that appear or are
// dropped between two packets show up in the next result.
class cryptoSetupSealingManager final : public sealingManager {
 public:
  explicit cryptoSetupSealingManager(handshake::CryptoSetup& cs) : cs(cs) {}
  Result<handshake::LongHeaderSealer*> Get0RTTSealer() override { return cs.Get0RTTSealer(); }
  Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override { return cs.Get1RTTSealer(); }
  Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override {
    return cs.GetHandshakeSealer();
  }
  Result<handshake::LongHeaderSealer*> GetInitialSealer() override { return cs.GetInitialSealer(); }

 private:
  handshake::CryptoSetup& cs;
};

// Splits number use into two steps. Peeking is const and lets the packer size a header and still
// give up; popping is what uses the number up. Both forward the level unchanged, so they refer to
// the same handler state.
class sentPacketHandlerNumbers final : public packetNumberManager {
 public:
  explicit sentPacketHandlerNumbers(ackhandler::SentPacketHandler& h) : h(h) {}
  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      EncryptionLevel level) const override {
    return h.PeekPacketNumber(level);
  }
  protocol::PacketNumber PopPacketNumber(EncryptionLevel level) override {
    return h.PopPacketNumber(level);
  }

 private:
  ackhandler::SentPacketHandler& h;
};

// Passes on the handler's own frame pointer without copying, so the frame's lifetime is set by the
// handler and not by this view.
class receivedPacketHandlerAcks final : public ackFrameSource {
 public:
  explicit receivedPacketHandlerAcks(ackhandler::ReceivedPacketHandler& h) : h(h) {}
  wire::AckFrame* GetAckFrame(EncryptionLevel level, bool onlyIfQueued, monotime now) override {
    return h.GetAckFrame(level, onlyIfQueued, now);
  }

 private:
  ackhandler::ReceivedPacketHandler& h;
};

// The errors that make a level's packet be left out: its keys are not there (yet).
bool skipsLevel(const Error& err) { return err == ErrKeysNotYetAvailable || err == ErrKeysDropped; }

// Whether another packet may follow in the datagram: with onlyAck only the first level that
// has an ACK due is packed; otherwise 128 bytes must be left.
bool roomForAnother(bool onlyAck, ByteCount size, ByteCount maxPacketSize) {
  // The comparison is strict. With a limit of 1252 and a minimum of 128, a size of 1123 still lets
  // another packet follow and 1124 does not. With onlyAck, the first level that yields an ACK
  // makes size nonzero and so closes the datagram to later levels.
  return onlyAck ? size == 0 : size < maxPacketSize - protocol::MinCoalescedPacketSize;
}

}  // namespace

std::unique_ptr<sealingManager> newSealingManager(handshake::CryptoSetup& cs) {
  return std::make_unique<cryptoSetupSealingManager>(cs);
}

std::unique_ptr<packetNumberManager> newPacketNumberManager(ackhandler::SentPacketHandler& h) {
  return std::make_unique<sentPacketHandlerNumbers>(h);
}

std::unique_ptr<ackFrameSource> newAckFrameSource(ackhandler::ReceivedPacketHandler& h) {
  return std::make_unique<receivedPacketHandlerAcks>(h);
}

// There is no return after the switch, so the default branch relies on fatal not coming back.
protocol::EncryptionLevel longHeaderPacket::EncryptionLevel() const {
  switch (header.Header.Type) {
    case protocol::PacketTypeInitial:
      return protocol::EncryptionInitial;
    case protocol::PacketTypeHandshake:
      return protocol::EncryptionHandshake;
    case protocol::PacketType0RTT:
      return protocol::Encryption0RTT;
    default:
      fatal("can't determine encryption level");
  }
}

// A null list counts as an empty one. The ACK has its own field and is not looked at, so a packet
// holding just an ACK gives false. The answer is read from the borrowed lists at the time of the
// call, so it must be asked before their frames are taken or the packer reuses them.
bool longHeaderPacket::IsAckEliciting() const {
  return (streamFrames != nullptr && !streamFrames->empty()) ||
         (frames != nullptr && ackhandler::HasAckElicitingFrames(*frames));
}

// Same test as for long-header packets, with the same limit on when it can be asked: once the
// borrowed lists have been emptied it gives false whatever the packet carried.
bool shortHeaderPacket::IsAckEliciting() const {
  return (StreamFrames != nullptr && !StreamFrames->empty()) ||
         (Frames != nullptr && ackhandler::HasAckElicitingFrames(*Frames));
}

// srcConnID is copied into the packer, while the components are kept as references. The three ACK
// handlers are fetched from the queue here and held as shared pointers, so later packets don't ask
// for them again.
packetPacker::packetPacker(const protocol::ConnectionID& srcConnID,
                           std::function<protocol::ConnectionID()> getDestConnID,
                           protocol::Perspective perspective, sealingManager& cryptoSetup,
                           cryptoStream& initialStream, cryptoStream& handshakeStream,
                           packetNumberManager& pnManager, frameSource& framer,
                           ackFrameSource& acks, datagramQueue& dq, retransmissionQueue& rq)
    : srcConnID(srcConnID),
      getDestConnID(std::move(getDestConnID)),
      perspective(perspective),
      cryptoSetup(cryptoSetup),
      initialStream(initialStream),
      handshakeStream(handshakeStream),
      pnManager(pnManager),
      framer(framer),
      acks(acks),
      datagramQueue_(dq),
      retransmissionQueue_(rq),
      initialAckHandler(rq.InitialAckHandler()),
      handshakeAckHandler(rq.HandshakeAckHandler()),
      appDataAckHandler(rq.AppDataAckHandler()) {
  // A packet never exceeds a packet buffer; the payload is encoded here before it is sealed.
  scratch.reserve(size_t(protocol::MaxPacketBufferSize));
}

std::unique_ptr<packer> newPacketPacker(
    const protocol::ConnectionID& srcConnID, std::function<protocol::ConnectionID()> getDestConnID,
    protocol::Perspective perspective, sealingManager& cryptoSetup, cryptoStream& initialStream,
    cryptoStream& handshakeStream, packetNumberManager& pnManager, frameSource& framer,
    ackFrameSource& acks, datagramQueue& dq, retransmissionQueue& rq) {
  return std::make_unique<packetPacker>(srcConnID, std::move(getDestConnID), perspective,
                                        cryptoSetup, initialStream, handshakeStream, pnManager,
                                        framer, acks, dq, rq);
}

// The range check comes first because the level is used as an array index, shifted by one.
// Clearing keeps the vectors' storage, which is what makes reuse cheap. It also empties any
// earlier payload or packed packet of this level, since those point at the same vectors; other
// levels are untouched, so one datagram can hold packets of several levels at once.
packetPacker::frameLists& packetPacker::listsFor(EncryptionLevel level) {
  if (level < protocol::EncryptionInitial || level > protocol::Encryption1RTT) {
    fatal("unknown encryption level");
  }
  frameLists& l = lists[level - 1];
  l.frames.clear();
  l.streamFrames.clear();
  return l;
}

// Starts a payload whose frames the caller adds by hand. ack stays null and length stays 0, so the
// caller must set length itself to match the frames it pushes.
packetPacker::payload packetPacker::emptyPayload(EncryptionLevel level) {
  frameLists& l = listsFor(level);
  return {.streamFrames = &l.streamFrames, .frames = &l.frames};
}

// Shares appendPacket with PackAckOnlyPacket; the false lets it carry more than an ACK. No buffer
// is taken here, so a caller can call it repeatedly to fill one buffer.
Result<shortHeaderPacket> packetPacker::AppendPacket(packetBuffer& buffer, ByteCount maxPacketSize,
                                                     monotime now, protocol::VersionNumber v) {
  return appendPacket(buffer, false, maxPacketSize, now, v);
}

Result<packedShortHeaderPacket> packetPacker::PackAckOnlyPacket(ByteCount maxPacketSize,
                                                                monotime now,
                                                                protocol::VersionNumber v) {
  // The buffer is taken before it is known whether an ACK is due, because appendPacket writes
  // straight into it.
  packetBufferRef buffer = getPacketBuffer();
  auto p = appendPacket(*buffer, true, maxPacketSize, now, v);
  if (!p.ok()) return p.error();  // the buffer goes back to its pool
  return packedShortHeaderPacket{.packet = std::move(*p), .buffer = std::move(buffer)};
}

// Unlike PackCoalescedPacket, this asks for one given level, so missing or dropped keys are
// returned as an error and not skipped. An empty optional means that the keys exist but there is
// nothing to send.
Result<std::optional<coalescedPacket>> packetPacker::MaybePackProbePacket(
    EncryptionLevel level, ByteCount maxPacketSize, monotime now, protocol::VersionNumber v) {
  using none = std::optional<coalescedPacket>;
  if (level == protocol::Encryption1RTT) {
    auto sealer = cryptoSetup.Get1RTTSealer();
    if (!sealer.ok()) return sealer.error();
    const protocol::KeyPhaseBit kp = (*sealer)->KeyPhase();
    const protocol::ConnectionID connID = getDestConnID();
    // Just peeked, since the attempt may still end without a packet and must not use up a number.
    // The length is needed now because it is part of the header size.
    auto [pn, pnLen] = pnManager.PeekPacketNumber(protocol::Encryption1RTT);
    const ByteCount hdrLen = wire::ShortHeaderLen(connID, pnLen);
    // What is left for frames is the limit less tag and header: with a limit of 1252, a 16-byte
    // tag and a 13-byte header, 1223 bytes. The two flags mean that the probe is not limited to an
    // ACK but may include one.
    payload pl = maybeGetAppDataPacket(maxPacketSize - ByteCount((*sealer)->Overhead()) - hdrLen,
                                       protocol::Encryption1RTT, false, true, now, v);
    // none names the optional type, not an empty value: none() is empty, while
    // none(std::move(packet)) further down holds the datagram.
    if (pl.length == 0) return none();
    coalescedPacket packet{.buffer = getPacketBuffer()};
    auto p = appendShortHeaderPacket(*packet.buffer, connID, pn, pnLen, kp, pl, 0, maxPacketSize,
                                     **sealer, false, v);
    if (!p.ok()) return p.error();
    packet.shortHdrPacket = std::move(*p);
    return none(std::move(packet));
  }
  if (level != protocol::EncryptionInitial && level != protocol::EncryptionHandshake) {
    fatal("unknown encryption level");
  }
  auto sealer = level == protocol::EncryptionInitial ? cryptoSetup.GetInitialSealer()
                                                     : cryptoSetup.GetHandshakeSealer();
  if (!sealer.ok()) return sealer.error();
  const ByteCount overhead = ByteCount((*sealer)->Overhead());
  wire::ExtendedHeader hdr;
  // Only the tag is deducted here, not the header as in the 1-RTT case: hdr is filled in by this
  // call, so its size is not known beforehand.
  payload pl = maybeGetCryptoPacket(maxPacketSize - overhead, level, false, true, now, v, hdr);
  if (pl.length == 0) return none();
  ByteCount padding = 0;
  if (level == protocol::EncryptionInitial) {
    // The frames are passed along because the need for padding depends on them. The current size
    // must include the tag, or the padded packet would exceed the limit by the tag's length. A
    // Handshake probe keeps a padding of 0.
    padding = initialPaddingLen(*pl.frames, longHeaderPacketLength(hdr, pl.length, v) + overhead,
                                maxPacketSize);
  }
  coalescedPacket packet{.buffer = getPacketBuffer()};
  auto p = appendLongHeaderPacket(*packet.buffer, std::move(hdr), pl, padding, level, **sealer,
                                  maxPacketSize, v);
  if (!p.ok()) return p.error();
  packet.longHdrPackets.push_back(std::move(*p));
  return none(std::move(packet));
}

// Works in two passes. The first chooses a payload for each level and adds up the sizes; the
// second writes the packets. They can't be merged, because padding goes into the Initial, which is
// written first but must know the size of everything behind it.
Result<std::optional<coalescedPacket>> packetPacker::PackCoalescedPacket(
    bool onlyAck, ByteCount maxPacketSize, monotime now, protocol::VersionNumber v) {
  using none = std::optional<coalescedPacket>;
  // size: the bytes of the packets chosen so far, each with its tag.
  ByteCount size = 0;

  handshake::LongHeaderSealer* initialSealer = nullptr;
  wire::ExtendedHeader initialHdr;
  payload initialPayload;
  // Only dropped keys let the Initial level be passed over. Initial keys that are not yet
  // available are returned as an error here, while the later levels skip both cases.
  if (auto s = cryptoSetup.GetInitialSealer(); s.ok()) {
    initialSealer = *s;
    const ByteCount overhead = ByteCount(initialSealer->Overhead());
    initialPayload = maybeGetCryptoPacket(maxPacketSize - overhead, protocol::EncryptionInitial,
                                          onlyAck, true, now, v, initialHdr);
    if (initialPayload.length > 0) {
      size += longHeaderPacketLength(initialHdr, initialPayload.length, v) + overhead;
    }
  } else if (s.error() != ErrKeysDropped) {
    return s.error();
  }

  handshake::LongHeaderSealer* handshakeSealer = nullptr;
  wire::ExtendedHeader handshakeHdr;
  payload handshakePayload;
  if (roomForAnother(onlyAck, size, maxPacketSize)) {
    if (auto s = cryptoSetup.GetHandshakeSealer(); s.ok()) {
      handshakeSealer = *s;
      const ByteCount overhead = ByteCount(handshakeSealer->Overhead());
      // The room shrinks by what is already chosen: with a limit of 1252, an Initial of 300 bytes
      // and a 16-byte tag, 936 remain for header and frames. An ACK is allowed only if no earlier
      // packet was chosen (size is 0).
      handshakePayload =
          maybeGetCryptoPacket(maxPacketSize - size - overhead, protocol::EncryptionHandshake,
                               onlyAck, size == 0, now, v, handshakeHdr);
      if (handshakePayload.length > 0) {
        size += longHeaderPacketLength(handshakeHdr, handshakePayload.length, v) + overhead;
      }
    } else if (!skipsLevel(s.error())) {
      return s.error();
    }
  }

  handshake::ShortHeaderSealer* oneRTTSealer = nullptr;
  protocol::ConnectionID connID;
  protocol::PacketNumber oneRTTPN = 0;
  protocol::PacketNumberLen oneRTTPNLen = 0;
  protocol::KeyPhaseBit kp = protocol::KeyPhaseUndefined;
  payload oneRTTPayload;
  handshake::LongHeaderSealer* zeroRTTSealer = nullptr;
  wire::ExtendedHeader zeroRTTHdr;
  payload zeroRTTPayload;
  if (roomForAnother(onlyAck, size, maxPacketSize)) {
    if (auto s = cryptoSetup.Get1RTTSealer(); s.ok()) {
      oneRTTSealer = *s;
      kp = oneRTTSealer->KeyPhase();
      connID = getDestConnID();
      std::tie(oneRTTPN, oneRTTPNLen) = pnManager.PeekPacketNumber(protocol::Encryption1RTT);
      const ByteCount hdrLen = wire::ShortHeaderLen(connID, oneRTTPNLen);
      // The sealer and header length are handed over, so here only the earlier packets are
      // deducted from the limit and not the tag or header. As at the Handshake level, an ACK is
      // allowed only when this would be the first packet.
      oneRTTPayload = maybeGetShortHeaderPacket(*oneRTTSealer, hdrLen, maxPacketSize - size,
                                                onlyAck, size == 0, now, v);
      if (oneRTTPayload.length > 0) {
        size += shortHeaderPacketLength(connID, oneRTTPNLen, oneRTTPayload.length) +
                ByteCount(oneRTTSealer->Overhead());
      }
    } else if (!skipsLevel(s.error())) {
      // Reached when the 1-RTT keys are missing or dropped. 0-RTT is left to the client, and
      // onlyAck rules it out because 0-RTT packets carry no ACK.
      return s.error();
    } else if (perspective == protocol::PerspectiveClient && !onlyAck) {
      // 0-RTT only without 1-RTT keys: the two never share a datagram.
      if (auto z = cryptoSetup.Get0RTTSealer(); z.ok()) {
        zeroRTTSealer = *z;
        zeroRTTPayload =
            maybeGetAppDataPacketFor0RTT(*zeroRTTSealer, maxPacketSize - size, v, zeroRTTHdr);
        if (zeroRTTPayload.length > 0) {
          size += longHeaderPacketLength(zeroRTTHdr, zeroRTTPayload.length, v) +
                  ByteCount(zeroRTTSealer->Overhead());
        }
      } else if (!skipsLevel(z.error())) {
        return z.error();
      }
    }
  }

  // Sealers may have been found at every level and still nothing be due, so the lengths decide,
  // not the sealer pointers. Leaving here takes no buffer from the pool.
  if (initialPayload.length == 0 && handshakePayload.length == 0 && oneRTTPayload.length == 0 &&
      zeroRTTPayload.length == 0) {
    return none();
  }

  coalescedPacket packet{.buffer = getPacketBuffer()};
  packetBuffer& buf = *packet.buffer;
  // Evaluated anew for each packet, so it takes in the Initial's padding as well. With a limit of
  // 1252, an Initial of 300 and a Handshake packet of 400, padding is 552, the Initial grows to
  // 852, and exactly 400 bytes are left for the Handshake packet.
  auto left = [&] { return maxPacketSize - ByteCount(buf.Len()); };
  // Room for one Initial, one Handshake and one 0-RTT packet, the most long-header packets this
  // method can add.
  packet.longHdrPackets.reserve(3);
  if (initialPayload.length > 0) {
    // A client's Initial fills the datagram: the padding accounts for every packet after it.
    const ByteCount padding = initialPaddingLen(*initialPayload.frames, size, maxPacketSize);
    auto p = appendLongHeaderPacket(buf, std::move(initialHdr), initialPayload, padding,
                                    protocol::EncryptionInitial, *initialSealer, left(), v);
    if (!p.ok()) return p.error();
    packet.longHdrPackets.push_back(std::move(*p));
  }
  if (handshakePayload.length > 0) {
    auto p = appendLongHeaderPacket(buf, std::move(handshakeHdr), handshakePayload, 0,
                                    protocol::EncryptionHandshake, *handshakeSealer, left(), v);
    if (!p.ok()) return p.error();
    packet.longHdrPackets.push_back(std::move(*p));
  }
  if (zeroRTTPayload.length > 0) {
    auto p = appendLongHeaderPacket(buf, std::move(zeroRTTHdr), zeroRTTPayload, 0,
                                    protocol::Encryption0RTT, *zeroRTTSealer, left(), v);
    if (!p.ok()) return p.error();
    packet.longHdrPackets.push_back(std::move(*p));
  } else if (oneRTTPayload.length > 0) {
    // Must be written last: a short header has no length field, so a receiver takes the rest of
    // the datagram as part of this packet.
    auto p = appendShortHeaderPacket(buf, connID, oneRTTPN, oneRTTPNLen, kp, oneRTTPayload, 0,
                                     left(), *oneRTTSealer, false, v);
    if (!p.ok()) return p.error();
    packet.shortHdrPacket = std::move(*p);
  }
  return none(std::move(packet));
}

Result<coalescedPacket> packetPacker::PackConnectionClose(const qerr::TransportError& e,
                                                          ByteCount maxPacketSize,
                                                          protocol::VersionNumber v) {
  // A TLS alert's text would tell an observer more than the code does.
  static const std::string noReason;
  const std::string& reason = e.ErrorCode.IsCryptoError() ? noReason : e.ErrorMessage;
  return packConnectionClose(false, e.ErrorCode, e.FrameType, reason, maxPacketSize, v);
}

Result<coalescedPacket> packetPacker::PackApplicationClose(const qerr::ApplicationError& e,
                                                           ByteCount maxPacketSize,
                                                           protocol::VersionNumber v) {
  // The frame type is passed as 0 because the application form of CONNECTION_CLOSE has no such
  // field.
  return packConnectionClose(true, e.ErrorCode, 0, e.ErrorMessage, maxPacketSize, v);
}

// Builds the payload by hand instead of asking for due frames, so the probe carries the ping and
// padding and nothing else. Losing it then costs no stream data or ACK.
Result<packedShortHeaderPacket> packetPacker::PackMTUProbePacket(ackhandler::Frame ping,
                                                                 ByteCount size,
                                                                 protocol::VersionNumber v) {
  payload pl = emptyPayload(protocol::Encryption1RTT);
  // Measured before the move on the next line, which may leave ping without its frame.
  pl.length = wire::FrameLength(ping.Frame, v);
  pl.frames->push_back(std::move(ping));
  packetBufferRef buffer = getPacketBuffer();
  auto sealer = cryptoSetup.Get1RTTSealer();
  if (!sealer.ok()) return sealer.error();
  const protocol::ConnectionID connID = getDestConnID();
  auto [pn, pnLen] = pnManager.PeekPacketNumber(protocol::Encryption1RTT);
  // Fills the packet up to exactly size. With an 8-byte connection ID, a 4-byte packet number and
  // a 1-byte PING, the packet is 14 bytes before its 16-byte tag, so a 1400-byte probe gets 1370
  // bytes of padding.
  const ByteCount padding =
      size - shortHeaderPacketLength(connID, pnLen, pl.length) - ByteCount((*sealer)->Overhead());
  if (padding < 0) {
    return Errorf("PacketPacker BUG: MTU probe of {} bytes is smaller than its frames", size);
  }
  const protocol::KeyPhaseBit kp = (*sealer)->KeyPhase();
  auto p =
      appendShortHeaderPacket(*buffer, connID, pn, pnLen, kp, pl, padding, size, **sealer, true, v);
  if (!p.ok()) return p.error();
  return packedShortHeaderPacket{.packet = std::move(*p), .buffer = std::move(buffer)};
}

namespace {

// The bytes of a CONNECTION_CLOSE frame whose reason is cut to n bytes.
ByteCount closeFrameLength(const wire::ConnectionCloseFrame& f, size_t n,
                           protocol::VersionNumber v) {
  // Swaps the reason's share of the frame for that of an n-byte reason, including the varint that
  // holds its length. Cutting 100 bytes to 50 removes 2 + 100 and adds 1 + 50, since lengths from
  // 64 up need a 2-byte varint. packConnectionClose calls it while the frame's reason is still
  // empty, so there it takes off just the single byte of a zero length.
  const ByteCount full = f.Length(v);
  const size_t reasonLen = f.ReasonPhrase.size();
  return full - ByteCount(quicvarint::Len(reasonLen)) - ByteCount(reasonLen) +
         ByteCount(quicvarint::Len(n)) + ByteCount(n);
}

// n, moved back to the start of a UTF-8 sequence (a reason should stay valid UTF-8).
size_t utf8Boundary(const std::string& s, size_t n) {
  // Continuation bytes have the form 10xxxxxx. For the bytes 61 c3 a9, a cut at 2 would land on a9
  // and split the character, so n moves back to 1 and only the first byte is kept. An n equal to
  // the string's size is left alone, because nothing is cut then.
  while (n > 0 && n < s.size() && (uint8_t(s[n]) & 0xc0) == 0x80)
    n--;
  return n;
}

}  // namespace

// First collects a frame, sealer and header for each level with keys, then finds one reason length
// that suits them all, and only then writes the packets. Measuring first matters because every
// packet's share depends on how many others carry the reason.
Result<coalescedPacket> packetPacker::packConnectionClose(bool isApplicationError,
                                                          uint64_t errorCode, uint64_t frameType,
                                                          const std::string& reason,
                                                          ByteCount maxPacketSize,
                                                          protocol::VersionNumber v) {
  // What one level needs between measuring and writing. hdr is used for long headers; connID, pn,
  // pnLen and kp for 1-RTT. The sealer is borrowed from the crypto setup.
  struct closePacket {
    EncryptionLevel level{};
    handshake::LongHeaderSealer* sealer = nullptr;
    wire::ExtendedHeader hdr;       // long-header levels
    protocol::ConnectionID connID;  // 1-RTT
    protocol::PacketNumber pn = 0;
    protocol::PacketNumberLen pnLen = 0;
    protocol::KeyPhaseBit kp = protocol::KeyPhaseUndefined;
    wire::ConnectionCloseFrame frame;
    bool carriesReason = false;
  };
  std::vector<closePacket> packets;
  packets.reserve(4);
  for (EncryptionLevel level : {protocol::EncryptionInitial, protocol::EncryptionHandshake,
                                protocol::Encryption0RTT, protocol::Encryption1RTT}) {
    // A server never sends 0-RTT packets, so it has no use for a sealer at that level.
    if (level == protocol::Encryption0RTT && perspective == protocol::PerspectiveServer) continue;
    closePacket c{.level = level};
    if (isApplicationError &&
        (level == protocol::EncryptionInitial || level == protocol::EncryptionHandshake)) {
      // RFC 9000 section 10.2.3: no application reason may leak before 1-RTT.
      c.frame = {.ErrorCode = qerr::ApplicationErrorErrorCode};
    } else {
      c.frame = {
          .IsApplicationError = isApplicationError, .ErrorCode = errorCode, .FrameType = frameType};
      // The frame's own reason stays empty until its length is settled. An empty reason is not
      // counted as carried, so it takes no part in the shortening.
      c.carriesReason = !reason.empty();
    }
    Error err;
    if (level == protocol::Encryption1RTT) {
      auto s = cryptoSetup.Get1RTTSealer();
      if (s.ok()) {
        c.sealer = *s;
        c.kp = (*s)->KeyPhase();
      } else {
        err = s.error();
      }
    } else {
      auto s = level == protocol::EncryptionInitial     ? cryptoSetup.GetInitialSealer()
               : level == protocol::EncryptionHandshake ? cryptoSetup.GetHandshakeSealer()
                                                        : cryptoSetup.Get0RTTSealer();
      if (s.ok()) {
        c.sealer = *s;
      } else {
        err = s.error();
      }
    }
    if (err) {
      // Both missing and dropped keys pass over a level here, the Initial level included, so a
      // close can go out with whatever keys exist.
      if (skipsLevel(err)) continue;
      return err;
    }
    if (level == protocol::Encryption1RTT) {
      c.connID = getDestConnID();
      std::tie(c.pn, c.pnLen) = pnManager.PeekPacketNumber(protocol::Encryption1RTT);
    } else {
      c.hdr = getLongHeader(level, v);
    }
    packets.push_back(std::move(c));
  }

  // The reason goes into up to three packets of one datagram: it is cut (the same for each) so
  // that the datagram keeps to maxPacketSize.
  auto datagramSize = [&](size_t n) {
    ByteCount total = 0;
    for (const closePacket& c : packets) {
      const ByteCount frameLen =
          c.carriesReason ? closeFrameLength(c.frame, n, v) : c.frame.Length(v);
      total += (c.level == protocol::Encryption1RTT
                    ? shortHeaderPacketLength(c.connID, c.pnLen, frameLen)
                    : longHeaderPacketLength(c.hdr, frameLen, v)) +
               ByteCount(c.sealer->Overhead());
    }
    return total;
  };
  const size_t carriers = size_t(std::count_if(
      packets.begin(), packets.end(), [](const closePacket& c) { return c.carriesReason; }));
  size_t n = carriers > 0 ? reason.size() : 0;
  ByteCount size = datagramSize(n);
  // Spreads the excess over the carrying packets, rounded up: 48 bytes too many with 3 carriers
  // cuts 16 from each. The size is measured again after each cut, since length fields and minimum
  // packet sizes mean it need not shrink by exactly that much. Each round removes at least one
  // byte, so the loop ends with an empty reason at the latest. carriers can't be 0 here, because n
  // would be 0 too.
  while (n > 0 && size > maxPacketSize) {
    const size_t over = size_t(size - maxPacketSize);
    const size_t cut = (over + carriers - 1) / carriers;
    n = utf8Boundary(reason, n > cut ? n - cut : 0);
    size = datagramSize(n);
  }

  coalescedPacket packet{.buffer = getPacketBuffer()};
  packetBuffer& buf = *packet.buffer;
  packet.longHdrPackets.reserve(packets.size());
  for (closePacket& c : packets) {
    // Each carrier gets the same first n bytes, the length that size was computed with. A
    // different cut here would make the padding below wrong.
    if (c.carriesReason) c.frame.ReasonPhrase.assign(reason, 0, n);
    payload pl = emptyPayload(c.level);
    // Has to come after the reason is set and before the frame is moved into the list.
    pl.length = c.frame.Length(v);
    pl.frames->push_back({.Frame = std::move(c.frame)});
    // Taken before this packet is written, so it counts the earlier packets and their padding.
    const ByteCount left = maxPacketSize - ByteCount(buf.Len());
    if (c.level == protocol::Encryption1RTT) {
      auto p = appendShortHeaderPacket(buf, c.connID, c.pn, c.pnLen, c.kp, pl, 0, left, *c.sealer,
                                       false, v);
      if (!p.ok()) return p.error();
      packet.shortHdrPacket = std::move(*p);
      continue;
    }
    // Only a client pads: a CONNECTION_CLOSE alone is not ack-eliciting.
    const ByteCount padding = c.level == protocol::EncryptionInitial
                                  ? initialPaddingLen(*pl.frames, size, maxPacketSize)
                                  : 0;
    auto p =
        appendLongHeaderPacket(buf, std::move(c.hdr), pl, padding, c.level, *c.sealer, left, v);
    if (!p.ok()) return p.error();
    packet.longHdrPackets.push_back(std::move(*p));
  }
  return packet;
}

}  // namespace quic
