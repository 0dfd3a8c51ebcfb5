#pragma once
// The packet packer: turns the connection's queued work into protected packets and datagrams.
//
// It chooses the frames of each packet (the payload) per encryption level: CRYPTO data, its
// retransmissions and ACKs at Initial and Handshake; at 0-RTT and 1-RTT ACKs (not at 0-RTT),
// DATAGRAM frames, retransmitted and new control frames and STREAM frames, a PING after 19
// ACK-only packets in a row, and probe packets. It writes headers (the packet number peeked from
// the sent-packet handler and popped once the packet is sealed), pads client Initials (and
// ack-eliciting server Initials) to the datagram size, coalesces Initial, Handshake and 0-RTT
// or 1-RTT packets into one datagram, packs CONNECTION_CLOSE at every level with keys, builds
// path-MTU probes of an exact size, and seals each packet with header protection (RFC 9001
// section 5).
//
// Buffers: datagrams go into pooled packet buffers (packet_buffer.h) handed to the caller, or,
// with AppendPacket, are appended to the caller's buffer (several 1-RTT packets in one large
// buffer for segmentation offload). A payload is encoded into the packer's own scratch buffer,
// and the AEAD writes the ciphertext straight into the packet buffer; every write into a packet
// buffer is checked against its capacity, so a size mistake returns an error and never writes
// past the buffer.
//
// Borrowed results: the frame lists of a packed packet (Frames, StreamFrames) belong to the
// packer and stay valid until its next packing call: the connection hands them to the
// sent-packet handler right away (SentPacket takes their frames and leaves them empty with
// storage from an earlier packet, so steady-state packing allocates nothing). The ACK frame is
// the received-packet handler's (valid until it builds the next ACK of that level).
//
// Time: operations that may include an ACK take `now` (the ACK delay); nothing here reads a
// clock.
//
// Errors: sealer errors of the crypto setup (levels without keys are skipped where the
// operation says so), errNothingToPack, and the "BUG" errors of inconsistent size accounting or
// packet numbers; the connection closes on all but errNothingToPack.
//
// Threads: the connection's event loop only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/ackhandler/received_packet_handler.h"
#include "internal/ackhandler/sent_packet_handler.h"
#include "internal/handshake/aead.h"
#include "internal/handshake/crypto_setup.h"
#include "internal/handshake/short_header_aead.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/qerr/errors.h"
#include "internal/wire/ack_frame.h"
#include "internal/wire/extended_header.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "quic/crypto_stream.h"
#include "quic/datagram_queue.h"
#include "quic/framer.h"
#include "quic/packet_buffer.h"
#include "quic/retransmission_queue.h"

namespace quic {

// "nothing to pack": AppendPacket and PackAckOnlyPacket found nothing due.
extern const Error errNothingToPack;

// The sealers the packer needs of the crypto setup (see handshake::CryptoSetup for errors and
// lifetimes).
class sealingManager {
 public:
  virtual ~sealingManager() = default;
  [[nodiscard]] virtual Result<handshake::LongHeaderSealer*> Get0RTTSealer() = 0;
  [[nodiscard]] virtual Result<handshake::ShortHeaderSealer*> Get1RTTSealer() = 0;
  [[nodiscard]] virtual Result<handshake::LongHeaderSealer*> GetHandshakeSealer() = 0;
  [[nodiscard]] virtual Result<handshake::LongHeaderSealer*> GetInitialSealer() = 0;
};

// The packet numbers the packer needs of the sent-packet handler.
class packetNumberManager {
 public:
  virtual ~packetNumberManager() = default;
  virtual std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const = 0;
  virtual protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) = 0;
};

// The ACK frames the packer needs of the received-packet handler: the frame to send at level
// now, or null (onlyIfQueued: only when one is due).
class ackFrameSource {
 public:
  virtual ~ackFrameSource() = default;
  virtual wire::AckFrame* GetAckFrame(protocol::EncryptionLevel level, bool onlyIfQueued,
                                      monotime now) = 0;
};

// Views of the connection's components as the packer's sources; each must outlive its view.
std::unique_ptr<sealingManager> newSealingManager(handshake::CryptoSetup& cs);
std::unique_ptr<packetNumberManager> newPacketNumberManager(ackhandler::SentPacketHandler& h);
std::unique_ptr<ackFrameSource> newAckFrameSource(ackhandler::ReceivedPacketHandler& h);

