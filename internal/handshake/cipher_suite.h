#pragma once
// The TLS 1.3 cipher suites as packet protection needs them, and the packet-protection AEAD
// with its per-packet nonce (RFC 9001 sections 5.3 and 5.4).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"

namespace quic::handshake {

// The nonce length of every packet-protection AEAD.
inline constexpr size_t aeadNonceLength = 12;

// The packet-protection AEAD: an inner AEAD keyed with the packet key, and the IV as nonce mask.
// It takes the 8-byte big-endian packet number as nonce and uses IV XOR (left-padded packet
// number) as the inner nonce. Sealing and opening allocate nothing.
//
// Thread safety: one thread at a time (the mask is modified during each call).
class xorNonceAEAD {
 public:
  // nonceMask must be 12 bytes; another length ends the process with
  // "tls: internal error: wrong nonce length".
  xorNonceAEAD(platform::crypto::AEAD aead, std::span<const uint8_t> nonceMask);

  size_t NonceSize() const { return 8; }
  size_t Overhead() const { return platform::crypto::AEADTagSize; }
  size_t explicitNonceLen() const { return 0; }

  // Seals plaintext into dst (plaintext.size() + Overhead() bytes; in place when dst starts at
  // plaintext, else not overlapping it) and returns the bytes written. nonce is NonceSize()
  // bytes (else fatal).
  size_t Seal(std::span<uint8_t> dst, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);
  // Opens ciphertext (with its tag) into dst; returns the plaintext length or
  // platform::crypto::ErrAuthenticationFailed, after which dst's contents are unspecified.
  [[nodiscard]] Result<size_t> Open(std::span<uint8_t> dst, std::span<const uint8_t> nonce,
                                    std::span<const uint8_t> ciphertext,
                                    std::span<const uint8_t> ad);

 private:
  void xorNonce(std::span<const uint8_t> nonce);

  std::array<uint8_t, aeadNonceLength> nonceMask_{};
  platform::crypto::AEAD aead_;
};

// One TLS 1.3 cipher suite. The records are process-wide constants (getCipherSuite).
struct cipherSuite {
  uint16_t ID;
  platform::crypto::Hash Hash;
  size_t KeyLen;
  // Builds the suite's packet AEAD from a key of KeyLen bytes and a 12-byte nonce mask.
  xorNonceAEAD (*AEAD)(std::span<const uint8_t> key, std::span<const uint8_t> nonceMask);

  size_t IVLen() const { return aeadNonceLength; }
};

// AES-GCM (128 or 256 by key length) and ChaCha20-Poly1305 packet AEADs. A key of the wrong
// length or a GnuTLS failure to make the context is an internal error that ends the process.
xorNonceAEAD aeadAESGCMTLS13(std::span<const uint8_t> key, std::span<const uint8_t> nonceMask);
xorNonceAEAD aeadChaCha20Poly1305(std::span<const uint8_t> key, std::span<const uint8_t> nonceMask);

// The record of TLS_AES_128_GCM_SHA256 (0x1301), TLS_AES_256_GCM_SHA384 (0x1302) or
// TLS_CHACHA20_POLY1305_SHA256 (0x1303). Suite ids come from the TLS engine, so any other id is
// an internal error that ends the process with "unknown cypher suite: %d".
const cipherSuite& getCipherSuite(uint16_t id);

}  // namespace quic::handshake
