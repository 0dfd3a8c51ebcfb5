/*
 * Helpers for packing and unpacking tests: a crypto setup with real AEADs over fixed keys, simple
 * streams and acknowledgements, pool counters, and functions that build sealed packets. Two setups
 * with opposite perspectives and the same connection ID, version and suite can open each other's
 * packets, since one side's write keys are the other's read keys. Key states are plain fields that
 * the getters consult on each call, so a test can withhold keys and give them back. The packet
 * builders write a plaintext header and payload and share seal, which encrypts first and masks the
 * header afterwards.
 */
#include "quic/packing_testing.h"

#include <algorithm>

#include "internal/ackhandler/packet.h"
#include "internal/handshake/cipher_suite.h"
#include "internal/handshake/header_protector.h"
#include "internal/handshake/initial_aead.h"
#include "internal/wire/short_header.h"
#include "internal/wire/stream_frame.h"

namespace quic {

using handshake::ErrKeysDropped;
using handshake::ErrKeysNotYetAvailable;

namespace {

// Fixed secrets: the client's and the server's of each level, one fill byte each.
std::vector<uint8_t> secret(uint8_t fill, size_t len) { return std::vector<uint8_t>(len, fill); }

// Each secret belongs to the sending side: client protects what the client sends, so the server
// reads with it.
struct levelSecrets {
  uint8_t client, server;
};
constexpr levelSecrets handshakeSecrets{0x11, 0x22};
constexpr uint8_t zeroRTTSecret = 0x33;  // the client's only
constexpr levelSecrets oneRTTSecrets{0x44, 0x55};

// A TLS 1.3 traffic secret is as long as the output of the suite's hash: 48 bytes for SHA-384, 32
// for SHA-256.
size_t secretLen(const handshake::cipherSuite& s) {
  return s.Hash == platform::crypto::Hash::SHA384 ? 48 : 32;
}

std::unique_ptr<handshake::LongHeaderSealer> sealerOf(const handshake::cipherSuite& s,
                                                      std::span<const uint8_t> sec,
                                                      protocol::VersionNumber v) {
  return handshake::newLongHeaderSealer(handshake::createAEAD(s, sec, v),
                                        handshake::newHeaderProtector(s, sec, true, v));
}

// Mirrors sealerOf: the AEAD and the header protector come from the same secret, so an opener
// matches the sealer made with equal arguments.
std::unique_ptr<handshake::LongHeaderOpener> openerOf(const handshake::cipherSuite& s,
                                                      std::span<const uint8_t> sec,
                                                      protocol::VersionNumber v) {
  return handshake::newLongHeaderOpener(handshake::createAEAD(s, sec, v),
                                        handshake::newHeaderProtector(s, sec, true, v));
}

// Hands out a raw pointer while the setup keeps ownership. The keys object itself is not destroyed
// in the other states, so setting the state back to available makes it usable again.
template <class T>
Result<T*> keysOf(keyState state, const std::unique_ptr<T>& keys) {
  switch (state) {
    case keyState::available:
      return keys.get();
    case keyState::notYetAvailable:
      return ErrKeysNotYetAvailable;
    case keyState::dropped:
      break;
  }
  return ErrKeysDropped;
}

// To be called just for a state other than available, which would be reported as dropped keys.
Error stateError(keyState state) {
  return state == keyState::notYetAvailable ? ErrKeysNotYetAvailable : ErrKeysDropped;
}

// Seals the plaintext packet p (header of hdrLen bytes ending in the pnLen packet-number bytes,
// then the payload) and applies header protection.
std::vector<uint8_t> seal(handshake::LongHeaderSealer& sealer, std::vector<uint8_t> p,
                          size_t hdrLen, protocol::PacketNumberLen pnLen,
                          protocol::PacketNumber pn) {
  const size_t payloadLen = p.size() - hdrLen;
  // Makes room for the tag. The span is taken afterwards, because resizing may move the vector's
  // storage.
  p.resize(p.size() + sealer.Overhead());
  std::span<uint8_t> all(p);
  // Encrypts in place with the whole header, packet number included, as associated data. This must
  // come before EncryptHeader, whose sample is taken from the ciphertext and whose mask changes
  // the header.
  sealer.Seal(all.subspan(hdrLen), all.subspan(hdrLen, payloadLen), pn, all.first(hdrLen));
  const size_t pnOffset = hdrLen - pnLen;
  // A packet too short for the sample stays unmasked: 2 packet-number bytes + 1 payload byte + 16
  // tag bytes = 19 is one short. Tests can so build packets that the unpacker must refuse for
  // their length.
  if (p.size() >= pnOffset + 20) {
    sealer.EncryptHeader(all.subspan(pnOffset + 4, 16), p[0], all.subspan(pnOffset, pnLen));
  }
  return p;
}

}  // namespace

// Perspective decides which secret of a pair is used for sending. For a client, own picks the
// client's secret and peer the server's; for a server it is the other way round.
fakeCryptoSetup::fakeCryptoSetup(protocol::Perspective perspective,
                                 const protocol::ConnectionID& clientDestConnID,
                                 protocol::VersionNumber v, uint16_t suiteID) {
  auto initialKeys = handshake::NewInitialAEAD(clientDestConnID, perspective, v);
  initialSealer = std::move(initialKeys.sealer);
  initialOpener = std::move(initialKeys.opener);

