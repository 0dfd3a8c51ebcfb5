#pragma once
// Uniform random integers from the kernel's cryptographic random source.
//
// Thread safety: one Rand per task; each draw reads fresh bytes from the kernel.

#include <cstdint>

namespace quic::utils {

class Rand {
 public:
  // A uniform value in [0, 2^31).
  int32_t Int31();
  // A uniform value in [0, n); n must be positive (a programming error otherwise: fatal).
  int32_t Int31n(int32_t n);

 private:
  uint8_t buf[4] = {};
};

}  // namespace quic::utils
