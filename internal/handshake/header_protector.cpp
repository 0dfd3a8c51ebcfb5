#include "internal/handshake/header_protector.h"

#include "internal/handshake/hkdf.h"
#include "platform/crypto/wipe.h"

namespace quic::handshake {

namespace crypto = platform::crypto;

void maskHeaderProtector::apply(std::span<const uint8_t> sample, uint8_t& firstByte,
                                std::span<uint8_t> pnBytes) {
  if (sample.size() != crypto::HeaderProtectionSampleSize) fatal("invalid sample size");
  if (pnBytes.size() > 4) fatal("header protection of {} packet-number bytes", pnBytes.size());
  cipher_.Mask(sample, mask_);
  // Mask byte 0 covers the low 4 bits of a long header's first byte (type-specific bits and
  // packet-number length) or the low 5 bits of a short header's (also the key phase); bytes 1
  // to 4 cover the packet number.
  firstByte ^= mask_[0] & (isLongHeader_ ? 0x0f : 0x1f);
  for (size_t i = 0; i < pnBytes.size(); i++)
    pnBytes[i] ^= mask_[i + 1];
}

std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite,
                                                    std::span<const uint8_t> trafficSecret,
                                                    bool isLongHeader, protocol::VersionNumber v) {
  std::array<uint8_t, 32> keyBuf;
  auto key = std::span(keyBuf).first(suite.KeyLen);
  hkdfExpandLabel(suite.Hash, trafficSecret, {}, hkdfHeaderProtectionLabel(v), key);
  // The cipher keeps its own key schedule: this copy is wiped on every way out.
  struct wiper {
    std::array<uint8_t, 32>& b;
    ~wiper() { crypto::Wipe(b); }
  } w{keyBuf};
  switch (suite.ID) {
    case 0x1301:
    case 0x1302: {
      auto block = crypto::HeaderProtectionCipher::New(
          suite.KeyLen == 16 ? crypto::HeaderProtectionAlgorithm::AES128
                             : crypto::HeaderProtectionAlgorithm::AES256,
          key);
      if (!block.ok()) fatal("error creating new AES cipher: {}", block.error().message());
      return std::make_unique<aesHeaderProtector>(std::move(block).value(), isLongHeader);
    }
    case 0x1303: {
      auto c =
          crypto::HeaderProtectionCipher::New(crypto::HeaderProtectionAlgorithm::ChaCha20, key);
      if (!c.ok()) fatal("error creating new ChaCha20 cipher: {}", c.error().message());
      return std::make_unique<chachaHeaderProtector>(std::move(c).value(), isLongHeader);
    }
  }
  fatal("Invalid cipher suite id: {}", suite.ID);
}

}  // namespace quic::handshake
