#include "internal/ackhandler/received_packet_history.h"

#include "internal/protocol/params.h"

namespace quic::ackhandler {

const std::shared_ptr<utils::linkedlist::Pool<interval>> intervalElementPool =
    utils::linkedlist::NewPool<interval>();

receivedPacketHistory::receivedPacketHistory()
    : ranges(utils::linkedlist::List<interval>::NewWithPool(intervalElementPool)) {}

bool receivedPacketHistory::ReceivedPacket(protocol::PacketNumber pn) {
  if (pn < deletedBelow) return false;
  bool isNew = addToRanges(pn);
  maybeDeleteOldRanges();
  return isNew;
}

// Packets mostly arrive in order, so the walk starts at the highest interval and usually ends
// there, extending it by one.
bool receivedPacketHistory::addToRanges(protocol::PacketNumber pn) {
  if (ranges.Len() == 0) {
    ranges.PushBack(interval{pn, pn});
    return true;
  }
  for (auto* el = ranges.Back(); el != nullptr; el = el->Prev()) {
    interval& r = el->Value;
    if (pn >= r.Start && pn <= r.End) return false;
    if (pn == r.End + 1) {
      // pn cannot also close the gap to the interval above: that case was met one step before,
      // as pn == Start - 1 of that interval.
      r.End = pn;
      return true;
    }
    if (pn == r.Start - 1) {
      r.Start = pn;
      auto* lower = el->Prev();
      if (lower != nullptr && lower->Value.End + 1 == pn) {
        lower->Value.End = r.End;
        ranges.Remove(el);
      }
      return true;
    }
    if (pn > r.End) {
      ranges.InsertAfter(interval{pn, pn}, el);
      return true;
    }
  }
  ranges.PushFront(interval{pn, pn});
  return true;
}

// The evicted numbers will never be acknowledged again, and nothing remembers whether they
// arrived: the mark moves past them so that a late or replayed copy is not processed a second
// time. Numbers still missing below the evicted interval become unreceivable too; their packets
// count as lost at the peer, which resends what they carried. The gap above it stays open.
void receivedPacketHistory::maybeDeleteOldRanges() {
  while (ranges.Len() > size_t(protocol::MaxNumAckRanges)) {
    auto* lowest = ranges.Front();
    if (lowest->Value.End + 1 > deletedBelow) deletedBelow = lowest->Value.End + 1;
    ranges.Remove(lowest);
  }
}

void receivedPacketHistory::DeleteBelow(protocol::PacketNumber pn) {
  if (pn < deletedBelow) return;
  deletedBelow = pn;
  for (auto* el = ranges.Front(); el != nullptr;) {
    auto* next = el->Next();
    interval& r = el->Value;
    if (r.End < pn) {
      ranges.Remove(el);
    } else {
      if (r.Start < pn) r.Start = pn;
      break;
    }
    el = next;
  }
}

void receivedPacketHistory::AppendAckRanges(std::vector<wire::AckRange>& out) const {
  for (auto* el = ranges.Back(); el != nullptr; el = el->Prev())
    out.push_back(wire::AckRange{el->Value.Start, el->Value.End});
}

bool receivedPacketHistory::IsPotentiallyDuplicate(protocol::PacketNumber pn) const {
  if (pn < deletedBelow) return true;
  for (auto* el = ranges.Back(); el != nullptr; el = el->Prev()) {
    if (pn > el->Value.End) return false;
    if (pn >= el->Value.Start) return true;
  }
  return false;
}

wire::AckRange receivedPacketHistory::GetHighestAckRange() const {
  if (ranges.Len() == 0) return wire::AckRange{};
  const interval& r = ranges.Back()->Value;
  return wire::AckRange{r.Start, r.End};
}

}  // namespace quic::ackhandler
