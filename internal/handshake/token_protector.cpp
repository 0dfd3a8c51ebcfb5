/*
 * Turns a plaintext into a self-contained sealed token and back, keeping no record of issued
 * tokens. Both directions go through tokenAEAD, which rebuilds the same key and GCM nonce from the
 * fixed secret and the random nonce at the token's front. The secret is drawn once per protector,
 * so a token opens only with the protector that issued it.
 */
#include "internal/handshake/token_protector.h"

#include <cstring>
#include <string_view>

#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"

namespace quic::handshake {
namespace {

namespace crypto = platform::crypto;

// The HKDF info of the per-token key; issuing and decoding must agree on it.
constexpr std::string_view tokenKeyLabel = "corvane token sealer";
static_assert(tokenKeyLabel.size() == 20);

constexpr size_t keySize = 32;  // AES-256

// The AES-256-GCM context and GCM nonce of the token with the given nonce.
Result<crypto::AEAD> tokenAEAD(std::span<const uint8_t> secret, std::span<const uint8_t> nonce,
                               std::array<uint8_t, crypto::AEADNonceSize>& gcmNonce) {
  std::array<uint8_t, 32> prk{};
  if (Error err = crypto::HKDFExtract(crypto::Hash::SHA256, nonce, secret, prk)) return err;
  // One expansion yields both values: the first 32 bytes become the AES key, the rest the GCM
  // nonce.
  std::array<uint8_t, keySize + crypto::AEADNonceSize> okm{};
  auto info =
      std::span(reinterpret_cast<const uint8_t*>(tokenKeyLabel.data()), tokenKeyLabel.size());
  if (Error err = crypto::HKDFExpand(crypto::Hash::SHA256, prk, info, okm)) return err;
  std::memcpy(gcmNonce.data(), okm.data() + keySize, gcmNonce.size());
  return crypto::AEAD::New(crypto::AEADAlgorithm::AES256GCM, std::span(okm).first(keySize));
}

}  // namespace

tokenProtectorImpl::tokenProtectorImpl(RandomSource rand,
                                       std::span<const uint8_t, tokenSecretSize> secret)
    : rand_(std::move(rand)) {
  std::memcpy(secret_.data(), secret.data(), secret_.size());
}

Result<std::vector<uint8_t>> tokenProtectorImpl::NewToken(
    std::span<const uint8_t> plaintext) const {
  // Sized up front so that nonce and sealing are written in place: 5 plaintext bytes give 32 + 5 +
  // 16 = 53.
  std::vector<uint8_t> token(tokenNonceSize + plaintext.size() + crypto::AEADTagSize);
  std::span<uint8_t> nonce = std::span(token).first(tokenNonceSize);
  // Must come before tokenAEAD, which derives the key from these bytes.
  if (Error err = rand_(nonce)) return err;
  std::array<uint8_t, crypto::AEADNonceSize> gcmNonce{};
  auto aead = tokenAEAD(secret_, nonce, gcmNonce);
  if (!aead.ok()) return aead.error();
  aead->Seal(gcmNonce, {}, plaintext, std::span(token).subspan(tokenNonceSize));
  return token;
}

Result<std::vector<uint8_t>> tokenProtectorImpl::DecodeToken(std::span<const uint8_t> token) const {
  // Guards the first() and subspan() calls below, which require at least 32 bytes.
  if (token.size() < tokenNonceSize) return Errorf("token too short: {}", token.size());
  std::array<uint8_t, crypto::AEADNonceSize> gcmNonce{};
  auto aead = tokenAEAD(secret_, token.first(tokenNonceSize), gcmNonce);
  if (!aead.ok()) return aead.error();
  std::span<const uint8_t> sealed = token.subspan(tokenNonceSize);
  // Tokens of 32 to 47 bytes end here; without this check the unsigned subtraction below would
  // wrap around.
  if (sealed.size() < crypto::AEADTagSize) return crypto::ErrAuthenticationFailed;
  std::vector<uint8_t> plaintext(sealed.size() - crypto::AEADTagSize);
  auto n = aead->Open(gcmNonce, {}, sealed, plaintext);
  if (!n.ok()) return n.error();
  return plaintext;
}

Result<std::unique_ptr<tokenProtector>> newTokenProtector(RandomSource rand) {
  std::array<uint8_t, tokenSecretSize> secret{};
  // Drawn before rand is moved into the protector, which uses it again for each token's nonce.
  if (Error err = rand(secret)) return err;
  return std::unique_ptr<tokenProtector>(new tokenProtectorImpl(std::move(rand), secret));
}

}  // namespace quic::handshake
