#pragma once
// Test support for the packer and the unpacker (tests, the received-packet fuzz target and the
// benchmarks): a crypto setup with real keys and no TLS, fakes of the packer's packet-number and
// ACK sources, and writers of arbitrary protected packets.
//
// Keys: Initial keys derive from the connection ID the client chose, as on the wire; the other
// levels use fixed secrets of TLS_AES_128_GCM_SHA256 (or another suite), the same on both sides,
// so a client's fakeCryptoSetup seals what a server's opens and the other way round.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/handshake/aead.h"
#include "internal/handshake/crypto_setup.h"
#include "internal/handshake/updatable_aead.h"
#include "internal/protocol/connection_id.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/ack_frame.h"
#include "internal/wire/extended_header.h"
#include "quic/packet_packer.h"
#include "quic/stream_interfaces.h"
#include "quic/streams_map.h"

namespace quic {

enum class keyState : uint8_t { available, notYetAvailable, dropped };

class fakeCryptoSetup final : public handshake::CryptoSetup {
 public:
  fakeCryptoSetup(protocol::Perspective perspective, const protocol::ConnectionID& clientDestConnID,
                  protocol::VersionNumber v = protocol::Version1, uint16_t suite = 0x1301);

  // What the getters of each level answer.
  keyState initialState = keyState::available;
  keyState handshakeState = keyState::available;
  keyState zeroRTTState = keyState::available;
  keyState oneRTTState = keyState::available;
  // When set, Get1RTTOpener hands out this opener instead of the real one.
  handshake::ShortHeaderOpener* oneRTTOpenerOverride = nullptr;

  void ChangeConnectionID(const protocol::ConnectionID&) override {}
  Error Close() override { return nullptr; }
  handshake::ConnectionState ConnectionState() const override { return {}; }
  void DiscardInitialKeys() override { initialState = keyState::dropped; }
  Result<handshake::LongHeaderOpener*> Get0RTTOpener() override;
  Result<handshake::LongHeaderSealer*> Get0RTTSealer() override;
  Result<handshake::ShortHeaderOpener*> Get1RTTOpener(monotime now) override;
  Result<handshake::ShortHeaderSealer*> Get1RTTSealer() override;
  Result<handshake::LongHeaderOpener*> GetHandshakeOpener() override;
  Result<handshake::LongHeaderSealer*> GetHandshakeSealer() override;
  Result<handshake::LongHeaderOpener*> GetInitialOpener() override;
  Result<handshake::LongHeaderSealer*> GetInitialSealer() override;
  Result<std::vector<uint8_t>> GetSessionTicket() override { return std::vector<uint8_t>{}; }
  Error HandleMessage(std::span<const uint8_t>, protocol::EncryptionLevel) override {
    return nullptr;
  }
  handshake::Event NextEvent() override { return {}; }
  void SetHandshakeConfirmed() override { handshakeState = keyState::dropped; }
  Error SetLargest1RTTAcked(protocol::PacketNumber) override { return nullptr; }
  Error StartHandshake() override { return nullptr; }

  // The 1-RTT keys themselves.
  handshake::updatableAEAD& oneRTT() { return *oneRTTAEAD; }

 private:
  utils::RTTStats rttStats;
  std::unique_ptr<handshake::LongHeaderSealer> initialSealer, handshakeSealer, zeroRTTSealer;
  std::unique_ptr<handshake::LongHeaderOpener> initialOpener, handshakeOpener, zeroRTTOpener;
  std::unique_ptr<handshake::updatableAEAD> oneRTTAEAD;
};

// Packet numbers per level, as the sent-packet handler would give them: next at each level,
// with the length in pnLen (2 unless set). Peeking and popping differ only if popOffset is set
// (to test the packer's check).
struct fakePacketNumbers final : packetNumberManager {
  std::array<protocol::PacketNumber, 4> next{};
  std::array<protocol::PacketNumberLen, 4> pnLen{2, 2, 2, 2};
  protocol::PacketNumber popOffset = 0;

  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const override {
    return {next[level - 1], pnLen[level - 1]};
  }
  protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) override {
    return next[level - 1]++ + popOffset;
  }
};

// ACK frames per level, as the received-packet handler gives them: a level with news to
// acknowledge hands its ACK out when it is due or when the caller does not insist on a due ACK;
// then there is nothing new until the next set or queue.
struct fakeAckFrames final : ackFrameSource {
  struct level {
    std::optional<wire::AckFrame> ack;
    bool fresh = false;  // received packets not yet acknowledged
    bool due = false;
  };
  std::array<level, 4> levels;
  int calls = 0;

  // An ACK of packets [smallest, largest] at level, with news to send, due or not.
  void set(protocol::EncryptionLevel l, protocol::PacketNumber smallest,
           protocol::PacketNumber largest, bool due);
  // The level's ACK (set before) has news again and is due.
  void queue(protocol::EncryptionLevel l);
  wire::AckFrame* GetAckFrame(protocol::EncryptionLevel l, bool onlyIfQueued,
                              monotime now) override;
};

// A send stream with n bytes to send: STREAM frames (from the pool) of its bytes in order, byte
// i being uint8_t(i), and a FIN after the last one when finish is set. Thread-safe: Write may
// be called from any thread while the framer pops frames on another.
class fakeSendStream final : public sendStreamI {
 public:
  explicit fakeSendStream(protocol::StreamID id) : id(id) {}

