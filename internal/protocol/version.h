#pragma once
// QUIC versions: the spoken list, version-list greasing and the version texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace quic::protocol {

struct VersionNumber {
  uint32_t value = 0;
  constexpr VersionNumber() = default;
  constexpr VersionNumber(uint32_t v) : value(v) {}  // NOLINT: a 32-bit field on the wire
  constexpr operator uint32_t() const { return value; }
  // "v1", "v2", "draft-29", "unknown", "gQUIC %d", or the value as %#x.
  std::string String() const;
};

inline constexpr VersionNumber Version1{0x00000001};
inline constexpr VersionNumber Version2{0x6b3343cf};
// A placeholder, printed "unknown".
inline constexpr VersionNumber VersionUnknown{0xffffffff};

// The versions this system speaks, in order of preference.
extern const std::vector<VersionNumber> SupportedVersions;

bool IsSupportedVersion(std::span<const VersionNumber> list, VersionNumber v);
// Version1 or one of SupportedVersions.
bool IsValidVersion(VersionNumber v);
// The first of ours, in our order, that theirs also contains.
std::optional<VersionNumber> ChooseSupportedVersion(std::span<const VersionNumber> ours,
                                                    std::span<const VersionNumber> theirs);
// A new list with one reserved version (0x?a?a?a?a) inserted at a random position.
std::vector<VersionNumber> GetGreasedVersions(std::span<const VersionNumber> list);
// "[v1 v2]": the texts of the entries between brackets, separated by blanks.
std::string FormatVersions(std::span<const VersionNumber> list);

}  // namespace quic::protocol
