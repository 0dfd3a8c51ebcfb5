#pragma once
// The packet numbers received in one packet-number space: the source of ACK ranges and of
// duplicate detection.
//
// Numbers are kept as at most MaxNumAckRanges (32) disjoint, non-adjacent intervals, so memory
// and the size of ACK frames stay bounded however many gaps a peer creates. Below a mark
// (deletedBelow) nothing is kept and every number counts as already received: the mark moves up
// when the owner no longer needs older numbers acknowledged (DeleteBelow) and when the lowest
// interval is evicted to respect the bound, so a packet is never accepted twice (RFC 9000
// section 12.3 allows dropping packets below such a minimum).
//
// Interval nodes come from intervalElementPool, shared by every history in the process.
//
// Thread safety: a history belongs to one connection's event-loop task; only the pool is shared.

#include <memory>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/utils/linkedlist/linkedlist.h"
#include "internal/wire/ack_frame.h"

namespace quic::ackhandler {

// Packet numbers Start to End, both inclusive.
struct interval {
  protocol::PacketNumber Start = 0;
  protocol::PacketNumber End = 0;
};

// The free interval nodes of all histories of the process; safe for concurrent use.
extern const std::shared_ptr<utils::linkedlist::Pool<interval>> intervalElementPool;

class receivedPacketHistory {
 public:
  receivedPacketHistory();

  // Records pn. Returns whether it is new: false for a number already held or below the mark.
  bool ReceivedPacket(protocol::PacketNumber pn);
  // Forgets every number below pn and raises the mark to pn; nothing when pn is below the mark.
  void DeleteBelow(protocol::PacketNumber pn);
  // Appends the intervals, highest first, as ACK ranges {Smallest = Start, Largest = End}.
  // Appends nothing when no number is held.
  void AppendAckRanges(std::vector<wire::AckRange>& ranges) const;
  // Whether pn was (or may have been) received already: below the mark, or inside an interval.
  bool IsPotentiallyDuplicate(protocol::PacketNumber pn) const;
  // The highest interval as an ACK range; {0, 0} when no number is held.
  wire::AckRange GetHighestAckRange() const;
  // Whether no number is held (all were deleted, or none arrived yet).
  bool Empty() const { return ranges.Len() == 0; }

 private:
  bool addToRanges(protocol::PacketNumber pn);
  void maybeDeleteOldRanges();

  utils::linkedlist::List<interval> ranges;  // ascending
  protocol::PacketNumber deletedBelow = 0;
};

}  // namespace quic::ackhandler
