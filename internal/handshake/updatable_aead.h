#pragma once
// 1-RTT packet protection with QUIC key updates (RFC 9001 section 6).
//
// `updatableAEAD` seals and opens the short-header packets of one connection. It initiates a
// key update after a number of packets, follows updates the peer initiates, keeps the previous
// read key for three PTOs so that reordered packets still open, enforces the AEAD limits of
// RFC 9001 section 6.6, and detects a peer that updates keys wrongly.
//
// The crypto setup creates one per connection, installs the first 1-RTT secrets (SetReadKey,
// SetWriteKey) and hands it out as ShortHeaderSealer (packer) and ShortHeaderOpener
// (unpacker). Header protection keys come from the first secrets and never change.
//
// Keys are made when they are first needed, not when their secret arrives: the write keys with
// the first packet sealed (a server holds its 1-RTT write secret from its first flight on, and
// most pending handshakes never send a 1-RTT packet), the next phase's keys when this side
// initiates an update or a packet arrives that may belong to the next phase. Until then only
// the secrets are kept (at most 48 bytes each, in place, wiped when they are replaced or the
// object is destroyed). Making them costs two HKDF expansions and one AEAD context per
// direction, once per key phase; no packet allocates.
//
// Thread safety: none. The connection's event-loop task is the only user; sealing and opening
// share one nonce buffer.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/handshake/aead.h"
#include "internal/handshake/cipher_suite.h"
#include "internal/handshake/header_protector.h"
#include "internal/handshake/short_header_aead.h"
#include "internal/protocol/params.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "internal/utils/log.h"
#include "internal/utils/rtt_stats.h"
#include "logging/tracer.h"
#include "platform/base/time.h"

namespace quic::handshake {

// Packets sealed or opened with one key phase after which a key update is initiated. A
// process-wide setting, changed (if at all) before any connection exists; every connection
// reads it for every 1-RTT packet.
extern std::atomic<uint64_t> KeyUpdateInterval;  // default protocol::KeyUpdateInterval (100000)
// The same for key phase 0: the first update comes early, so that a peer that cannot follow
// key updates is found at once.
extern std::atomic<uint64_t> FirstKeyUpdateInterval;  // default 100

// Confidentiality limits (RFC 9001 section 6.6): packets one key may protect. A key update is
// initiated once half of the limit was sealed with the current key, whatever KeyUpdateInterval
// says, so that an update still waiting for the peer's acknowledgement of the current phase
// has as many packets again before the limit is reached.
inline constexpr uint64_t ConfidentialityLimitAES = uint64_t(1) << 23;
inline constexpr uint64_t ConfidentialityLimitChaCha = uint64_t(1) << 62;

// from + three PTOs (RFC 9002, including the peer's max_ack_delay): when the keys of a level or
// key phase that reordered packets may still need are dropped. Saturates instead of wrapping.
monotime threePTOsAfter(monotime from, const utils::RTTStats& rttStats);

class updatableAEAD final : public ShortHeaderSealer, public ShortHeaderOpener {
 public:
  // rttStats must outlive this object (it is the connection's); tracer may be null.
  updatableAEAD(const utils::RTTStats& rttStats, std::shared_ptr<logging::ConnectionTracer> tracer,
                utils::Logger logger, protocol::VersionNumber version);

  // Install the first 1-RTT read and write secrets; each is called once. The first of the two
  // calls fixes the suite and its limits.
  void SetReadKey(const cipherSuite& suite, std::span<const uint8_t> secret);
  void SetWriteKey(const cipherSuite& suite, std::span<const uint8_t> secret);
  // From now on key updates may be initiated.
  void SetHandshakeConfirmed() { handshakeConfirmed = true; }
  // The largest acknowledged 1-RTT packet number of an ACK frame that newly acknowledged a
  // 1-RTT packet. Returns KEY_UPDATE_ERROR when the peer acknowledges a packet of the current
  // key phase without having sent one in that phase itself.
  [[nodiscard]] Error SetLargestAcked(protocol::PacketNumber pn);

