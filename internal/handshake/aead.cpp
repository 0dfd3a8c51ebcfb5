/*
 * Protects and opens long header packets with keys derived from a traffic secret. createAEAD
 * expands the secret into key and IV, and the sealer and opener feed the packet number to the
 * resulting AEAD as nonce. The deferred opener keeps the secret until its first use, then builds
 * the real opener and wipes the secret.
 */
#include "internal/handshake/aead.h"

#include <algorithm>

#include "internal/handshake/hkdf.h"
#include "internal/protocol/packet_number.h"
#include "platform/base/bigendian.h"
#include "platform/crypto/wipe.h"

namespace quic::handshake {

const Error ErrDecryptionFailed = NewError("decryption failed");
const Error ErrKeysNotYetAvailable =
    NewError("CryptoSetup: keys at this encryption level not yet available");
const Error ErrKeysDropped = NewError("CryptoSetup: keys were already dropped");

// The nonce depends on the packet number alone, so a number must not be used twice with the same
// key. nonceBuf_ is overwritten by each call, so calls on one sealer must not overlap.
size_t longHeaderSealer::Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                              protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  platform::base::StoreBE64(nonceBuf_.data(), uint64_t(pn));
  return aead_.Seal(dst, nonceBuf_, src, ad);
}

// The truncated number is expanded to the candidate nearest the next expected one: after 1000, a
// one-byte 0xea becomes 1002.
protocol::PacketNumber longHeaderOpener::DecodePacketNumber(
    protocol::PacketNumber wirePN, protocol::PacketNumberLen wirePNLen) const {
  return protocol::DecodePacketNumber(wirePNLen, highestRcvdPN_, wirePN);
}

Result<size_t> longHeaderOpener::Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                      protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  platform::base::StoreBE64(nonceBuf_.data(), uint64_t(pn));
  auto n = aead_.Open(dst, nonceBuf_, src, ad);
  if (!n.ok()) return ErrDecryptionFailed;
  // Raised only after successful decryption, so a forged packet cannot shift later decoding; a
  // reordered older packet does not lower it either.
  if (pn > highestRcvdPN_) highestRcvdPN_ = pn;
  return n;
}

void trafficSecret::assign(std::span<const uint8_t> s) {
  if (s.size() > b_.size()) fatal("traffic secret of {} bytes", s.size());
  // Clearing first removes the tail of a longer previous secret. It also means s must not point
  // into this object's own buffer.
  clear();
  std::copy(s.begin(), s.end(), b_.begin());
  n_ = s.size();
}

void trafficSecret::clear() {
  platform::crypto::Wipe(b_);
  n_ = 0;
}

deferredLongHeaderOpener::deferredLongHeaderOpener(const cipherSuite& suite,
                                                   std::span<const uint8_t> secret,
                                                   protocol::VersionNumber v)
    : suite_(suite), version_(v) {
  secret_.assign(secret);
}

protocol::PacketNumber deferredLongHeaderOpener::DecodePacketNumber(
    protocol::PacketNumber wirePN, protocol::PacketNumberLen wirePNLen) const {
  if (opener_) return opener_->DecodePacketNumber(wirePN, wirePNLen);
  // Without an opener no packet has been opened yet, so 0 serves as the highest number; decoding
  // does not trigger the key derivation.
  return protocol::DecodePacketNumber(wirePNLen, 0, wirePN);
}

longHeaderOpener& deferredLongHeaderOpener::opener() {
  if (!opener_) [[unlikely]] {
    opener_.emplace(createAEAD(suite_, secret_.bytes(), version_),
                    newHeaderProtector(suite_, secret_.bytes(), true, version_));
    // Both derivations above read the secret, so it can be wiped only after them. From here on
    // opener_ must stay set, as it could not be rebuilt.
    secret_.clear();
  }
  return *opener_;
}

std::unique_ptr<LongHeaderSealer> newLongHeaderSealer(xorNonceAEAD aead,
                                                      std::unique_ptr<headerProtector> hp) {
  return std::make_unique<longHeaderSealer>(std::move(aead), std::move(hp));
}

std::unique_ptr<LongHeaderOpener> newLongHeaderOpener(xorNonceAEAD aead,
                                                      std::unique_ptr<headerProtector> hp) {
  return std::make_unique<longHeaderOpener>(std::move(aead), std::move(hp));
}

xorNonceAEAD createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                        protocol::VersionNumber v) {
  // The key goes into GnuTLS's context; this copy is wiped at once.
  std::array<uint8_t, 32> keyBuf;
  std::array<uint8_t, aeadNonceLength> iv;
  // KeyLen must not exceed the 32 bytes of keyBuf, since first() does not shorten the request.
  auto key = std::span(keyBuf).first(suite.KeyLen);
  hkdfExpandLabel(suite.Hash, trafficSecret, {}, hkdfKeyLabel(v), key);
  hkdfExpandLabel(suite.Hash, trafficSecret, {}, hkdfIVLabel(v),
                  std::span(iv).first(suite.IVLen()));
  xorNonceAEAD aead = suite.AEAD(key, iv);
  platform::crypto::Wipe(keyBuf);
  return aead;
}

}  // namespace quic::handshake
