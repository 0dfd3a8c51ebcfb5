#pragma once
// packet: the record of one sent ack-eliciting packet, or a placeholder for a packet number
// that was skipped; and the process-wide pool of such records.
//
// Ownership: records are handed around as raw pointers inside this package. A record belongs
// to whoever took it from the pool: the sent-packet history while the packet is tracked, then
// the sent-packet handler until it returns the record with putPacket. Frames are owned by the
// record until they are handed back to their handlers (OnAcked / OnLost), which receive them
// by value.
//
// Threads: a record is used by one connection's event loop at a time; the pool may be used
// from any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/ackhandler/frame.h"
#include "internal/protocol/protocol.h"
#include "platform/base/time.h"

namespace quic::ackhandler {

struct packet {
  monotime SendTime;
  protocol::PacketNumber PacketNumber = 0;
  std::vector<StreamFrame> StreamFrames;
  std::vector<Frame> Frames;
  // The largest packet number acknowledged by the ACK frame this packet carried, or
  // InvalidPacketNumber.
  protocol::PacketNumber LargestAcked = 0;
  // Size on the wire, header and AEAD tag included.
  protocol::ByteCount Length = 0;
  protocol::EncryptionLevel EncryptionLevel{};
  bool IsPathMTUProbePacket = false;
  // Length currently counts in the handler's bytes in flight.
  bool includedInBytesInFlight = false;
  // Only stands for a skipped packet number: no frames, never sent.
  bool skippedPacket = false;

  // Awaits an acknowledgement: neither a skipped number nor an MTU probe.
  bool outstanding() const { return !skippedPacket && !IsPathMTUProbePacket; }
};

// A record with every field cleared (its frame lists empty, possibly with storage from an
// earlier use). Allocates only when the pool is empty.
packet* getPacket();
// Empties both frame lists (releasing their frames, keeping their storage) and returns the
// record to the pool; beyond MaxIdlePackets idle records it is freed. Null is ignored.
void putPacket(packet* p);

// Idle records the pool keeps at most.
inline constexpr size_t MaxIdlePackets = 8192;

// Counters of the pool, for tests and diagnostics.
struct PacketPoolStats {
  uint64_t Gets = 0;  // records handed out
  uint64_t Puts = 0;  // records given back
  size_t Idle = 0;
};
PacketPoolStats GetPacketPoolStats();

}  // namespace quic::ackhandler
