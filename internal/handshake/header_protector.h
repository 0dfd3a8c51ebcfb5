#pragma once
// Header protection (RFC 9001 section 5.4): masking the packet's first byte and packet-number
// bytes with a mask computed from a sample of the ciphertext.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "internal/handshake/cipher_suite.h"
#include "internal/protocol/version.h"
#include "platform/crypto/header_protection.h"

namespace quic::handshake {

// Applying and removing protection are the same operation. Preconditions (the callers size the
// arguments; violations end the process): sample is 16 bytes ("invalid sample size"), the
// packet-number bytes are at most 4. On sending the packet-number bytes are exactly the encoded
// packet number; on receiving they are the 4 bytes after the header.
//
// Thread safety: one thread at a time per object (the mask buffer is reused).
class headerProtector {
 public:
  virtual ~headerProtector() = default;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                             std::span<uint8_t> pnBytes) = 0;
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                             std::span<uint8_t> pnBytes) = 0;
};

// The two implementations differ only in the cipher that computes the mask, which
// platform::crypto provides; this base applies it.
class maskHeaderProtector : public headerProtector {
 public:
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                     std::span<uint8_t> pnBytes) final {
    apply(sample, firstByte, pnBytes);
  }
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t& firstByte,
                     std::span<uint8_t> pnBytes) final {
    apply(sample, firstByte, pnBytes);
  }

 protected:
  maskHeaderProtector(platform::crypto::HeaderProtectionCipher cipher, bool isLongHeader)
      : cipher_(std::move(cipher)), isLongHeader_(isLongHeader) {}

 private:
  void apply(std::span<const uint8_t> sample, uint8_t& firstByte, std::span<uint8_t> pnBytes);
  std::array<uint8_t, platform::crypto::HeaderProtectionMaskSize> mask_{};
  platform::crypto::HeaderProtectionCipher cipher_;
  bool isLongHeader_;
};

// AES header protection: the mask is the AES encryption of the sample as one block.
class aesHeaderProtector final : public maskHeaderProtector {
 public:
  // block: an AES-128 or AES-256 HeaderProtectionCipher.
  aesHeaderProtector(platform::crypto::HeaderProtectionCipher block, bool isLongHeader)
      : maskHeaderProtector(std::move(block), isLongHeader) {}
};

// ChaCha20 header protection: the mask is the ChaCha20 keystream over five zero bytes, with
// block counter and nonce taken from the sample.
class chachaHeaderProtector final : public maskHeaderProtector {
 public:
  // key: a ChaCha20 HeaderProtectionCipher.
  chachaHeaderProtector(platform::crypto::HeaderProtectionCipher key, bool isLongHeader)
      : maskHeaderProtector(std::move(key), isLongHeader) {}
};

// The header protector of a traffic secret: key = HKDF-Expand-Label(secret, the version's hp
// label, "", KeyLen) with the suite's hash; AES for 0x1301 and 0x1302, ChaCha20 for 0x1303 (any
// other id ends the process with "Invalid cipher suite id: %d"). isLongHeader is true for the
// Initial, 0-RTT and Handshake levels, false for 1-RTT.
std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite,
                                                    std::span<const uint8_t> trafficSecret,
                                                    bool isLongHeader, protocol::VersionNumber v);

}  // namespace quic::handshake
