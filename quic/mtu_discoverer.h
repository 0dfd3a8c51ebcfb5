#pragma once
// Path MTU discovery (RFC 8899 in its simplest form): the starting datagram size for a peer's
// address, and, once the handshake is confirmed, a binary search upwards from there with
// padded PING probes, one in flight at a time and at least 5 smoothed RTTs apart. An
// acknowledged probe raises the size of the whole connection; a lost one lowers the search's
// upper bound. The search stops when at most 21 bytes remain between the size in use and the
// bound.
//
// Time: every decision takes `now` from the caller (the connection reads its clock once per
// event).
//
// Lifetime: the finder is the FrameHandler of its probes' PING frames, which hold it by
// shared_ptr, so make it with newMTUDiscoverer. It reads the connection's RTTStats, which must
// outlive every call of ShouldSendProbe.
//
// Threads: the connection's event loop only.

#include <functional>
#include <memory>
#include <utility>

#include "internal/ackhandler/frame.h"
#include "internal/protocol/protocol.h"
#include "internal/utils/rtt_stats.h"
#include "internal/wire/frame.h"
#include "platform/base/time.h"
#include "platform/net/addr.h"

namespace quic {

using protocol::ByteCount;

// Probing stops once the search range is this plus one byte or less.
inline constexpr ByteCount maxMTUDiff = 20;
// Probes are at least this many smoothed RTTs apart.
inline constexpr int mtuProbeDelay = 5;

// The starting datagram size for a peer: 1252 for IPv4 (also IPv4-mapped IPv6), 1232 for
// IPv6, 1200 for an address that is not an IP address.
ByteCount getMaxPacketSize(const platform::net::Addr& addr);

// The MTU finder as the connection sees it.
class mtuDiscoverer {
 public:
  virtual ~mtuDiscoverer() = default;
  // Starts probing towards maxPacketSize (min of the peer's max_udp_payload_size and 1452).
  virtual void Start(ByteCount maxPacketSize, monotime now) = 0;
  // Whether a probe should be sent now: started, none in flight, more than 21 bytes left to
  // search, and 5 smoothed RTTs since the start or the last probe.
  virtual bool ShouldSendProbe(monotime now) const = 0;
  // The next probe: a PING whose handler is this finder, and the datagram size to pad it to
  // (halfway between the size in use and the bound).
  virtual std::pair<ackhandler::Frame, ByteCount> GetPing(monotime now) = 0;
  // The datagram size in use.
  virtual ByteCount CurrentSize() const = 0;
};

class mtuFinder;

// A finder whose size in use starts at start (getMaxPacketSize of the peer's address);
// mtuIncreased is told of every increase (the sent-packet handler's SetMaxDatagramSize).
std::shared_ptr<mtuFinder> newMTUDiscoverer(const utils::RTTStats& rttStats, ByteCount start,
                                            std::function<void(ByteCount)> mtuIncreased);

class mtuFinder final : public mtuDiscoverer,
                        public ackhandler::FrameHandler,
                        public std::enable_shared_from_this<mtuFinder> {
  // Only newMTUDiscoverer makes finders: probes hold them by shared_ptr.
  struct ctorKey {};
  friend std::shared_ptr<mtuFinder> newMTUDiscoverer(const utils::RTTStats&, ByteCount,
                                                     std::function<void(ByteCount)>);

 public:
  mtuFinder(ctorKey, const utils::RTTStats& rttStats, ByteCount start,
            std::function<void(ByteCount)> mtuIncreased);

  void Start(ByteCount maxPacketSize, monotime now) override;
  bool ShouldSendProbe(monotime now) const override;
  std::pair<ackhandler::Frame, ByteCount> GetPing(monotime now) override;
  ByteCount CurrentSize() const override { return current; }

  // The probe arrived: its size is the new size in use, reported through mtuIncreased. Fatal
  // without a probe in flight ("OnAcked callback called although there's no MTU probe packet
  // in flight").
  void OnAcked(wire::Frame f) override;
  // The probe was lost: its size is the new upper bound. Fatal without a probe in flight
  // ("OnLost callback called although there's no MTU probe packet in flight").
  void OnLost(wire::Frame f) override;

 private:
  monotime lastProbeTime;  // zero until Start
  const std::function<void(ByteCount)> mtuIncreased;
  const utils::RTTStats& rttStats;
  ByteCount inFlight = protocol::InvalidByteCount;  // size of the probe in flight, or -1
  ByteCount current;
  ByteCount max = 0;  // 0 until Start
};

}  // namespace quic
