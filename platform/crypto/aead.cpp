/*
 * Seals and opens AEAD messages through GnuTLS. New checks the key length and sets up a cipher
 * handle, which the AEAD object then uses for each call; Seal and Open first run the shared checks
 * on nonce size and buffer overlap. A wrong key length, a failed setup and a message that does not
 * authenticate come back as errors, while a broken precondition or another library failure ends
 * the process.
 */
#include "platform/crypto/aead.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <functional>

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

// The preconditions shared by Seal and Open (see the header).
void checkCall(std::span<const uint8_t> nonce, std::span<const uint8_t> in,
               std::span<uint8_t> out) {
  if (nonce.size() != AEADNonceSize) base::fatal("AEAD nonce of {} bytes", nonce.size());
  // std::less orders pointers into unrelated buffers consistently, which the built-in comparison
  // does not promise.
  std::less<const uint8_t*> before;
  const uint8_t* o = out.data();
  // Disjoint when one range starts at or after the other's end. With input at 0 to 10, output
  // starting at 10 passes, but output at 4 to 20 does not.
  bool disjoint = !before(o, in.data() + in.size()) || !before(in.data(), o + out.size());
  // Equal starts are the in-place case and are allowed; an empty range cannot overlap anything.
  if (in.data() != o && !disjoint && !in.empty() && !out.empty()) {
    base::fatal("AEAD input and output overlap without starting together");
  }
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
                  std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  checkCall(nonce, plaintext, out);
  // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
  // overflow.
  if (out.size() < plaintext.size() || out.size() - plaintext.size() < AEADTagSize) {
    base::fatal("AEAD seal: {} bytes of room for {} bytes of plaintext", out.size(),
                plaintext.size());
  }
  // The library reads outLen as the room it may use and replaces it with the length written.
  size_t outLen = plaintext.size() + AEADTagSize;
  int rc = gnutls_aead_cipher_encrypt(h_.get(), nonce.data(), nonce.size(), nonNull(ad), ad.size(),
                                      AEADTagSize, nonNull(plaintext), plaintext.size(), out.data(),
                                      &outLen);
  if (rc < 0) gnutlsFatal("gnutls_aead_cipher_encrypt", rc);
  return outLen;
}

base::Result<size_t> AEAD::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                                std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  checkCall(nonce, ciphertext, out);
  // Too short to hold even a tag, so it cannot authenticate; returning here also keeps the next
  // subtraction from wrapping.
  if (ciphertext.size() < AEADTagSize) return ErrAuthenticationFailed;
  size_t outLen = ciphertext.size() - AEADTagSize;
  if (out.size() < outLen) base::fatal("AEAD open: {} bytes of room for {}", out.size(), outLen);
  // A message that is only a tag has no plaintext, so out may be empty with a null pointer; this
  // byte gives the library a valid address instead.
  uint8_t none = 0;
  int rc = gnutls_aead_cipher_decrypt(h_.get(), nonce.data(), nonce.size(), nonNull(ad), ad.size(),
                                      AEADTagSize, ciphertext.data(), ciphertext.size(),
                                      out.empty() ? &none : out.data(), &outLen);
  // A tag mismatch is an expected outcome that the caller handles, unlike the other failures.
  if (rc == GNUTLS_E_DECRYPTION_FAILED) return ErrAuthenticationFailed;
  if (rc < 0) gnutlsFatal("gnutls_aead_cipher_decrypt", rc);
  return outLen;
}

}  // namespace platform::crypto
