#pragma once
// Packet protection of the long-header levels (Initial, 0-RTT, Handshake): the sealer and
// opener interfaces that the packer and unpacker use, their implementation over a traffic
// secret's AEAD and header protector, and the constructors shared with the 1-RTT keys.
//
// Sealers and openers are owned by whoever made them (a connection's crypto setup, or the
// server for one reply) and are released by dropping them. They are not safe for concurrent
// use: one task at a time (the connection's event loop, or the server's packet task).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/handshake/cipher_suite.h"
#include "internal/handshake/header_protector.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace quic::handshake {

// "decryption failed": a packet that does not authenticate under the opener's keys. The
// connection drops such a packet.
extern const Error ErrDecryptionFailed;
// "CryptoSetup: keys at this encryption level not yet available": the connection keeps the
// packet and tries again once new read keys were installed.
extern const Error ErrKeysNotYetAvailable;
// "CryptoSetup: keys were already dropped": the packet's level or key phase is over; the
// connection drops the packet.
extern const Error ErrKeysDropped;

class LongHeaderSealer {
 public:
  virtual ~LongHeaderSealer() = default;
  // Applies header protection in place (see headerProtector for the argument contract).
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                             std::span<uint8_t> pnBytes) = 0;
  // The bytes sealing adds: the 16-byte tag.
  virtual size_t Overhead() const = 0;
  // Seals the payload src into dst, which needs src.size() + Overhead() bytes and either starts
  // at src (sealing in place) or does not overlap it; ad is the packet header. Returns the
  // bytes written.
  virtual size_t Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                      protocol::PacketNumber pn, std::span<const uint8_t> ad) = 0;
};

class LongHeaderOpener {
 public:
  virtual ~LongHeaderOpener() = default;
  // The full packet number of a truncated one of wirePNLen bytes, expanded against the largest
  // packet number opened so far (0 before the first).
  virtual protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                                    protocol::PacketNumberLen wirePNLen) const = 0;
  // Removes header protection in place.
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                             std::span<uint8_t> pnBytes) = 0;
  // Opens src (ciphertext and tag) into dst (src.size() - 16 bytes; in place when it starts at
  // src); returns the plaintext length. A packet that does not authenticate returns
  // ErrDecryptionFailed and changes no state (dst's contents are then unspecified).
  [[nodiscard]] virtual Result<size_t> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                            protocol::PacketNumber pn,
                                            std::span<const uint8_t> ad) = 0;
};

// A traffic secret of up to 48 bytes (the SHA-384 hash size) in fixed storage, wiped when it is
// replaced or destroyed.
class trafficSecret {
 public:
  trafficSecret() = default;
  ~trafficSecret() { clear(); }
  trafficSecret(const trafficSecret&) = delete;
  trafficSecret& operator=(const trafficSecret&) = delete;

  // A secret longer than 48 bytes ends the process (the suites' hashes are at most 48).
  void assign(std::span<const uint8_t> s);
  std::span<const uint8_t> bytes() const { return std::span(b_.data(), n_); }
  bool empty() const { return n_ == 0; }
  void clear();

 private:
  std::array<uint8_t, 48> b_{};
  size_t n_ = 0;
};

class longHeaderSealer final : public LongHeaderSealer {
 public:
  longHeaderSealer(xorNonceAEAD aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}

  void EncryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                     std::span<uint8_t> pnBytes) override {
    headerProtector_->EncryptHeader(sample, firstByte, pnBytes);
  }
  size_t Overhead() const override { return aead_.Overhead(); }
  size_t Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
              std::span<const uint8_t> ad) override;

 private:
  xorNonceAEAD aead_;
  std::unique_ptr<headerProtector> headerProtector_;
  std::array<uint8_t, 8> nonceBuf_{};
};

class longHeaderOpener final : public LongHeaderOpener {
 public:
  longHeaderOpener(xorNonceAEAD aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}

  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override;
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                     std::span<uint8_t> pnBytes) override {
    headerProtector_->DecryptHeader(sample, firstByte, pnBytes);
  }
  Result<size_t> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                      protocol::PacketNumber pn, std::span<const uint8_t> ad) override;

 private:
  xorNonceAEAD aead_;
  std::unique_ptr<headerProtector> headerProtector_;
  protocol::PacketNumber highestRcvdPN_ = 0;
  std::array<uint8_t, 8> nonceBuf_{};
};

// A long-header opener whose keys are made from its traffic secret when the first packet is
// opened: for the server's Handshake opener, which a handshake that never gets the client's
// second flight would otherwise hold for nothing (an AEAD context and a header-protection key,
// about 1 KB). Behaves as the longHeaderOpener of the same secret.
class deferredLongHeaderOpener final : public LongHeaderOpener {
 public:
  deferredLongHeaderOpener(const cipherSuite& suite, std::span<const uint8_t> secret,
                           protocol::VersionNumber v);

  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override;
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                     std::span<uint8_t> pnBytes) override {
    opener().DecryptHeader(sample, firstByte, pnBytes);
  }
  Result<size_t> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                      protocol::PacketNumber pn, std::span<const uint8_t> ad) override {
    return opener().Open(dst, src, pn, ad);
  }
  // Whether the keys were made (for tests).
  bool keysMade() const { return opener_.has_value(); }

 private:
  longHeaderOpener& opener();

  const cipherSuite& suite_;
  protocol::VersionNumber version_;
  trafficSecret secret_;  // until the keys are made
  std::optional<longHeaderOpener> opener_;
};

std::unique_ptr<LongHeaderSealer> newLongHeaderSealer(xorNonceAEAD aead,
                                                      std::unique_ptr<headerProtector> hp);
std::unique_ptr<LongHeaderOpener> newLongHeaderOpener(xorNonceAEAD aead,
                                                      std::unique_ptr<headerProtector> hp);

// The packet AEAD of a traffic secret: key = HKDF-Expand-Label(secret, the version's key label,
// "", KeyLen), IV = HKDF-Expand-Label(secret, the version's IV label, "", 12), with the suite's
// hash.
xorNonceAEAD createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                        protocol::VersionNumber v);

}  // namespace quic::handshake
