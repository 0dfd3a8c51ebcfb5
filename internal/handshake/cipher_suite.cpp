/*
 * Maps a TLS 1.3 suite id to its hash, key length and AEAD constructor, and implements the AEAD
 * that mixes the packet number into the IV. A caller looks up the record with getCipherSuite and
 * calls its AEAD function, which goes through newAEAD to an xorNonceAEAD. Bad ids, keys or lengths
 * end the process instead of returning an error.
 */
#include "internal/handshake/cipher_suite.h"

#include <cstring>
#include <utility>

namespace quic::handshake {
namespace {

namespace crypto = platform::crypto;

xorNonceAEAD newAEAD(crypto::AEADAlgorithm alg, std::span<const uint8_t> key,
                     std::span<const uint8_t> nonceMask) {
  auto aead = crypto::AEAD::New(alg, key);
  if (!aead.ok()) fatal("error creating new AEAD: {}", aead.error().message());
  return xorNonceAEAD(std::move(aead).value(), nonceMask);
}

const cipherSuite suites[] = {
    {0x1301, crypto::Hash::SHA256, 16, aeadAESGCMTLS13},
    {0x1302, crypto::Hash::SHA384, 32, aeadAESGCMTLS13},
    {0x1303, crypto::Hash::SHA256, 32, aeadChaCha20Poly1305},
};

}  // namespace

xorNonceAEAD::xorNonceAEAD(crypto::AEAD aead, std::span<const uint8_t> nonceMask)
    : aead_(std::move(aead)) {
  if (nonceMask.size() != aeadNonceLength) fatal("tls: internal error: wrong nonce length");
  std::memcpy(nonceMask_.data(), nonceMask.data(), aeadNonceLength);
}

// The packet number goes into the last 8 bytes of the mask and comes out again after the call,
// so that no nonce has to be built per packet.
void xorNonceAEAD::xorNonce(std::span<const uint8_t> nonce) {
  if (nonce.size() != NonceSize()) fatal("xorNonceAEAD: nonce of {} bytes", nonce.size());
  // The first four mask bytes stay untouched. Packet number 77, for example, changes just the last
  // byte, index 11. A second call with the same nonce undoes the first.
  for (size_t i = 0; i < 8; i++)
    nonceMask_[4 + i] ^= nonce[i];
}

size_t xorNonceAEAD::Seal(std::span<uint8_t> dst, std::span<const uint8_t> nonce,
                          std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
  xorNonce(nonce);
  size_t n = aead_.Seal(nonceMask_, ad, plaintext, dst);
  xorNonce(nonce);
  return n;
}

Result<size_t> xorNonceAEAD::Open(std::span<uint8_t> dst, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> ciphertext,
                                  std::span<const uint8_t> ad) {
  xorNonce(nonce);
  auto n = aead_.Open(nonceMask_, ad, ciphertext, dst);
  // Runs before the result is looked at, so a packet that fails to authenticate also leaves the
  // plain IV behind for the next one.
  xorNonce(nonce);
  return n;
}

xorNonceAEAD aeadAESGCMTLS13(std::span<const uint8_t> key, std::span<const uint8_t> nonceMask) {
  // Any length other than 16 selects AES-256, and one that does not fit it ends the process in
  // newAEAD.
  return newAEAD(
      key.size() == 16 ? crypto::AEADAlgorithm::AES128GCM : crypto::AEADAlgorithm::AES256GCM, key,
      nonceMask);
}

xorNonceAEAD aeadChaCha20Poly1305(std::span<const uint8_t> key,
                                  std::span<const uint8_t> nonceMask) {
  return newAEAD(crypto::AEADAlgorithm::ChaCha20Poly1305, key, nonceMask);
}

const cipherSuite& getCipherSuite(uint16_t id) {
  for (const auto& s : suites) {
    if (s.ID == id) return s;
  }
  fatal("unknown cypher suite: {}", id);
}

}  // namespace quic::handshake