// A packed Initial, Handshake or 0-RTT packet.
struct longHeaderPacket {
  wire::ExtendedHeader header;
  wire::AckFrame* ack = nullptr;                                 // borrowed
  std::vector<ackhandler::Frame>* frames = nullptr;              // borrowed from the packer
  std::vector<ackhandler::StreamFrame>* streamFrames = nullptr;  // borrowed from the packer
  protocol::ByteCount length = 0;                                // on the wire, tag included

  // The level of the header's type; another type is fatal ("can't determine encryption level").
  protocol::EncryptionLevel EncryptionLevel() const;
  // It has a STREAM frame or a frame other than ACK and CONNECTION_CLOSE.
  bool IsAckEliciting() const;
};

// A packed 1-RTT packet.
struct shortHeaderPacket {
  protocol::PacketNumber PacketNumber = 0;
  std::vector<ackhandler::Frame>* Frames = nullptr;              // borrowed from the packer
  std::vector<ackhandler::StreamFrame>* StreamFrames = nullptr;  // borrowed from the packer
  wire::AckFrame* Ack = nullptr;                                 // borrowed
  protocol::ByteCount Length = 0;                                // on the wire, tag included
  bool IsPathMTUProbePacket = false;
  protocol::ConnectionID DestConnID;
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseUndefined;

  bool IsAckEliciting() const;
};

// One datagram: its buffer (the caller's) and its packets in datagram order.
struct coalescedPacket {
  packetBufferRef buffer;
  std::vector<longHeaderPacket> longHdrPackets;
  std::optional<shortHeaderPacket> shortHdrPacket;  // always last
};

// A 1-RTT packet in a buffer of its own (the caller's).
struct packedShortHeaderPacket {
  shortHeaderPacket packet;
  packetBufferRef buffer;
};

// The packer as the connection uses it. maxPacketSize is the size limit of the whole datagram
// (at most a packet buffer's 1452 bytes).
class packer {
 public:
  virtual ~packer() = default;

  // One more 1-RTT packet appended to buffer's data (the buffer's capacity bounds the batch).
  // errNothingToPack when nothing is due.
  [[nodiscard]] virtual Result<shortHeaderPacket> AppendPacket(packetBuffer& buffer,
                                                               protocol::ByteCount maxPacketSize,
                                                               monotime now,
                                                               protocol::VersionNumber v) = 0;
  // A probe packet at level (Initial, Handshake or 1-RTT; any other level is fatal), or none
  // when nothing is there to send.
  [[nodiscard]] virtual Result<std::optional<coalescedPacket>> MaybePackProbePacket(
      protocol::EncryptionLevel level, protocol::ByteCount maxPacketSize, monotime now,
      protocol::VersionNumber v) = 0;
  // A 1-RTT packet with only an ACK, if one is due; errNothingToPack otherwise.
  [[nodiscard]] virtual Result<packedShortHeaderPacket> PackAckOnlyPacket(
      protocol::ByteCount maxPacketSize, monotime now, protocol::VersionNumber v) = 0;
  // CONNECTION_CLOSE for an application error at every level with keys (at Initial and
  // Handshake as a transport APPLICATION_ERROR without reason). The reason is shortened as
  // needed for the datagram to fit. The datagram may hold no packet when no level has keys.
  [[nodiscard]] virtual Result<coalescedPacket> PackApplicationClose(
      const qerr::ApplicationError& e, protocol::ByteCount maxPacketSize,
      protocol::VersionNumber v) = 0;
  // One datagram before the handshake is confirmed, or none when nothing is due at any level.
  [[nodiscard]] virtual Result<std::optional<coalescedPacket>> PackCoalescedPacket(
      bool onlyAck, protocol::ByteCount maxPacketSize, monotime now, protocol::VersionNumber v) = 0;
  // CONNECTION_CLOSE for a transport error at every level with keys (without reason for a TLS
  // alert). The reason is shortened as needed for the datagram to fit.
  [[nodiscard]] virtual Result<coalescedPacket> PackConnectionClose(
      const qerr::TransportError& e, protocol::ByteCount maxPacketSize,
      protocol::VersionNumber v) = 0;
  // A path-MTU probe of exactly size bytes (at most a packet buffer's) carrying ping.
  [[nodiscard]] virtual Result<packedShortHeaderPacket> PackMTUProbePacket(
      ackhandler::Frame ping, protocol::ByteCount size, protocol::VersionNumber v) = 0;
  // The token of every later Initial header.
  virtual void SetToken(std::span<const uint8_t> token) = 0;
};