  // ShortHeaderSealer. Preconditions: SetWriteKey was called.
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                     std::span<uint8_t> pnBytes) override {
    if (!headerEncrypter) [[unlikely]]
      makeSendKeys();
    headerEncrypter->EncryptHeader(sample, firstByte, pnBytes);
  }
  protocol::KeyPhaseBit KeyPhase() override;
  size_t Overhead() const override { return size_t(aeadOverhead); }
  size_t Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
              std::span<const uint8_t> ad) override;

  // ShortHeaderOpener. Preconditions: SetReadKey was called.
  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override;
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                     std::span<uint8_t> pnBytes) override {
    headerDecrypter->DecryptHeader(sample, firstByte, pnBytes);
  }
  Result<size_t> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, monotime rcvTime,
                      protocol::PacketNumber pn, protocol::KeyPhaseBit kp,
                      std::span<const uint8_t> ad) override;

 private:
  friend struct updatableAEADTestPeer;

  void setAEADParameters(const cipherSuite& suite);
  // secret becomes its successor (HKDF-Expand-Label with the key-update label).
  void advanceTrafficSecret(trafficSecret& secret) const;
  // The current write keys from sendTrafficSecret, on the first use of the write side.
  void makeSendKeys();
  // The next phase's AEADs from the next secrets, where not made yet.
  void makeNextRcvAEAD();
  void makeNextSendAEAD();
  bool updateAllowed() const;
  bool shouldInitiateKeyUpdate() const;
  void rollKeys();
  void startKeyDropTimer(monotime now);
  Result<size_t> open(std::span<uint8_t> dst, std::span<const uint8_t> src, monotime rcvTime,
                      protocol::PacketNumber pn, protocol::KeyPhaseBit kp,
                      std::span<const uint8_t> ad);
  void dropPreviousKey();

  const cipherSuite* suite = nullptr;
  protocol::KeyPhase keyPhase = 0;
  protocol::PacketNumber largestAcked = protocol::InvalidPacketNumber;
  bool handshakeConfirmed = false;

  uint64_t invalidPacketLimit = 0;
  uint64_t invalidPacketCount = 0;
  // Packets sealed with one key after which an update is initiated: half the suite's
  // confidentiality limit.
  uint64_t confidentialityUpdateThreshold = 0;

  monotime prevRcvAEADExpiry{};  // zero: no drop scheduled
  std::optional<xorNonceAEAD> prevRcvAEAD;

  protocol::PacketNumber firstRcvdWithCurrentKey = protocol::InvalidPacketNumber;
  protocol::PacketNumber firstSentWithCurrentKey = protocol::InvalidPacketNumber;
  protocol::PacketNumber highestRcvdPN = 0;
  uint64_t numRcvdWithCurrentKey = 0;
  uint64_t numSentWithCurrentKey = 0;
  std::optional<xorNonceAEAD> rcvAEAD;
  std::optional<xorNonceAEAD> sendAEAD;  // with headerEncrypter, made on first use
  // The first write secret, held from SetWriteKey until the write keys are made.
  trafficSecret sendTrafficSecret;
  int aeadOverhead = 16;

  // Made on demand (see the file comment); empty otherwise.
  std::optional<xorNonceAEAD> nextRcvAEAD;
  std::optional<xorNonceAEAD> nextSendAEAD;
  trafficSecret nextRcvTrafficSecret;
  trafficSecret nextSendTrafficSecret;  // set when the write keys are made

  std::unique_ptr<headerProtector> headerDecrypter;
  std::unique_ptr<headerProtector> headerEncrypter;

  const utils::RTTStats& rttStats;
  std::shared_ptr<logging::ConnectionTracer> tracer;
  utils::Logger logger;
  protocol::VersionNumber version;

  std::array<uint8_t, 8> nonceBuf{};
};

}  // namespace quic::handshake
