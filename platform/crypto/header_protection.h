#pragma once
// HeaderProtectionCipher: the mask of QUIC header protection (RFC 9001 section 5.4).
//
// The mask is computed from a 16-byte sample of the packet's ciphertext: for AES it is the
// encryption of the sample as one block (section 5.4.3), for ChaCha20 the keystream over five
// zero bytes with the sample as block counter (bytes 0-3, little-endian) and nonce (bytes 4-15)
// (section 5.4.4). Only the first five bytes of the mask are used by QUIC; that is what is
// produced. One object is made per header-protection key and reused; computing a mask allocates
// nothing, and neither does making one: the key schedule lives inside the object (at most 240
// bytes), which wipes it when it is destroyed or moved from.
//
// Thread safety: one thread at a time per object (a ChaCha20 mask rewrites the nonce in place).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::crypto {

enum class HeaderProtectionAlgorithm {
  AES128,    // 16-byte key
  AES256,    // 32-byte key
  ChaCha20,  // 32-byte key
};

inline constexpr size_t HeaderProtectionSampleSize = 16;
inline constexpr size_t HeaderProtectionMaskSize = 5;

size_t HeaderProtectionKeySize(HeaderProtectionAlgorithm alg);

class HeaderProtectionCipher {
 public:
  // A cipher keyed with key (HeaderProtectionKeySize(alg) bytes, else an error). A GnuTLS
  // failure to create the context is returned as an error.
  [[nodiscard]] static base::Result<HeaderProtectionCipher> New(HeaderProtectionAlgorithm alg,
                                                                std::span<const uint8_t> key);

  ~HeaderProtectionCipher();
  HeaderProtectionCipher(HeaderProtectionCipher&& o) noexcept;
  HeaderProtectionCipher& operator=(HeaderProtectionCipher&& o) noexcept;
  HeaderProtectionCipher(const HeaderProtectionCipher&) = delete;
  HeaderProtectionCipher& operator=(const HeaderProtectionCipher&) = delete;

  HeaderProtectionAlgorithm algorithm() const { return alg_; }

  // Writes the five mask bytes for sample. A sample that is not HeaderProtectionSampleSize
  // bytes long ends the process (callers size it).
  void Mask(std::span<const uint8_t> sample, std::span<uint8_t, HeaderProtectionMaskSize> mask);

 private:
  explicit HeaderProtectionCipher(HeaderProtectionAlgorithm alg) : alg_(alg) {}

  HeaderProtectionAlgorithm alg_;
  // The expanded AES key or the ChaCha20 state, as nettle lays them out (the largest, AES-256,
  // is 60 words).
  alignas(16) std::array<uint32_t, 60> state_{};
};

}  // namespace platform::crypto