class packetPacker final : public packer {
 public:
  // Every reference must outlive the packer. getDestConnID is called for every packet.
  packetPacker(const protocol::ConnectionID& srcConnID,
               std::function<protocol::ConnectionID()> getDestConnID,
               protocol::Perspective perspective, sealingManager& cryptoSetup,
               cryptoStream& initialStream, cryptoStream& handshakeStream,
               packetNumberManager& pnManager, frameSource& framer, ackFrameSource& acks,
               datagramQueue& dq, retransmissionQueue& rq);

  Result<shortHeaderPacket> AppendPacket(packetBuffer& buffer, protocol::ByteCount maxPacketSize,
                                         monotime now, protocol::VersionNumber v) override;
  Result<std::optional<coalescedPacket>> MaybePackProbePacket(protocol::EncryptionLevel level,
                                                              protocol::ByteCount maxPacketSize,
                                                              monotime now,
                                                              protocol::VersionNumber v) override;
  Result<packedShortHeaderPacket> PackAckOnlyPacket(protocol::ByteCount maxPacketSize, monotime now,
                                                    protocol::VersionNumber v) override;
  Result<coalescedPacket> PackApplicationClose(const qerr::ApplicationError& e,
                                               protocol::ByteCount maxPacketSize,
                                               protocol::VersionNumber v) override;
  Result<std::optional<coalescedPacket>> PackCoalescedPacket(bool onlyAck,
                                                             protocol::ByteCount maxPacketSize,
                                                             monotime now,
                                                             protocol::VersionNumber v) override;
  Result<coalescedPacket> PackConnectionClose(const qerr::TransportError& e,
                                              protocol::ByteCount maxPacketSize,
                                              protocol::VersionNumber v) override;
  Result<packedShortHeaderPacket> PackMTUProbePacket(ackhandler::Frame ping,
                                                     protocol::ByteCount size,
                                                     protocol::VersionNumber v) override;
  void SetToken(std::span<const uint8_t> t) override { token.assign(t.begin(), t.end()); }

 private:
  friend struct packetPackerPeer;  // tests

  // The frame lists of one level's packet, reused for every packet of that level.
  struct frameLists {
    std::vector<ackhandler::Frame> frames;
    std::vector<ackhandler::StreamFrame> streamFrames;
  };

  // The frames chosen for one packet; length 0 means nothing to send.
  struct payload {
    std::vector<ackhandler::StreamFrame>* streamFrames = nullptr;
    std::vector<ackhandler::Frame>* frames = nullptr;
    wire::AckFrame* ack = nullptr;
    protocol::ByteCount length = 0;
  };

  // Emptied lists of level (frames left from a packet that was never registered are dropped).
  frameLists& listsFor(protocol::EncryptionLevel level);
  payload emptyPayload(protocol::EncryptionLevel level);

  // Payload composition (packet_packer_payload.cpp). Sizes are the room left for frames
  // unless said otherwise.
  payload maybeGetCryptoPacket(protocol::ByteCount maxPacketSize, protocol::EncryptionLevel level,
                               bool onlyAck, bool ackAllowed, monotime now,
                               protocol::VersionNumber v, wire::ExtendedHeader& hdr);
  payload maybeGetAppDataPacketFor0RTT(handshake::LongHeaderSealer& sealer,
                                       protocol::ByteCount maxPacketSize, protocol::VersionNumber v,
                                       wire::ExtendedHeader& hdr);
  payload maybeGetShortHeaderPacket(handshake::ShortHeaderSealer& sealer,
                                    protocol::ByteCount headerLength,
                                    protocol::ByteCount maxPacketSize, bool onlyAck,
                                    bool ackAllowed, monotime now, protocol::VersionNumber v);
  payload maybeGetAppDataPacket(protocol::ByteCount maxPayloadSize, protocol::EncryptionLevel level,
                                bool onlyAck, bool ackAllowed, monotime now,
                                protocol::VersionNumber v);
  payload composeNextPacket(protocol::ByteCount maxFrameSize, protocol::EncryptionLevel level,
                            bool onlyAck, bool ackAllowed, monotime now, protocol::VersionNumber v);
  Result<shortHeaderPacket> appendPacket(packetBuffer& buffer, bool onlyAck,
                                         protocol::ByteCount maxPacketSize, monotime now,
                                         protocol::VersionNumber v);

