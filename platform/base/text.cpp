/*
 * Turns bytes into hexadecimal text through a digit table.
 */
#include "platform/base/text.h"

namespace platform::base {

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); i++) {
    // The high half comes first: 0xa0 gives 'a', then '0'.
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 0xf];
  }
  return s;
}

}  // namespace platform::base
