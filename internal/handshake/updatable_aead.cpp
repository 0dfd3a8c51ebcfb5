#include "internal/handshake/updatable_aead.h"

#include <algorithm>

#include "internal/handshake/hkdf.h"
#include "internal/protocol/packet_number.h"
#include "internal/qerr/errors.h"
#include "platform/base/bigendian.h"
#include "platform/crypto/wipe.h"

namespace quic::handshake {

std::atomic<uint64_t> KeyUpdateInterval{protocol::KeyUpdateInterval};
std::atomic<uint64_t> FirstKeyUpdateInterval{100};

using protocol::InvalidPacketNumber;
using std::chrono::nanoseconds;

monotime threePTOsAfter(monotime from, const utils::RTTStats& rttStats) {
  nanoseconds pto = rttStats.PTO(true);
  nanoseconds d = pto > InfDuration / 3 ? InfDuration : 3 * pto;
  if (d > monotime::max() - from) return monotime::max();
  return from + d;
}

updatableAEAD::updatableAEAD(const utils::RTTStats& rttStats,
                             std::shared_ptr<logging::ConnectionTracer> tracer,
                             utils::Logger logger, protocol::VersionNumber version)
    : rttStats(rttStats), tracer(std::move(tracer)), logger(std::move(logger)), version(version) {}

void updatableAEAD::setAEADParameters(const cipherSuite& s) {
  // Every suite's AEAD is an xorNonceAEAD: 8-byte nonce (the packet number), 16-byte tag.
  aeadOverhead = int(platform::crypto::AEADTagSize);
  suite = &s;
  switch (s.ID) {
    case 0x1301:
    case 0x1302:
      invalidPacketLimit = protocol::InvalidPacketLimitAES;
      confidentialityUpdateThreshold = ConfidentialityLimitAES / 2;
      break;
    case 0x1303:
      invalidPacketLimit = protocol::InvalidPacketLimitChaCha;
      confidentialityUpdateThreshold = ConfidentialityLimitChaCha / 2;
      break;
    default:
      fatal("unknown cipher suite {}", s.ID);
  }
}

void updatableAEAD::advanceTrafficSecret(trafficSecret& secret) const {
  std::array<uint8_t, 48> next;
  auto out = std::span(next).first(platform::crypto::HashSize(suite->Hash));
  hkdfExpandLabel(suite->Hash, secret.bytes(), {}, hkdfKeyUpdateLabel(version), out);
  secret.assign(out);
  platform::crypto::Wipe(next);
}

void updatableAEAD::SetReadKey(const cipherSuite& s, std::span<const uint8_t> secret) {
  if (!suite) setAEADParameters(s);
  rcvAEAD = createAEAD(s, secret, version);
  headerDecrypter = newHeaderProtector(s, secret, false, version);
  nextRcvTrafficSecret.assign(secret);
  advanceTrafficSecret(nextRcvTrafficSecret);
}

void updatableAEAD::SetWriteKey(const cipherSuite& s, std::span<const uint8_t> secret) {
  if (!suite) setAEADParameters(s);
  sendTrafficSecret.assign(secret);
}

void updatableAEAD::makeSendKeys() {
  if (sendAEAD) return;
  if (sendTrafficSecret.empty()) fatal("1-RTT sealer used before the write key was installed");
  sendAEAD = createAEAD(*suite, sendTrafficSecret.bytes(), version);
  headerEncrypter = newHeaderProtector(*suite, sendTrafficSecret.bytes(), false, version);
  nextSendTrafficSecret.assign(sendTrafficSecret.bytes());
  advanceTrafficSecret(nextSendTrafficSecret);
  sendTrafficSecret.clear();
}

void updatableAEAD::makeNextRcvAEAD() {
  if (!nextRcvAEAD) nextRcvAEAD = createAEAD(*suite, nextRcvTrafficSecret.bytes(), version);
}

void updatableAEAD::makeNextSendAEAD() {
  if (!nextSendAEAD) nextSendAEAD = createAEAD(*suite, nextSendTrafficSecret.bytes(), version);
}

void updatableAEAD::dropPreviousKey() {
  prevRcvAEAD.reset();
  prevRcvAEADExpiry = monotime{};
  if (tracer) tracer->DroppedKey(keyPhase - 1);
}

void updatableAEAD::rollKeys() {
  if (prevRcvAEAD) {
    // monotime has no calendar form: the drop time prints as the clock's reading.
    logger.Debugf("Dropping key phase {} ahead of scheduled time. Drop time was: {}", keyPhase - 1,
                  FormatDuration(prevRcvAEADExpiry.time_since_epoch()));
    dropPreviousKey();
  }
  makeSendKeys();
  makeNextRcvAEAD();
  makeNextSendAEAD();
  keyPhase = keyPhase + 1;
  firstRcvdWithCurrentKey = InvalidPacketNumber;
  firstSentWithCurrentKey = InvalidPacketNumber;
  numRcvdWithCurrentKey = 0;
  numSentWithCurrentKey = 0;
  prevRcvAEAD = std::move(rcvAEAD);
  rcvAEAD = std::move(nextRcvAEAD);
  sendAEAD = std::move(nextSendAEAD);
  nextRcvAEAD.reset();
  nextSendAEAD.reset();
  // The phase after this one: its secrets now, its keys when they are needed.
  advanceTrafficSecret(nextRcvTrafficSecret);
  advanceTrafficSecret(nextSendTrafficSecret);
}

void updatableAEAD::startKeyDropTimer(monotime now) {
  prevRcvAEADExpiry = threePTOsAfter(now, rttStats);
  logger.Debugf("Starting key drop timer to drop key phase {} (in {})", keyPhase - 1,
                FormatDuration(prevRcvAEADExpiry - now));
}

protocol::PacketNumber updatableAEAD::DecodePacketNumber(
    protocol::PacketNumber wirePN, protocol::PacketNumberLen wirePNLen) const {
  return protocol::DecodePacketNumber(wirePNLen, highestRcvdPN, wirePN);
}

Result<size_t> updatableAEAD::Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                   monotime rcvTime, protocol::PacketNumber pn,
                                   protocol::KeyPhaseBit kp, std::span<const uint8_t> ad) {
  auto n = open(dst, src, rcvTime, pn, kp, ad);
  if (!n.ok()) {
    if (n.error() == ErrDecryptionFailed) {
      invalidPacketCount++;
      if (invalidPacketCount >= invalidPacketLimit) {
        return qerr::TransportError{.ErrorCode = qerr::AEADLimitReached};
      }
    }
    return n;
  }
  highestRcvdPN = std::max(highestRcvdPN, pn);
  return n;
}