  // Assembly (packet_packer_assembly.cpp).
  wire::ExtendedHeader getLongHeader(protocol::EncryptionLevel level, protocol::VersionNumber v);
  protocol::ByteCount initialPaddingLen(const std::vector<ackhandler::Frame>& frames,
                                        protocol::ByteCount currentSize,
                                        protocol::ByteCount maxPacketSize) const;
  Result<longHeaderPacket> appendLongHeaderPacket(packetBuffer& buffer, wire::ExtendedHeader hdr,
                                                  const payload& pl, protocol::ByteCount padding,
                                                  protocol::EncryptionLevel level,
                                                  handshake::LongHeaderSealer& sealer,
                                                  protocol::ByteCount maxPacketSize,
                                                  protocol::VersionNumber v);
  Result<shortHeaderPacket> appendShortHeaderPacket(
      packetBuffer& buffer, const protocol::ConnectionID& connID, protocol::PacketNumber pn,
      protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp, const payload& pl,
      protocol::ByteCount padding, protocol::ByteCount maxPacketSize,
      handshake::LongHeaderSealer& sealer, bool isMTUProbePacket, protocol::VersionNumber v);
  Error appendPacketPayload(const payload& pl, protocol::ByteCount paddingLength,
                            protocol::VersionNumber v);
  Error encryptPacket(packetBuffer& buffer, handshake::LongHeaderSealer& sealer,
                      protocol::PacketNumber pn, size_t headerLen, protocol::PacketNumberLen pnLen);
  Result<coalescedPacket> packConnectionClose(bool isApplicationError, uint64_t errorCode,
                                              uint64_t frameType, const std::string& reason,
                                              protocol::ByteCount maxPacketSize,
                                              protocol::VersionNumber v);

  const protocol::ConnectionID srcConnID;
  const std::function<protocol::ConnectionID()> getDestConnID;
  const protocol::Perspective perspective;
  sealingManager& cryptoSetup;
  cryptoStream& initialStream;
  cryptoStream& handshakeStream;
  std::vector<uint8_t> token;
  packetNumberManager& pnManager;
  frameSource& framer;
  ackFrameSource& acks;
  datagramQueue& datagramQueue_;
  retransmissionQueue& retransmissionQueue_;
  int numNonAckElicitingAcks = 0;

  // The retransmission queue's handler views, taken once.
  const std::shared_ptr<ackhandler::FrameHandler> initialAckHandler;
  const std::shared_ptr<ackhandler::FrameHandler> handshakeAckHandler;
  const std::shared_ptr<ackhandler::FrameHandler> appDataAckHandler;

  // Per encryption level (index level - 1).
  frameLists lists[4];
  // The plaintext of the packet being assembled: header, then payload.
  std::vector<uint8_t> scratch;
};

std::unique_ptr<packer> newPacketPacker(
    const protocol::ConnectionID& srcConnID, std::function<protocol::ConnectionID()> getDestConnID,
    protocol::Perspective perspective, sealingManager& cryptoSetup, cryptoStream& initialStream,
    cryptoStream& handshakeStream, packetNumberManager& pnManager, frameSource& framer,
    ackFrameSource& acks, datagramQueue& dq, retransmissionQueue& rq);

// The size of a long-header packet with this header and payload length, without the tag; the
// packet number and payload together take at least 4 bytes.
protocol::ByteCount longHeaderPacketLength(const wire::ExtendedHeader& hdr,
                                           protocol::ByteCount payloadLen,
                                           protocol::VersionNumber v);
// The same for a short-header packet.
protocol::ByteCount shortHeaderPacketLength(const protocol::ConnectionID& connID,
                                            protocol::PacketNumberLen pnLen,
                                            protocol::ByteCount payloadLen);

}  // namespace quic
