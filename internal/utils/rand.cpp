#include "internal/utils/rand.h"

#include "platform/base/bigendian.h"
#include "platform/base/error.h"
#include "platform/base/random.h"

namespace quic::utils {

int32_t Rand::Int31() {
  // A failing kernel source leaves nothing safe to return: a predictable value here would make
  // connection IDs and skipped packet numbers guessable.
  if (Error err = platform::base::RandomBytes(buf)) fatal("random source failed: {}", err);
  return int32_t(platform::base::LoadBE32(buf) & 0x7fffffff);
}

int32_t Rand::Int31n(int32_t n) {
  if (n <= 0) fatal("invalid argument to Int31n: {}", n);
  if ((n & (n - 1)) == 0) return Int31() & (n - 1);
  // Reject the top partial bucket so that every residue is equally likely.
  const int64_t max = (int64_t(1) << 31) - 1 - (int64_t(1) << 31) % n;
  int32_t v = Int31();
  while (v > max)
    v = Int31();
  return v % n;
}

}  // namespace quic::utils
