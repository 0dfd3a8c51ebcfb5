#pragma once
// Bandwidth: a data rate in bits per second.

#include <cstdint>

namespace quic::congestion {

using Bandwidth = uint64_t;

inline constexpr Bandwidth BitsPerSecond = 1;
inline constexpr Bandwidth BytesPerSecond = 8 * BitsPerSecond;

// The estimate while no RTT sample exists: no rate is known, so nothing limits it.
inline constexpr Bandwidth infBandwidth = UINT64_MAX;

}  // namespace quic::congestion
