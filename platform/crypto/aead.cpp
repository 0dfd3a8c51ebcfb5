#include "platform/crypto/aead.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "platform/crypto/gnutls_util.h"

namespace platform::crypto {
namespace {

gnutls_cipher_algorithm_t gnutlsAlgorithm(AEADAlgorithm alg) {
  switch (alg) {
    case AEADAlgorithm::AES128GCM:
      return GNUTLS_CIPHER_AES_128_GCM;
    case AEADAlgorithm::AES256GCM:
      return GNUTLS_CIPHER_AES_256_GCM;
    case AEADAlgorithm::ChaCha20Poly1305:
      return GNUTLS_CIPHER_CHACHA20_POLY1305;
  }
  base::fatal("unknown AEAD algorithm {}", int(alg));
}

}  // namespace

const base::Error ErrAuthenticationFailed = base::NewError("message authentication failed");

size_t AEADKeySize(AEADAlgorithm alg) { return alg == AEADAlgorithm::AES128GCM ? 16 : 32; }

base::Result<AEAD> AEAD::New(AEADAlgorithm alg, std::span<const uint8_t> key) {
  if (key.size() != AEADKeySize(alg)) {
    return base::Errorf("AEAD key of {} bytes, want {}", key.size(), AEADKeySize(alg));
  }
  gnutls_datum_t k = datum(key);
  gnutls_aead_cipher_hd_t h = nullptr;
  if (int rc = gnutls_aead_cipher_init(&h, gnutlsAlgorithm(alg), &k); rc < 0) {
    return gnutlsError("gnutls_aead_cipher_init", rc);
  }
  return AEAD(alg, h);
}

void AEAD::free::operator()(api_aead_cipher_hd_st* h) const { gnutls_aead_cipher_deinit(h); }

// gnutls_aead_cipher_encrypt/decrypt are the one-shot calls that run straight into the cipher
// backend with the caller's buffers (in place is allowed). The scatter/gather variants
// (encryptv, encryptv2) are avoided: for some backends they copy through a heap buffer.
size_t AEAD::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                  std::span<uint8_t> buf, size_t plaintextLen) {
  if (nonce.size() != AEADNonceSize) base::fatal("AEAD nonce of {} bytes", nonce.size());
  if (buf.size() < plaintextLen || buf.size() - plaintextLen < AEADTagSize) {
    base::fatal("AEAD seal: {} bytes of room for {} bytes of plaintext", buf.size(), plaintextLen);
  }
  size_t outLen = plaintextLen + AEADTagSize;
  int rc = gnutls_aead_cipher_encrypt(h_.get(), nonce.data(), nonce.size(), nonNull(ad), ad.size(),
                                      AEADTagSize, buf.data(), plaintextLen, buf.data(), &outLen);
  if (rc < 0) gnutlsFatal("gnutls_aead_cipher_encrypt", rc);
  return outLen;
}

base::Result<size_t> AEAD::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                                std::span<uint8_t> buf) {
  if (nonce.size() != AEADNonceSize) base::fatal("AEAD nonce of {} bytes", nonce.size());
  if (buf.size() < AEADTagSize) return ErrAuthenticationFailed;
  size_t outLen = buf.size() - AEADTagSize;
  int rc = gnutls_aead_cipher_decrypt(h_.get(), nonce.data(), nonce.size(), nonNull(ad), ad.size(),
                                      AEADTagSize, buf.data(), buf.size(), buf.data(), &outLen);
  if (rc == GNUTLS_E_DECRYPTION_FAILED) return ErrAuthenticationFailed;
  if (rc < 0) gnutlsFatal("gnutls_aead_cipher_decrypt", rc);
  return outLen;
}

}  // namespace platform::crypto
