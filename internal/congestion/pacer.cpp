#include "internal/congestion/pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "internal/protocol/params.h"

namespace quic::congestion {
namespace {

using std::chrono::nanoseconds;
using u128 = unsigned __int128;

constexpr uint64_t nanosPerSecond = 1'000'000'000;
// The burst covers the shortest pacing delay plus the timer granularity: the time that may
// pass before the connection wakes up to send again.
constexpr nanoseconds burstInterval = protocol::MinPacingDelay + protocol::TimerGranularity;

ByteCount saturatingByteCount(u128 v) {
  return v > u128(protocol::MaxByteCount) ? protocol::MaxByteCount : ByteCount(v);
}

// a x b / 10^9, truncated, saturating at MaxByteCount. In 64 bits when the product fits (the
// common case: a division by a constant is a multiplication), else in 128 bits, where any
// rate times any elapsed time fits.
ByteCount mulDivBySecond(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return saturatingByteCount(product / nanosPerSecond);
  return saturatingByteCount(u128(a) * b / nanosPerSecond);
}

// n x size for a packet count n, saturating.
ByteCount packetsOf(ByteCount n, ByteCount size) {
  ByteCount r = 0;
  if (__builtin_mul_overflow(n, size, &r)) return protocol::MaxByteCount;
  return r;
}

// t + d, saturating at the ends of the clock's range.
monotime addSaturating(monotime t, nanoseconds d) {
  int64_t r = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &r)) {
    return d.count() > 0 ? monotime::max() : monotime::min();
  }
  return monotime(nanoseconds(r));
}

}  // namespace

pacer::pacer(std::function<Bandwidth()> bandwidthEstimate)
    : maxDatagramSize(protocol::InitialPacketSizeIPv4),
      bandwidthEstimate(std::move(bandwidthEstimate)) {
  budgetAtLastSent = maxBurstSize();
}

uint64_t pacer::adjustedBandwidth() const { return pacingRate(bandwidthEstimate()); }

ByteCount pacer::maxBurstSize() const { return burstFor(bandwidthEstimate()); }

uint64_t pacer::pacingRate(Bandwidth bw) {
  // (2^64 - 1) / 8 x 5 still fits into 64 bits, so this never wraps.
  return bw / BytesPerSecond * 5 / 4;
}

ByteCount pacer::burstFor(Bandwidth bw) const {
  ByteCount floor = packetsOf(maxBurstSizePackets, maxDatagramSize);
  // Without an RTT sample no rate is known: the first flight is limited to the floor.
  if (bw == infBandwidth) return floor;
  return std::max(mulDivBySecond(pacingRate(bw), uint64_t(burstInterval.count())), floor);
}

ByteCount pacer::Budget(monotime now) const {
  Bandwidth bw = bandwidthEstimate();
  ByteCount burst = burstFor(bw);
  if (IsZero(lastSentTime)) return burst;
  // A clock that went backwards accrues nothing. The difference of two time points always fits
  // into 64 unsigned bits, and the rate (up to about 2.9e18 bytes/s) times any of them into 128.
  __int128 elapsed =
      __int128(now.time_since_epoch().count()) - __int128(lastSentTime.time_since_epoch().count());
  ByteCount refill = elapsed > 0 ? mulDivBySecond(pacingRate(bw), uint64_t(elapsed)) : 0;
  // Both terms are at most MaxByteCount (2^62 - 1), so the sum fits.
  return std::min(burst, budgetAtLastSent + refill);
}

void pacer::SentPacket(monotime sendTime, ByteCount size) {
  ByteCount budget = Budget(sendTime);
  budgetAtLastSent = size > budget ? 0 : budget - size;
  lastSentTime = sendTime;
}

monotime pacer::TimeUntilSend() const {
  if (budgetAtLastSent >= maxDatagramSize) return monotime{};
  double missing = double(maxDatagramSize - budgetAtLastSent);
  // A rate of 0 gives an infinite delay; anything beyond the range of durations saturates.
  double ns = std::ceil(missing * 1e9 / double(adjustedBandwidth()));
  nanoseconds delay = ns < 9.2e18 ? nanoseconds(int64_t(ns)) : nanoseconds::max();
  return addSaturating(lastSentTime, std::max(delay, nanoseconds(protocol::MinPacingDelay)));
}

}  // namespace quic::congestion
