#pragma once
// Sealing of address-validation and Retry tokens: only the server that made a token can read
// it. Wire form: a 32-byte random nonce, then the AES-256-GCM sealing (16-byte tag, no
// associated data) of the plaintext under a key and GCM nonce derived per token with HKDF-SHA256
// from the protector's secret and the token's nonce.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace quic::handshake {

// A cryptographically secure random source: fills the span or returns its error. It must be
// safe to call from several threads at once.
using RandomSource = std::function<Error(std::span<uint8_t>)>;

inline constexpr size_t tokenSecretSize = 32;
inline constexpr size_t tokenNonceSize = 32;

// Thread safety: implementations keep no mutable state; both operations may run on several
// threads at once.
class tokenProtector {
 public:
  virtual ~tokenProtector() = default;
  // The plaintext of a sealed token. Fewer than 32 bytes give "token too short: %d"; a token
  // that does not authenticate gives platform::crypto::ErrAuthenticationFailed.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> DecodeToken(
      std::span<const uint8_t> token) const = 0;
  // A sealed token for plaintext (32 + plaintext.size() + 16 bytes); the random source's error
  // is returned.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> NewToken(
      std::span<const uint8_t> plaintext) const = 0;
};

class tokenProtectorImpl final : public tokenProtector {
 public:
  tokenProtectorImpl(RandomSource rand, std::span<const uint8_t, tokenSecretSize> secret);

  Result<std::vector<uint8_t>> DecodeToken(std::span<const uint8_t> token) const override;
  Result<std::vector<uint8_t>> NewToken(std::span<const uint8_t> plaintext) const override;

 private:
  RandomSource rand_;
  std::array<uint8_t, tokenSecretSize> secret_{};
};

// A protector with a secret of tokenSecretSize bytes drawn from rand; its error is returned.
[[nodiscard]] Result<std::unique_ptr<tokenProtector>> newTokenProtector(RandomSource rand);

}  // namespace quic::handshake