  const handshake::cipherSuite& suite = handshake::getCipherSuite(suiteID);
  const size_t n = secretLen(suite);
  const bool client = perspective == protocol::PerspectiveClient;
  auto own = [&](levelSecrets s) { return secret(client ? s.client : s.server, n); };
  auto peer = [&](levelSecrets s) { return secret(client ? s.server : s.client, n); };
  handshakeSealer = sealerOf(suite, own(handshakeSecrets), v);
  handshakeOpener = openerOf(suite, peer(handshakeSecrets), v);
  // 0-RTT data flows from client to server, so there is one secret. Both sides get a sealer and an
  // opener from it, whatever their perspective.
  zeroRTTSealer = sealerOf(suite, secret(zeroRTTSecret, n), v);
  zeroRTTOpener = openerOf(suite, secret(zeroRTTSecret, n), v);
  oneRTTAEAD = std::make_unique<handshake::updatableAEAD>(rttStats, nullptr, utils::Logger(), v);
  // One object holds both directions of the 1-RTT keys, which is why the opener and the sealer
  // getters return the same object under different interfaces.
  oneRTTAEAD->SetWriteKey(suite, own(oneRTTSecrets));
  oneRTTAEAD->SetReadKey(suite, peer(oneRTTSecrets));
}

Result<handshake::LongHeaderOpener*> fakeCryptoSetup::Get0RTTOpener() {
  return keysOf(zeroRTTState, zeroRTTOpener);
}
Result<handshake::LongHeaderSealer*> fakeCryptoSetup::Get0RTTSealer() {
  return keysOf(zeroRTTState, zeroRTTSealer);
}
Result<handshake::ShortHeaderOpener*> fakeCryptoSetup::Get1RTTOpener(monotime) {
  // The state is checked before the override, so a test that replaces the opener can still
  // withhold the keys.
  if (oneRTTState != keyState::available) return stateError(oneRTTState);
  if (oneRTTOpenerOverride != nullptr) return oneRTTOpenerOverride;
  return static_cast<handshake::ShortHeaderOpener*>(oneRTTAEAD.get());
}
Result<handshake::ShortHeaderSealer*> fakeCryptoSetup::Get1RTTSealer() {
  // The sealer shares its state with the opener, so withholding 1-RTT keys stops both directions
  // of this setup, though not those of the other endpoint.
  if (oneRTTState != keyState::available) return stateError(oneRTTState);
  return static_cast<handshake::ShortHeaderSealer*>(oneRTTAEAD.get());
}
Result<handshake::LongHeaderOpener*> fakeCryptoSetup::GetHandshakeOpener() {
  return keysOf(handshakeState, handshakeOpener);
}
Result<handshake::LongHeaderSealer*> fakeCryptoSetup::GetHandshakeSealer() {
  return keysOf(handshakeState, handshakeSealer);
}
Result<handshake::LongHeaderOpener*> fakeCryptoSetup::GetInitialOpener() {
  return keysOf(initialState, initialOpener);
}
Result<handshake::LongHeaderSealer*> fakeCryptoSetup::GetInitialSealer() {
  return keysOf(initialState, initialSealer);
}

namespace {

// Ignores both outcomes, so a lost frame is not sent again and a stream's offset just moves
// forward.
struct droppingHandler final : ackhandler::FrameHandler {
  void OnAcked(wire::Frame) override {}
  void OnLost(wire::Frame) override {}
};

}  // namespace

// Records a number of bytes, not their content, which popStreamFrame makes up from the stream
// offset.
void fakeSendStream::write(protocol::ByteCount n) {
  std::lock_guard l(mu);
  pending += n;
}

protocol::ByteCount fakeSendStream::sent() const {
  std::lock_guard l(mu);
  return offset;
}

// Reports all bytes as written at once and keeps just their count. The lock is taken inside write.
IOResult fakeSendStream::Write(std::span<const uint8_t> p) {
  write(protocol::ByteCount(p.size()));
  return {.n = p.size()};
}

bool fakeSendStream::hasData() {
  std::lock_guard l(mu);
  return pending > 0;
}

// Moves up to maxBytes worth of pending data into one frame. The result has three forms: nothing
// pending gives an empty result, data that does not fit gives hasMoreData without ok, and
// otherwise ok comes with a frame. A blocked frame is queued in the third case alone, since the
// other two return early.
popStreamFrameResult fakeSendStream::popStreamFrame(protocol::ByteCount maxBytes,
                                                    protocol::VersionNumber v) {
  popStreamFrameResult res;
  {
    std::lock_guard l(mu);
    if (pending == 0) return res;
    // Created at the first frame and then shared by the later ones of this stream.
    if (!handler) handler = std::make_shared<droppingHandler>();
    wire::StreamFramePtr f = wire::GetStreamFrame();
    // ID, offset and length flag decide how large the frame's header is, so they are set before
    // MaxDataLen works out what is left for data.
    f->StreamID = id;
    f->Offset = offset;
    f->DataLenPresent = true;
    // A pooled frame's buffer holds at most a packet buffer's bytes.
    const protocol::ByteCount n =
        std::min({pending, f->MaxDataLen(maxBytes, v), protocol::ByteCount(f->Data.capacity())});
    res.hasMoreData = true;
    // Not even one byte fits. Offset and pending are unchanged, so a later call with more room
    // continues at the same place.
    if (n <= 0) return res;
    // Byte i of the stream is uint8_t(i): copied from a pattern that starts at offset mod 256.
    static const auto pattern = [] {
      // The start index is at most 255 and n at most a packet buffer's size, so this length keeps
      // the copy inside the array.
      std::array<uint8_t, 256 + size_t(protocol::MaxPacketBufferSize)> p{};
      for (size_t i = 0; i < p.size(); i++)
        p[i] = uint8_t(i);
      return p;
    }();
    // For offset 300 the copy starts at index 300 & 255 = 44, the value uint8_t(300) has as well.
    const uint8_t* from = pattern.data() + (offset & 0xff);
    f->Data.assign(from, from + n);
    offset += n;
    pending -= n;
    res.frame = {.Frame = std::move(f), .Handler = handler};
    res.ok = true;
    res.hasMoreData = pending > 0;
  }
  // As a send stream does: the control frame is queued without the stream's lock.
  if (queueBlockedOn != nullptr) {
    (void)queueBlockedOn->QueueControlFrame(
        wire::StreamDataBlockedFrame{.StreamID = id, .MaximumStreamData = 0});
  }
  return res;
}

// An ID already in use gets a new stream in the map; holders of the old one keep it alive through
// their shared_ptr.
std::shared_ptr<fakeSendStream> fakeStreams::addSendStream(protocol::StreamID id) {
  std::lock_guard l(mu);
  return send[id] = std::make_shared<fakeSendStream>(id);
}

std::shared_ptr<fakeReceiveStream> fakeStreams::addReceiveStream(protocol::StreamID id) {
  std::lock_guard l(mu);
  return receive[id] = std::make_shared<fakeReceiveStream>(id);
}

void fakeStreams::remove(protocol::StreamID id) {
  std::lock_guard l(mu);
  send.erase(id);
  receive.erase(id);
}

// A pure lookup: an unknown or removed ID gives a successful result holding a null pointer, not an
// error, and no stream is created.
Result<std::shared_ptr<receiveStreamI>> fakeStreams::GetOrOpenReceiveStream(protocol::StreamID id) {
  std::lock_guard l(mu);
  auto it = receive.find(id);
  return std::shared_ptr<receiveStreamI>(it == receive.end() ? nullptr : it->second);
}

Result<std::shared_ptr<sendStreamI>> fakeStreams::GetOrOpenSendStream(protocol::StreamID id) {
  std::lock_guard l(mu);
  auto it = send.find(id);
  return std::shared_ptr<sendStreamI>(it == send.end() ? nullptr : it->second);
}

// A full queue ends the test, since a frame silently left out would make later checks misleading.
void datagramQueuePeer::queue(datagramQueue& q, wire::DatagramFrame f) {
  if (!q.trySend(std::move(f))) {
    fatal("datagramQueuePeer: the send queue is full");
  }
}

size_t datagramQueuePeer::received(datagramQueue& q) {
  std::lock_guard l(q.rcvMx);
  return q.rcvQueue.size();
}

// Objects taken from each pool and not yet returned: 5 gets and 3 puts leave 2. The pools are read
// one after another, so compare snapshots taken while no other thread uses them.
outstandingPoolObjects outstandingPoolObjects::Now() {
  const auto frames = wire::GetStreamFramePoolStats();
  const auto records = ackhandler::GetPacketPoolStats();
  const auto small = packetBuffer::SmallPoolStats();
  const auto large = packetBuffer::LargePoolStats();
  return {.streamFrames = int64_t(frames.Gets - frames.Puts),
          .packetRecords = int64_t(records.Gets - records.Puts),
          .packetBuffers = int64_t(small.Gets - small.Puts + large.Gets - large.Puts)};
}

void fakeAckFrames::set(protocol::EncryptionLevel l, protocol::PacketNumber smallest,
                        protocol::PacketNumber largest, bool due) {
  level& s = levels[l - 1];
  // Starts a new frame, so the level has exactly one range afterwards. It also overwrites the
  // frame that an earlier GetAckFrame returned a pointer to.
  s.ack.emplace();
  s.ack->AckRanges.push_back({.Smallest = smallest, .Largest = largest});
  s.fresh = true;
  s.due = due;
}

// Offers the level's last acknowledgement again. Without an earlier set there is no frame, and
// GetAckFrame still returns null.
void fakeAckFrames::queue(protocol::EncryptionLevel l) {
  levels[l - 1].fresh = true;
  levels[l - 1].due = true;
}

wire::AckFrame* fakeAckFrames::GetAckFrame(protocol::EncryptionLevel l, bool onlyIfQueued,
                                           monotime) {
  // Counts each request, including those that get no frame.
  calls++;
  // 0-RTT and 1-RTT packets share one packet number space, so both use the same entry.
  level& s = levels[l == protocol::Encryption0RTT ? protocol::Encryption1RTT - 1 : l - 1];
  // After set with due false, a call with onlyIfQueued gets null, a call without it gets the
  // frame, and a repeat gets null because fresh was cleared.
  if (!s.ack || !s.fresh || (onlyIfQueued && !s.due)) return nullptr;
  s.fresh = false;
  s.due = false;
  return &*s.ack;
}

std::vector<uint8_t> sealLongHeaderPacket(handshake::LongHeaderSealer& sealer,
                                          wire::ExtendedHeader hdr,
                                          std::span<const uint8_t> payload,
                                          protocol::VersionNumber v, uint8_t reservedBits) {
  // Length covers everything after its own field: 2 packet-number bytes + 1 payload byte + 16 tag
  // bytes give 19. It is part of the authenticated header, so it must be right before Append
  // writes it.
  hdr.Header.Length = hdr.PacketNumberLen + protocol::ByteCount(payload.size() + sealer.Overhead());
  std::vector<uint8_t> p;
  if (Error err = hdr.Append(p, v)) fatal("sealLongHeaderPacket: {}", err.message());
  const size_t hdrLen = p.size();
  // Places the two bits under the mask 0x0c, so 3 sets both. Done after the header is written and
  // before sealing, which makes the packet authentic despite its invalid bits.
  p[0] |= uint8_t((reservedBits & 3) << 2);
  p.insert(p.end(), payload.begin(), payload.end());
  return seal(sealer, std::move(p), hdrLen, hdr.PacketNumberLen, hdr.PacketNumber);
}

std::vector<uint8_t> sealShortHeaderPacket(handshake::LongHeaderSealer& sealer,
                                           const protocol::ConnectionID& dest,
                                           protocol::PacketNumber pn,
                                           protocol::PacketNumberLen pnLen,
                                           protocol::KeyPhaseBit kp,
                                           std::span<const uint8_t> payload, uint8_t reservedBits) {
  std::vector<uint8_t> p;
  if (Error err = wire::AppendShortHeader(p, dest, pn, pnLen, kp)) {
    fatal("sealShortHeaderPacket: {}", err.message());
  }
  // The header written so far ends with the packet number, as seal requires. There is no length
  // field, so the packet runs to the end of the datagram.
  const size_t hdrLen = p.size();
  // In a short header the reserved bits sit one place higher, under the mask 0x18, because bit 2
  // is the key phase.
  p[0] |= uint8_t((reservedBits & 3) << 3);
  p.insert(p.end(), payload.begin(), payload.end());
  return seal(sealer, std::move(p), hdrLen, pnLen, pn);
}

// A level other than Initial or Handshake yields a 0-RTT header. Length is left for
// sealLongHeaderPacket to fill in, as it depends on the payload.
wire::ExtendedHeader testLongHeader(protocol::EncryptionLevel level,
                                    const protocol::ConnectionID& dest,
                                    const protocol::ConnectionID& src, protocol::PacketNumber pn,
                                    protocol::PacketNumberLen pnLen, protocol::VersionNumber v) {
  wire::ExtendedHeader hdr;
  hdr.Header.Type = level == protocol::EncryptionInitial     ? protocol::PacketTypeInitial
                    : level == protocol::EncryptionHandshake ? protocol::PacketTypeHandshake
                                                             : protocol::PacketType0RTT;
  hdr.Header.Version = v;
  hdr.Header.DestConnectionID = dest;
  hdr.Header.SrcConnectionID = src;
  hdr.PacketNumber = pn;
  hdr.PacketNumberLen = pnLen;
  return hdr;
}

}  // namespace quic
