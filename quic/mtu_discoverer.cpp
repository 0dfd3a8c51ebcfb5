/*
 * Picks a starting datagram size from the address family, then bisects the range between current
 * and max. Start sets the upper bound; from then on ShouldSendProbe gates GetPing, which records
 * the probe in inFlight, and OnAcked or OnLost clears it and moves one bound to the probed size.
 */
#include "quic/mtu_discoverer.h"

#include <algorithm>

#include "internal/protocol/params.h"
#include "platform/base/error.h"

namespace quic {

ByteCount getMaxPacketSize(const platform::net::Addr& addr) {
  if (!addr.IsValid()) return protocol::MinInitialPacketSize;
  if (addr.Is4()) return protocol::InitialPacketSizeIPv4;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is an IPv4 path.
  static constexpr uint8_t v4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  auto ip = addr.IP();
  // The length test comes first, since comparing 12 bytes of a shorter address would read past its
  // end.
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, v4Prefix))
    return protocol::InitialPacketSizeIPv4;
  return protocol::InitialPacketSizeIPv6;
}

mtuFinder::mtuFinder(ctorKey, const utils::RTTStats& rttStats, ByteCount start,
                     std::function<void(ByteCount)> mtuIncreased)
    : mtuIncreased(std::move(mtuIncreased)), rttStats(rttStats), current(start) {}

std::shared_ptr<mtuFinder> newMTUDiscoverer(const utils::RTTStats& rttStats, ByteCount start,
                                            std::function<void(ByteCount)> mtuIncreased) {
  return std::make_shared<mtuFinder>(mtuFinder::ctorKey{}, rttStats, start,
                                     std::move(mtuIncreased));
}

void mtuFinder::Start(ByteCount maxPacketSize, monotime now) {
  lastProbeTime = now;
  max = maxPacketSize;
}

bool mtuFinder::ShouldSendProbe(monotime now) const {
  if (max == 0 || IsZero(lastProbeTime)) return false;
  if (inFlight != protocol::InvalidByteCount) return false;
  // A range of 22 still probes. ByteCount is signed, so a current above max gives a negative range
  // and sends nothing.
  if (max - current <= maxMTUDiff + 1) return false;
  return now >= lastProbeTime + mtuProbeDelay * rttStats.SmoothedRTT();
}

std::pair<ackhandler::Frame, ByteCount> mtuFinder::GetPing(monotime now) {
  lastProbeTime = now;
  // Rounds down: 1397 and 1342 give 1369. Nothing is checked here, so ask ShouldSendProbe first,
  // or a probe still in flight is overwritten.
  const ByteCount size = (max + current) / 2;
  inFlight = size;
  return {ackhandler::Frame{.Frame = wire::PingFrame{}, .Handler = shared_from_this()}, size};
}

void mtuFinder::OnAcked(wire::Frame) {
  if (inFlight == protocol::InvalidByteCount)
    fatal("OnAcked callback called although there's no MTU probe packet in flight");
  // Both fields are settled before the callback runs.
  current = inFlight;
  inFlight = protocol::InvalidByteCount;
  mtuIncreased(current);
}

void mtuFinder::OnLost(wire::Frame) {
  if (inFlight == protocol::InvalidByteCount)
    fatal("OnLost callback called although there's no MTU probe packet in flight");
  max = inFlight;
  inFlight = protocol::InvalidByteCount;
}

}  // namespace quic