  // Queues n more bytes.
  void write(protocol::ByteCount n);
  // Bytes handed out in frames so far.
  protocol::ByteCount sent() const;
  // When set, every frame popped also queues a STREAM_DATA_BLOCKED on it, as a send stream
  // blocked by flow control does from inside popStreamFrame.
  framer* queueBlockedOn = nullptr;

  void CancelWrite(StreamErrorCode) override {}
  Error Close() override { return nullptr; }
  platform::task::Context Context() override { return {}; }
  Error SetWriteDeadline(monotime) override { return nullptr; }
  protocol::StreamID StreamID() const override { return id; }
  IOResult Write(std::span<const uint8_t> p) override;
  void closeForShutdown(Error) override {}
  void handleStopSendingFrame(const wire::StopSendingFrame&) override {}
  bool hasData() override;
  popStreamFrameResult popStreamFrame(protocol::ByteCount maxBytes,
                                      protocol::VersionNumber v) override;
  void updateSendWindow(protocol::ByteCount) override {}

 private:
  const protocol::StreamID id;
  mutable std::mutex mu;
  protocol::ByteCount offset = 0;
  protocol::ByteCount pending = 0;
  // Drops the frames that come back.
  std::shared_ptr<ackhandler::FrameHandler> handler;
};

// A receive stream whose window update is whatever the test sets.
class fakeReceiveStream final : public receiveStreamI {
 public:
  explicit fakeReceiveStream(protocol::StreamID id) : id(id) {}
  protocol::ByteCount windowUpdate = 0;

  void CancelRead(StreamErrorCode) override {}
  IOResult Read(std::span<uint8_t>) override { return {}; }
  IOResult TryRead(std::span<uint8_t>) override { return {}; }
  void SetReadReadyCallback(ReadyCallback) override {}
  Error SetReadDeadline(monotime) override { return nullptr; }
  protocol::StreamID StreamID() const override { return id; }
  void closeForShutdown(Error) override {}
  protocol::ByteCount getWindowUpdate() override { return std::exchange(windowUpdate, 0); }
  Error handleResetStreamFrame(const wire::ResetStreamFrame&) override { return nullptr; }
  Error handleStreamFrame(wire::StreamFramePtr) override { return nullptr; }

 private:
  const protocol::StreamID id;
};

// Streams by ID; an ID without a stream was deleted (null, no error). Thread-safe.
class fakeStreams final : public streamGetter {
 public:
  std::shared_ptr<fakeSendStream> addSendStream(protocol::StreamID id);
  std::shared_ptr<fakeReceiveStream> addReceiveStream(protocol::StreamID id);
  void remove(protocol::StreamID id);

  Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(protocol::StreamID id) override;
  Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(protocol::StreamID id) override;

 private:
  std::mutex mu;
  std::map<protocol::StreamID, std::shared_ptr<fakeSendStream>> send;
  std::map<protocol::StreamID, std::shared_ptr<fakeReceiveStream>> receive;
};

// Reaches into a datagram queue: no operation of the programs queues frames for sending.
struct datagramQueuePeer {
  // Puts a frame into the send queue, as a sender would (fatal when it is full).
  static void queue(datagramQueue& q, wire::DatagramFrame f);
  // Received payloads stored.
  static size_t received(datagramQueue& q);
};

// Objects of the process-wide pools of the packing path that are handed out and not yet given
// back: pooled STREAM frames, sent-packet records, packet buffers (both sizes). A test that
// gives back everything it took ends with the counts it started with.
struct outstandingPoolObjects {
  int64_t streamFrames = 0;
  int64_t packetRecords = 0;
  int64_t packetBuffers = 0;

  static outstandingPoolObjects Now();
  friend bool operator==(const outstandingPoolObjects&, const outstandingPoolObjects&) = default;
};

// A protected long-header packet: hdr (its Length is set here) with payload, sealed with
// sealer. reservedBits (0 to 3) are put into the first byte's reserved bits before sealing.
std::vector<uint8_t> sealLongHeaderPacket(handshake::LongHeaderSealer& sealer,
                                          wire::ExtendedHeader hdr,
                                          std::span<const uint8_t> payload,
                                          protocol::VersionNumber v, uint8_t reservedBits = 0);
// A protected short-header packet (reservedBits 0 to 3 as above).
std::vector<uint8_t> sealShortHeaderPacket(
    handshake::LongHeaderSealer& sealer, const protocol::ConnectionID& dest,
    protocol::PacketNumber pn, protocol::PacketNumberLen pnLen, protocol::KeyPhaseBit kp,
    std::span<const uint8_t> payload, uint8_t reservedBits = 0);

// A long header of the type of level (Initial, Handshake or 0-RTT) as the packer would write it.
wire::ExtendedHeader testLongHeader(protocol::EncryptionLevel level,
                                    const protocol::ConnectionID& dest,
                                    const protocol::ConnectionID& src, protocol::PacketNumber pn,
                                    protocol::PacketNumberLen pnLen,
                                    protocol::VersionNumber v = protocol::Version1);

}  // namespace quic
