#pragma once
// Minimum and maximum of numbers, times and durations, and the IPv4 address test.

#include <chrono>
#include <cstdint>
#include <span>

#include "platform/base/time.h"

namespace quic::utils {

constexpr int64_t Min(int64_t a, int64_t b) { return a < b ? a : b; }
constexpr uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
constexpr int64_t Max(int64_t a, int64_t b) { return a > b ? a : b; }
constexpr uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The earlier of two times (a when equal).
inline monotime MinTime(monotime a, monotime b) { return a > b ? b : a; }
// The later of two times (b when equal).
inline monotime MaxTime(monotime a, monotime b) { return a > b ? a : b; }

// The earlier of two times where a zero time means "absent": the other one when either is
// zero, a when equal.
inline monotime MinNonZeroTime(monotime a, monotime b) {
  if (IsZero(a)) return b;
  if (IsZero(b)) return a;
  return MinTime(a, b);
}

// The smaller of two durations where 0 means "absent": the other one when either is 0.
constexpr std::chrono::nanoseconds MinNonZeroDuration(std::chrono::nanoseconds a,
                                                      std::chrono::nanoseconds b) {
  if (a == std::chrono::nanoseconds(0)) return b;
  if (b == std::chrono::nanoseconds(0)) return a;
  return a < b ? a : b;
}

// |d|; the most negative duration, whose absolute value has no representation, gives the
// largest one.
constexpr std::chrono::nanoseconds AbsDuration(std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::min()) return std::chrono::nanoseconds::max();
  return d < std::chrono::nanoseconds(0) ? -d : d;
}

// Whether a raw address (4 or 16 bytes, network order) is IPv4: 4 bytes, or 16 bytes of the
// IPv4-mapped form ::ffff:a.b.c.d.
constexpr bool IsIPv4(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return true;
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 10; i++) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace quic::utils
