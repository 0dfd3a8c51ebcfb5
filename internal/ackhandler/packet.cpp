#include "internal/ackhandler/packet.h"

#include "platform/base/pool.h"

namespace quic::ackhandler {
namespace {

// Never destroyed (platform/base/pool.h): connections may still return records while the
// process exits.
platform::base::BoundedPool<packet>& pool() {
  static auto* p = new platform::base::BoundedPool<packet>(MaxIdlePackets);
  return *p;
}

}  // namespace

packet* getPacket() { return pool().get(); }

void putPacket(packet* p) {
  if (p == nullptr) return;
  // Clear every field here, so that getPacket hands out a clean record; the lists keep their
  // storage for the next packet.
  p->StreamFrames.clear();
  p->Frames.clear();
  p->SendTime = monotime{};
  p->PacketNumber = 0;
  p->LargestAcked = 0;
  p->Length = 0;
  p->EncryptionLevel = protocol::EncryptionLevel{};
  p->IsPathMTUProbePacket = false;
  p->includedInBytesInFlight = false;
  p->skippedPacket = false;
  pool().put(p);
}

PacketPoolStats GetPacketPoolStats() {
  const platform::base::PoolStats s = pool().stats();
  return PacketPoolStats{.Gets = s.Gets, .Puts = s.Puts, .Idle = s.Idle};
}

}  // namespace quic::ackhandler
