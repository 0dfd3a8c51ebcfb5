/*
 * Converts integers to and from network byte order with shifts alone, so the result depends
 * neither on the host's byte order nor on the alignment of p. Stores write into room the caller
 * provides, while appends grow the vector and may invalidate pointers into it.
 */
#pragma once
// Fixed-width big-endian (network order) loads, stores and appends.
// Loads read exactly the named width from p; the caller guarantees the bytes exist.

#include <cstdint>
#include <vector>

namespace platform::base {

inline uint16_t LoadBE16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
// The top byte of the result stays zero: bytes 01 02 03 give 0x010203.
inline uint32_t LoadBE24(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
inline uint32_t LoadBE32(const uint8_t* p) {
  // Each byte is widened before its shift; otherwise it would promote to signed int, and 0x80 <<
  // 24 would reach the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t LoadBE64(const uint8_t* p) { return uint64_t(LoadBE32(p)) << 32 | LoadBE32(p + 4); }

inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, uint32_t(v >> 32));
  StoreBE32(p + 4, uint32_t(v));
}

inline void AppendBE16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void AppendBE32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void AppendBE64(std::vector<uint8_t>& b, uint64_t v) {
  AppendBE32(b, uint32_t(v >> 32));
  AppendBE32(b, uint32_t(v));
}

}  // namespace platform::base
