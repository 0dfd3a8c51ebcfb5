#include "platform/crypto/header_protection.h"

#include <nettle/aes.h>
#include <nettle/chacha.h>

#include <cstring>

#include "platform/crypto/wipe.h"

namespace platform::crypto {

// A header-protection mask is one AES block, or five bytes of one ChaCha20 block: GnuTLS's
// cipher API would need a whole cipher handle per key (two contexts, 784 bytes of heap for AES-CBC
// standing in for a single block encryption) and an IV reset per mask. nettle, the library
// GnuTLS itself is built on, offers the raw block function and the ChaCha20 core with an
// inline key schedule (AES-NI where the CPU has it, chosen at run time).
static_assert(sizeof(aes128_ctx) <= sizeof(uint32_t) * 60);
static_assert(sizeof(aes256_ctx) <= sizeof(uint32_t) * 60);
static_assert(sizeof(chacha_ctx) <= sizeof(uint32_t) * 60);

namespace {

template <class Ctx>
Ctx* as(std::array<uint32_t, 60>& s) {
  return reinterpret_cast<Ctx*>(s.data());
}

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
  HeaderProtectionCipher c(alg);
  switch (alg) {
    case HeaderProtectionAlgorithm::AES128:
      aes128_set_encrypt_key(as<aes128_ctx>(c.state_), key.data());
      break;
    case HeaderProtectionAlgorithm::AES256:
      aes256_set_encrypt_key(as<aes256_ctx>(c.state_), key.data());
      break;
    case HeaderProtectionAlgorithm::ChaCha20:
      chacha_set_key(as<chacha_ctx>(c.state_), key.data());
      break;
  }
  return c;
}

HeaderProtectionCipher::~HeaderProtectionCipher() {
  Wipe(std::as_writable_bytes(std::span(state_)));
}

HeaderProtectionCipher::HeaderProtectionCipher(HeaderProtectionCipher&& o) noexcept
    : alg_(o.alg_), state_(o.state_) {
  Wipe(std::as_writable_bytes(std::span(o.state_)));
}

HeaderProtectionCipher& HeaderProtectionCipher::operator=(HeaderProtectionCipher&& o) noexcept {
  if (this != &o) {
    alg_ = o.alg_;
    state_ = o.state_;
    Wipe(std::as_writable_bytes(std::span(o.state_)));
  }
  return *this;
}

void HeaderProtectionCipher::Mask(std::span<const uint8_t> sample,
                                  std::span<uint8_t, HeaderProtectionMaskSize> mask) {
  if (sample.size() != HeaderProtectionSampleSize) {
    base::fatal("header-protection sample of {} bytes", sample.size());
  }
  switch (alg_) {
    case HeaderProtectionAlgorithm::AES128:
    case HeaderProtectionAlgorithm::AES256: {
      uint8_t block[AES_BLOCK_SIZE];
      if (alg_ == HeaderProtectionAlgorithm::AES128) {
        aes128_encrypt(as<aes128_ctx>(state_), sizeof block, block, sample.data());
      } else {
        aes256_encrypt(as<aes256_ctx>(state_), sizeof block, block, sample.data());
      }
      std::memcpy(mask.data(), block, mask.size());
      return;
    }
    case HeaderProtectionAlgorithm::ChaCha20: {
      // The block counter is sample bytes 0-3 (little-endian), the nonce bytes 4-15; the
      // 32-bit counter form never carries into the nonce, so a counter of 0xffffffff is just
      // another block.
      auto* ctx = as<chacha_ctx>(state_);
      chacha_set_nonce96(ctx, sample.data() + CHACHA_COUNTER32_SIZE);
      chacha_set_counter32(ctx, sample.data());
      const uint8_t zeros[HeaderProtectionMaskSize] = {};
      chacha_crypt32(ctx, mask.size(), mask.data(), zeros);
      return;
    }
  }
}

}  // namespace platform::crypto
