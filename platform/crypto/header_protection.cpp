#include "platform/crypto/header_protection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>

#include "platform/crypto/gnutls_util.h"

namespace platform::crypto {
namespace {

constexpr size_t aesBlockSize = 16;
constexpr uint8_t zeroBlock[aesBlockSize] = {};

}  // namespace

size_t HeaderProtectionKeySize(HeaderProtectionAlgorithm alg) {
  return alg == HeaderProtectionAlgorithm::AES128 ? 16 : 32;
}

base::Result<HeaderProtectionCipher> HeaderProtectionCipher::New(HeaderProtectionAlgorithm alg,
                                                                 std::span<const uint8_t> key) {
  if (key.size() != HeaderProtectionKeySize(alg)) {
    return base::Errorf("header-protection key of {} bytes, want {}", key.size(),
                        HeaderProtectionKeySize(alg));
  }
  // GnuTLS offers no raw AES block operation: CBC over a single block with a zero IV is exactly
  // one block encryption. ChaCha20 with the 32-bit counter takes the 16-byte sample as its IV.
  gnutls_cipher_algorithm_t ga = GNUTLS_CIPHER_CHACHA20_32;
  if (alg == HeaderProtectionAlgorithm::AES128) ga = GNUTLS_CIPHER_AES_128_CBC;
  if (alg == HeaderProtectionAlgorithm::AES256) ga = GNUTLS_CIPHER_AES_256_CBC;
  gnutls_datum_t k = datum(key);
  gnutls_datum_t iv = datum(zeroBlock);
  gnutls_cipher_hd_t h = nullptr;
  if (int rc = gnutls_cipher_init(&h, ga, &k, &iv); rc < 0) {
    return gnutlsError("gnutls_cipher_init", rc);
  }
  return HeaderProtectionCipher(alg, h);
}

void HeaderProtectionCipher::free::operator()(api_cipher_hd_st* h) const {
  gnutls_cipher_deinit(h);
}

void HeaderProtectionCipher::Mask(std::span<const uint8_t> sample,
                                  std::span<uint8_t, HeaderProtectionMaskSize> mask) {
  if (sample.size() != HeaderProtectionSampleSize) {
    base::fatal("header-protection sample of {} bytes", sample.size());
  }
  if (alg_ == HeaderProtectionAlgorithm::ChaCha20) {
    // The IV is counter (little-endian) then nonce, which is the sample's layout.
    gnutls_cipher_set_iv(h_.get(), const_cast<uint8_t*>(sample.data()), sample.size());
    uint8_t zeros[HeaderProtectionMaskSize] = {};
    if (int rc = gnutls_cipher_encrypt2(h_.get(), zeros, sizeof zeros, mask.data(), mask.size());
        rc < 0) {
      gnutlsFatal("gnutls_cipher_encrypt2", rc);
    }
    return;
  }
  // CBC chains through the IV: reset it so that each mask is a single-block encryption.
  gnutls_cipher_set_iv(h_.get(), const_cast<uint8_t*>(zeroBlock), sizeof zeroBlock);
  uint8_t block[aesBlockSize];
  if (int rc = gnutls_cipher_encrypt2(h_.get(), sample.data(), sample.size(), block, sizeof block);
      rc < 0) {
    gnutlsFatal("gnutls_cipher_encrypt2", rc);
  }
  std::memcpy(mask.data(), block, mask.size());
}

}  // namespace platform::crypto