Result<size_t> updatableAEAD::open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                   monotime rcvTime, protocol::PacketNumber pn,
                                   protocol::KeyPhaseBit kp, std::span<const uint8_t> ad) {
  // The previous key is dropped lazily, by the first packet received after its drop time.
  if (prevRcvAEAD && !IsZero(prevRcvAEADExpiry) && rcvTime > prevRcvAEADExpiry) {
    logger.Debugf("Dropping key phase {}", keyPhase - 1);
    dropPreviousKey();
  }
  platform::base::StoreBE64(nonceBuf.data(), uint64_t(pn));
  if (kp == keyPhase.Bit()) {
    auto n = rcvAEAD->Open(dst, nonceBuf, src, ad);
    if (!n.ok()) return ErrDecryptionFailed;
    numRcvdWithCurrentKey++;
    if (firstRcvdWithCurrentKey == InvalidPacketNumber) {
      // The peer's first packet of this phase: after our own update, it confirms it.
      if (keyPhase > 0) {
        logger.Debugf("Peer confirmed key update to phase {}", keyPhase);
        startKeyDropTimer(rcvTime);
      }
      firstRcvdWithCurrentKey = pn;
    }
    return n;
  }
  // The other bit: a packet of the previous phase, reordered or sent before the peer followed
  // our update...
  if ((keyPhase > 0 && firstRcvdWithCurrentKey == InvalidPacketNumber) ||
      pn < firstRcvdWithCurrentKey) {
    if (!prevRcvAEAD) return ErrKeysDropped;
    auto n = prevRcvAEAD->Open(dst, nonceBuf, src, ad);
    if (!n.ok()) return ErrDecryptionFailed;
    return n;
  }
  // ... or the first packet of the next phase, initiated by the peer. Its keys are made for the
  // first such packet and kept whether or not it opens, so later trials cost one AEAD operation
  // and no derivation.
  makeNextRcvAEAD();
  auto n = nextRcvAEAD->Open(dst, nonceBuf, src, ad);
  if (!n.ok()) return ErrDecryptionFailed;
  // A peer may only update again after it received a packet of the current phase, which needs
  // one to have been sent.
  if (keyPhase > 0 && firstSentWithCurrentKey == InvalidPacketNumber) {
    return qerr::TransportError{.ErrorCode = qerr::KeyUpdateError,
                                .ErrorMessage = "keys updated too quickly"};
  }
  rollKeys();
  logger.Debugf("Peer updated keys to {}", keyPhase);
  // Reordered packets of the old phase may still come in for a while.
  startKeyDropTimer(rcvTime);
  if (tracer) tracer->UpdatedKey(keyPhase, true);
  firstRcvdWithCurrentKey = pn;
  return n;
}

