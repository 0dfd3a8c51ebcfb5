#pragma once
// Prefixed integers (RFC 7541 section 5.1, used unchanged by RFC 9204): a value in the low N
// bits of a first byte whose high bits belong to the representation, continued in 7-bit groups
// when it does not fit. Internal to the encoder and decoder.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/qpack/errors.h"

namespace platform::qpack {

// The largest value decoded: QPACK needs 62 bits.
inline constexpr uint64_t maxPrefixInt = (uint64_t(1) << 62) - 1;

// Appends v with an N-bit prefix (1 <= N <= 8); first holds the bits above the prefix.
inline void appendPrefixInt(std::vector<uint8_t>& b, uint8_t first, int n, uint64_t v) {
  const uint8_t mask = uint8_t((1u << n) - 1);
  if (v < mask) {
    b.push_back(uint8_t(first | v));
    return;
  }
  b.push_back(uint8_t(first | mask));
  v -= mask;
  while (v >= 0x80) {
    b.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  b.push_back(uint8_t(v));
}

// The encoded length of v with an N-bit prefix.
inline size_t prefixIntLen(int n, uint64_t v) {
  const uint64_t mask = (uint64_t(1) << n) - 1;
  if (v < mask) return 1;
  size_t len = 2;
  for (v -= mask; v >= 0x80; v >>= 7)
    len++;
  return len;
}

// Reads an integer with an N-bit prefix from data at pos, advancing pos. ErrTruncated when the
// data ends inside it, ErrIntegerOverflow above maxPrefixInt. Non-minimal encodings are
// accepted while the value stays in range and the groups fit in 63 bits.
inline base::Error readPrefixInt(std::span<const uint8_t> data, size_t& pos, int n, uint64_t& v) {
  if (pos >= data.size()) return ErrTruncated;
  const uint8_t mask = uint8_t((1u << n) - 1);
  v = data[pos++] & mask;
  if (v < mask) return nullptr;
  for (int shift = 0;; shift += 7) {
    if (pos >= data.size()) return ErrTruncated;
    if (shift > 56) return ErrIntegerOverflow;
    const uint8_t b = data[pos++];
    v += uint64_t(b & 0x7f) << shift;
    if (v > maxPrefixInt) return ErrIntegerOverflow;
    if (!(b & 0x80)) return nullptr;
  }
}

}  // namespace platform::qpack
