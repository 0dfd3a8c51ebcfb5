#pragma once
// AEAD: authenticated encryption with associated data for packet protection and tokens.
//
// One `AEAD` is made per key and reused for every message sealed or opened with that key;
// sealing and opening work in place and allocate nothing. All three algorithms take a 12-byte
// nonce and produce a 16-byte tag.
//
// Thread safety: an `AEAD` may be used by one thread at a time (GnuTLS keeps per-message state
// in the context). Distinct objects are independent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/error.h"
#include "platform/base/result.h"

struct api_aead_cipher_hd_st;

namespace platform::crypto {

enum class AEADAlgorithm {
  AES128GCM,         // 16-byte key
  AES256GCM,         // 32-byte key
  ChaCha20Poly1305,  // 32-byte key
};

inline constexpr size_t AEADNonceSize = 12;
inline constexpr size_t AEADTagSize = 16;

// The key length of an algorithm, in bytes.
size_t AEADKeySize(AEADAlgorithm alg);

// Returned by `AEAD::Open` when the message does not authenticate (wrong key, nonce or
// associated data, altered ciphertext or tag, or a message shorter than a tag).
extern const base::Error ErrAuthenticationFailed;  // "message authentication failed"

class AEAD {
 public:
  // A context keyed with key, which must be AEADKeySize(alg) bytes long (else an error).
  // A GnuTLS failure to create the context is returned as an error.
  [[nodiscard]] static base::Result<AEAD> New(AEADAlgorithm alg, std::span<const uint8_t> key);

  AEADAlgorithm algorithm() const { return alg_; }

  // Preconditions of every call (violations end the process): nonce is AEADNonceSize bytes;
  // the output either starts where the input starts (in place) or does not overlap it.

  // Seals plaintext into out: ciphertext of the same length followed by the tag. out needs
  // plaintext.size() + AEADTagSize bytes; returns that count.
  size_t Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
              std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // In place: seals the first plaintextLen bytes of buf and writes the tag right after them.
  size_t Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf,
              size_t plaintextLen) {
    return Seal(nonce, ad, buf.first(plaintextLen <= buf.size() ? plaintextLen : buf.size()), buf);
  }

  // Opens ciphertext (followed by its tag) into out, which needs ciphertext.size() -
  // AEADTagSize bytes; returns the plaintext length. A message that does not authenticate
  // gives ErrAuthenticationFailed, and out's contents are then unspecified (GnuTLS may decrypt
  // before it verifies): callers drop the message.
  [[nodiscard]] base::Result<size_t> Open(std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> ad,
                                          std::span<const uint8_t> ciphertext,
                                          std::span<uint8_t> out);
  // In place: the plaintext ends up in the first bytes of buf.
  [[nodiscard]] base::Result<size_t> Open(std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> ad, std::span<uint8_t> buf) {
    return Open(nonce, ad, buf, buf);
  }

 private:
  struct free {
    void operator()(api_aead_cipher_hd_st* h) const;
  };
  AEAD(AEADAlgorithm alg, api_aead_cipher_hd_st* h) : alg_(alg), h_(h) {}

  AEADAlgorithm alg_;
  std::unique_ptr<api_aead_cipher_hd_st, free> h_;  // move-only
};

}  // namespace platform::crypto
