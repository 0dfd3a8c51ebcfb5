#include "internal/ackhandler/packet.h"

#include <mutex>

namespace quic::ackhandler {
namespace {

// Lock: mu guards idle; it is held only to push or pop one pointer. Records are cleared
// outside the lock.
struct packetPool {
  std::mutex mu;
  std::vector<packet*> idle;

  packetPool() { idle.reserve(MaxIdlePackets); }
};

// Never destroyed: connections may still return records while the process exits.
packetPool& pool() {
  static packetPool* p = new packetPool;
  return *p;
}

}  // namespace

packet* getPacket() {
  packetPool& pl = pool();
  packet* p = nullptr;
  {
    std::lock_guard lock(pl.mu);
    if (!pl.idle.empty()) {
      p = pl.idle.back();
      pl.idle.pop_back();
    }
  }
  if (p == nullptr) return new packet;
  return p;
}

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
  packetPool& pl = pool();
  {
    std::lock_guard lock(pl.mu);
    if (pl.idle.size() < MaxIdlePackets) {
      pl.idle.push_back(p);
      return;
    }
  }
  delete p;
}

PacketPoolStats GetPacketPoolStats() {
  packetPool& pl = pool();
  std::lock_guard lock(pl.mu);
  return PacketPoolStats{.Idle = pl.idle.size()};
}

}  // namespace quic::ackhandler
