#pragma once
// sentPacketHistory: the ack-eliciting packets of one packet-number space that still await an
// acknowledgement, and placeholders for its skipped numbers.
//
// A flat ring of slots indexed by packet number: slot i holds the packet numbered (number in
// slot 0) + i, or nothing for a packet that was not ack-eliciting or has left. Lookup by number
// is constant time and ACK processing walks the slots in ascending order. Leading empty slots
// are dropped at once, so slot 0 always holds a record. The ring only grows, by doubling, so a
// history at its working size records and removes packets without allocating.
//
// Ownership: the history owns the records in its slots and returns them to the pool when it is
// destroyed. Remove and DeclareLost take a record out without releasing it: the caller (who got
// it from Iterate or FirstOutstanding) returns it with putPacket when done. Records of skipped
// numbers that Remove drops along the way go back to the pool here.
//
// Threads: owned by one packet-number space, used by the connection's event loop only.

#include <cstddef>
#include <utility>
#include <vector>

#include "internal/ackhandler/packet.h"
#include "internal/protocol/protocol.h"
#include "platform/base/error.h"

namespace quic::ackhandler {

using protocol::PacketNumber;

class sentPacketHistory {
 public:
  sentPacketHistory();
  ~sentPacketHistory();
  sentPacketHistory(sentPacketHistory&& o) noexcept;
  sentPacketHistory& operator=(sentPacketHistory&& o) noexcept;
  sentPacketHistory(const sentPacketHistory&) = delete;
  sentPacketHistory& operator=(const sentPacketHistory&) = delete;

  // Numbers must be recorded one after the other (every number once, sent or skipped); any
  // other number is a programming error (fatal "non-sequential packet number use").

  // Takes the record of an ack-eliciting packet.
  void SentAckElicitingPacket(packet* p);
  // A packet that needs no acknowledgement: an empty slot, unless the history is empty.
  void SentNonAckElicitingPacket(PacketNumber pn);
  // A number that was jumped over: a placeholder record.
  void SkippedPacket(PacketNumber pn);

  // Calls cb(packet*) -> std::pair<bool, Error> (continue, error) for each record in ascending
  // order, stopping when cb returns false or an error, and returns that error. cb may Remove or
  // DeclareLost the record it was given (and records below it).
  template <class F>
  Error Iterate(F&& cb) {
    return IterateFrom(0, std::forward<F>(cb));
  }
  // The same, starting at the first record numbered from or higher.
  template <class F>
  Error IterateFrom(PacketNumber from, F&& cb);

  // The first record that is outstanding (neither skipped nor an MTU probe), or null.
  packet* FirstOutstanding() const;
  // Slots, empty ones included: the count of tracked packets.
  int Len() const { return int(count); }
  bool HasOutstandingPackets() const { return numOutstanding > 0; }

  // Takes an acknowledged packet out, together with the records of skipped numbers directly
  // below it (released here). Error "packet %d not found in sent packet history" when pn has
  // no record.
  [[nodiscard]] Error Remove(PacketNumber pn);
  // Takes a lost or probed packet out; skipped numbers below it stay. Returns the record, or
  // null when pn has none.
  packet* DeclareLost(PacketNumber pn);

 private:
  packet*& at(size_t i) { return slots[(head + i) & (slots.size() - 1)]; }
  packet* at(size_t i) const { return slots[(head + i) & (slots.size() - 1)]; }
  void pushBack(packet* p);
  void cleanupStart();
  void checkSequentialPacketNumberUse(PacketNumber pn);
  // The slot index of pn, or -1.
  ptrdiff_t getIndex(PacketNumber pn) const;
  void decrementOutstanding();
  void releaseAll();

  // A ring with a power-of-two number of slots.
  std::vector<packet*> slots;
  size_t head = 0;
  size_t count = 0;
  int numOutstanding = 0;
  PacketNumber highestPacketNumber = protocol::InvalidPacketNumber;
};

template <class F>
Error sentPacketHistory::IterateFrom(PacketNumber from, F&& cb) {
  // Walk by packet number, not by slot: a callback that takes records out shifts slot 0.
  for (PacketNumber pn = from;; pn++) {
    if (count == 0) return nullptr;
    PacketNumber first = at(0)->PacketNumber;
    if (pn < first) pn = first;
    size_t i = size_t(pn - first);
    if (i >= count) return nullptr;
    packet* p = at(i);
    if (p == nullptr) continue;
    auto [cont, err] = cb(p);
    if (err || !cont) return err;
  }
}

}  // namespace quic::ackhandler