size_t updatableAEAD::Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                           protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  if (!sendAEAD) [[unlikely]]
    makeSendKeys();
  if (firstSentWithCurrentKey == InvalidPacketNumber) firstSentWithCurrentKey = pn;
  numSentWithCurrentKey++;
  platform::base::StoreBE64(nonceBuf.data(), uint64_t(pn));
  return sendAEAD->Seal(dst, nonceBuf, src, ad);
}

Error updatableAEAD::SetLargestAcked(protocol::PacketNumber pn) {
  if (firstSentWithCurrentKey != InvalidPacketNumber && pn >= firstSentWithCurrentKey &&
      numRcvdWithCurrentKey == 0) {
    return qerr::TransportError{
        .ErrorCode = qerr::KeyUpdateError,
        .ErrorMessage =
            fmt::format("received ACK for key phase {}, but peer didn't update keys", keyPhase)};
  }
  largestAcked = pn;
  return nullptr;
}

bool updatableAEAD::updateAllowed() const {
  if (!handshakeConfirmed) return false;
  // The first update may come right after confirmation; later ones only once the peer
  // acknowledged a packet of the current phase, which shows that it has the current keys.
  return keyPhase == 0 ||
         (firstSentWithCurrentKey != InvalidPacketNumber && largestAcked != InvalidPacketNumber &&
          largestAcked >= firstSentWithCurrentKey);
}

bool updatableAEAD::shouldInitiateKeyUpdate() const {
  if (!updateAllowed()) return false;
  // Phase 0 ends early to find peers that cannot follow a key update.
  uint64_t first = FirstKeyUpdateInterval.load(std::memory_order_relaxed);
  if (keyPhase == 0 && (numRcvdWithCurrentKey >= first || numSentWithCurrentKey >= first)) {
    return true;
  }
  uint64_t interval = KeyUpdateInterval.load(std::memory_order_relaxed);
  if (numRcvdWithCurrentKey >= interval) {
    logger.Debugf(
        "Received {} packets with current key phase. Initiating key update to the next key "
        "phase: {}",
        numRcvdWithCurrentKey, keyPhase + 1);
    return true;
  }
  // The configured interval may exceed what the suite allows one key to protect (2^24 against
  // AES-GCM's 2^23): the confidentiality limit caps it.
  if (numSentWithCurrentKey >= std::min(interval, confidentialityUpdateThreshold)) {
    logger.Debugf(
        "Sent {} packets with current key phase. Initiating key update to the next key phase: {}",
        numSentWithCurrentKey, keyPhase + 1);
    return true;
  }
  return false;
}

protocol::KeyPhaseBit updatableAEAD::KeyPhase() {
  if (shouldInitiateKeyUpdate()) {
    rollKeys();
    logger.Debugf("Initiating key update to key phase {}", keyPhase);
    if (tracer) tracer->UpdatedKey(keyPhase, false);
  }
  return keyPhase.Bit();
}

}  // namespace quic::handshake
