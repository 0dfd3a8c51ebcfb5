/*
 * Names QUIC versions, selects one that both sides list, and mixes a reserved version into a list.
 * Membership tests and selection share one linear search, which suits such short lists.
 */
#include "internal/protocol/version.h"

#include <algorithm>
#include <array>

#include "platform/base/bigendian.h"
#include "platform/base/random.h"

namespace quic::protocol {

// The order matters: Version1 comes first, so it is chosen whenever the other side lists both.
const std::vector<VersionNumber> SupportedVersions = {Version1, Version2};

std::string VersionNumber::String() const {
  switch (value) {
    case Version1.value:
      return "v1";
    case Version2.value:
      return "v2";
    case 0xff00001d:
      return "draft-29";
    case VersionUnknown.value:
      return "unknown";
  }
  if (value > 0x51303030 && value <= 0x51303439) {
    // gQUIC versions are "Q0xy" in ASCII: the tens digit is in the third byte.
    uint32_t tens = uint32_t(10u * (value - 0x51303030u)) / 256u;
    // For 0x51303433 the difference is 0x403 = 1027, and 10270 / 256 gives 40. The low digit adds
    // 3, which makes 43.
    return fmt::format("gQUIC {}", tens + value % 16);
  }
  return fmt::format("{:#x}", value);
}

bool IsSupportedVersion(std::span<const VersionNumber> list, VersionNumber v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool IsValidVersion(VersionNumber v) {
  return v == Version1 || IsSupportedVersion(SupportedVersions, v);
}

std::optional<VersionNumber> ChooseSupportedVersion(std::span<const VersionNumber> ours,
                                                    std::span<const VersionNumber> theirs) {
  // Walking our list on the outside makes our order decide; the order of theirs has no effect.
  for (VersionNumber v : ours) {
    if (IsSupportedVersion(theirs, v)) return v;
  }
  return std::nullopt;
}

std::vector<VersionNumber> GetGreasedVersions(std::span<const VersionNumber> list) {
  std::array<uint8_t, 5> r{};
  // The kernel's source does not fail once initialised; a zero draw would still give a
  // well-formed reserved version.
  (void)platform::base::RandomBytes(r);
  // The extra slot allows insertion after the last entry and keeps the divisor at 1 for an empty
  // list.
  size_t pos = r[0] % (list.size() + 1);
  // r[0] chose the position, so the version uses the other four bytes. The masks force each low
  // nibble to a and leave two bits of each high nibble random: 0x12345678 becomes 0x1a3a5a7a.
  uint32_t reserved = (platform::base::LoadBE32(&r[1]) | 0x0a0a0a0a) & 0xfafafafa;
  std::vector<VersionNumber> out;
  out.reserve(list.size() + 1);
  out.insert(out.end(), list.begin(), list.begin() + ptrdiff_t(pos));
  out.push_back(reserved);
  out.insert(out.end(), list.begin() + ptrdiff_t(pos), list.end());
  return out;
}

std::string FormatVersions(std::span<const VersionNumber> list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) s += ' ';
    s += list[i].String();
  }
  s += ']';
  return s;
}

}  // namespace quic::protocol
