/*
 * Keeps sent packet records in a ring addressed by packet number, so an acknowledged or lost
 * number is turned into a slot by subtraction. Numbers enter at the back through pushBack, after
 * the sequence check, and leave when Remove or DeclareLost empties their slot. Empty slots at the
 * front are then dropped, because getIndex reads the record in slot 0 to learn the first number.
 * The outstanding counter has to change in step with the slots.
 */
#include "internal/ackhandler/sent_packet_history.h"

namespace quic::ackhandler {
namespace {

constexpr size_t initialSlots = 32;

}  // namespace

sentPacketHistory::sentPacketHistory() : slots(initialSlots, nullptr) {}

sentPacketHistory::~sentPacketHistory() { releaseAll(); }

// at() masks with slots.size() - 1, so o needs a non-empty ring again before its next use.
sentPacketHistory::sentPacketHistory(sentPacketHistory&& o) noexcept
    : slots(std::move(o.slots)),
      head(std::exchange(o.head, 0)),
      count(std::exchange(o.count, 0)),
      numOutstanding(std::exchange(o.numOutstanding, 0)),
      highestPacketNumber(std::exchange(o.highestPacketNumber, protocol::InvalidPacketNumber)) {
  // A moved-from history stays usable.
  o.slots.assign(initialSlots, nullptr);
}

sentPacketHistory& sentPacketHistory::operator=(sentPacketHistory&& o) noexcept {
  if (this == &o) return *this;
  releaseAll();
  slots.swap(o.slots);
  head = std::exchange(o.head, 0);
  count = std::exchange(o.count, 0);
  numOutstanding = std::exchange(o.numOutstanding, 0);
  highestPacketNumber = std::exchange(o.highestPacketNumber, protocol::InvalidPacketNumber);
  // o now holds this history's old ring, emptied by releaseAll: still a valid ring.
  return *this;
}

// Leaves numOutstanding and highestPacketNumber alone; move assignment overwrites both right
// afterwards.
void sentPacketHistory::releaseAll() {
  for (size_t i = 0; i < count; i++) {
    putPacket(std::exchange(at(i), nullptr));
  }
  head = 0;
  count = 0;
}

void sentPacketHistory::checkSequentialPacketNumberUse(PacketNumber pn) {
  if (highestPacketNumber != protocol::InvalidPacketNumber && pn != highestPacketNumber + 1) {
    fatal("non-sequential packet number use");
  }
}

void sentPacketHistory::pushBack(packet* p) {
  if (count == slots.size()) {
    // Double the ring, oldest slot first.
    std::vector<packet*> next(2 * slots.size(), nullptr);
    // With head at 30 of 32 slots, slot 2 sits at position 0. Copying through at() puts it at
    // position 2 of the new ring, which is why head restarts at 0.
    for (size_t i = 0; i < count; i++)
      next[i] = at(i);
    slots.swap(next);
    head = 0;
  }
  at(count) = p;
  count++;
}

void sentPacketHistory::SentAckElicitingPacket(packet* p) {
  checkSequentialPacketNumberUse(p->PacketNumber);
  highestPacketNumber = p->PacketNumber;
  pushBack(p);
  if (p->outstanding()) numOutstanding++;
}

void sentPacketHistory::SentNonAckElicitingPacket(PacketNumber pn) {
  checkSequentialPacketNumberUse(pn);
  highestPacketNumber = pn;
  // With no record in front, this empty slot would become slot 0, and getIndex would dereference
  // null.
  if (count > 0) pushBack(nullptr);
}

void sentPacketHistory::SkippedPacket(PacketNumber pn) {
  checkSequentialPacketNumberUse(pn);
  highestPacketNumber = pn;
  packet* p = getPacket();
  p->PacketNumber = pn;
  p->skippedPacket = true;
  pushBack(p);
}

packet* sentPacketHistory::FirstOutstanding() const {
  if (numOutstanding == 0) return nullptr;
  for (size_t i = 0; i < count; i++) {
    packet* p = at(i);
    if (p != nullptr && p->outstanding()) return p;
  }
  return nullptr;
}

// With number 10 in slot 0 and three slots in use, 12 gives 2, while 9 and 13 give -1.
ptrdiff_t sentPacketHistory::getIndex(PacketNumber pn) const {
  if (count == 0) return -1;
  PacketNumber first = at(0)->PacketNumber;
  if (pn < first) return -1;
  // Compared as unsigned: a distance beyond the slots, however large, is not found.
  uint64_t i = uint64_t(pn) - uint64_t(first);
  if (i >= count) return -1;
  return ptrdiff_t(i);
}

void sentPacketHistory::decrementOutstanding() {
  numOutstanding--;
  if (numOutstanding < 0) fatal("negative number of outstanding packets");
}

void sentPacketHistory::cleanupStart() {
  while (count > 0 && at(0) == nullptr) {
    head = (head + 1) & (slots.size() - 1);
    count--;
  }
  if (count == 0) head = 0;
}

Error sentPacketHistory::Remove(PacketNumber pn) {
  ptrdiff_t idx = getIndex(pn);
  // An empty slot has no record to remove either.
  if (idx < 0 || at(size_t(idx)) == nullptr) {
    return Errorf("packet {} not found in sent packet history", pn);
  }
  packet*& slot = at(size_t(idx));
  // Must come before the slot is cleared, since the record is reached through it.
  if (slot->outstanding()) decrementOutstanding();
  slot = nullptr;
  // A skipped number goes together with the acknowledged packet right above it.
  for (ptrdiff_t i = idx - 1; i >= 0; i--) {
    packet*& below = at(size_t(i));
    if (below == nullptr || !below->skippedPacket) break;
    putPacket(std::exchange(below, nullptr));
  }
  cleanupStart();
  if (count > 0 && at(0) == nullptr) fatal("remove failed");
  return nullptr;
}

packet* sentPacketHistory::DeclareLost(PacketNumber pn) {
  ptrdiff_t idx = getIndex(pn);
  if (idx < 0) return nullptr;
  packet* p = std::exchange(at(size_t(idx)), nullptr);
  if (p == nullptr) return nullptr;
  if (p->outstanding()) decrementOutstanding();
  // Emptying a later slot cannot leave a gap in front, because slot 0 still holds its record.
  if (idx == 0) cleanupStart();
  return p;
}

}  // namespace quic::ackhandler
