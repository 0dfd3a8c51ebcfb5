#pragma once
// Test helper of platform/crypto: hexadecimal literals as bytes.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace platform::crypto::testing {

// Bytes of a hexadecimal text; spaces are ignored. Malformed text throws (tests only).
inline std::vector<uint8_t> FromHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == '\n') continue;
    int v = nibble(c);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace platform::crypto::testing
