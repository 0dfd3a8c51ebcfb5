#include "quic/frame_sorter.h"

#include <bit>

#include "internal/protocol/params.h"

namespace quic {

using protocol::ByteCount;

const std::shared_ptr<utils::linkedlist::Pool<byteInterval>> byteIntervalElementPool =
    utils::linkedlist::NewPool<byteInterval>();

const Error errTooManyGapsInReceivedData = NewError("too many gaps in received data");
const Error errFrameSorterOffsetTooLarge = NewError("frame sorter: data beyond the maximum offset");

namespace {
// Internal: repeated data, swallowed by Push.
const Error errDuplicateStreamData = NewError("duplicate stream data");
}  // namespace

// --- entryMap ---

size_t frameSorter::entryMap::home(ByteCount key) const {
  // Fibonacci hashing: offsets are often multiples of a frame size, which the multiplication
  // spreads over the high bits.
  return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift);
}

size_t frameSorter::entryMap::indexOf(ByteCount key) const {
  if (count == 0) return slots.size();
  const size_t mask = slots.size() - 1;
  for (size_t i = home(key);; i = (i + 1) & mask) {
    if (slots[i].key == key) return i;
    if (slots[i].key == emptyKey) return slots.size();
  }
}

frameSorterEntry* frameSorter::entryMap::find(ByteCount key) {
  size_t i = indexOf(key);
  return i == slots.size() ? nullptr : &slots[i].entry;
}

void frameSorter::entryMap::insert(ByteCount key, frameSorterEntry e) {
  if ((count + 1) * 2 > slots.size()) grow();
  const size_t mask = slots.size() - 1;
  size_t i = home(key);
  while (slots[i].key != emptyKey)
    i = (i + 1) & mask;
  slots[i].key = key;
  slots[i].entry = std::move(e);
  count++;
}

frameSorterEntry frameSorter::entryMap::take(ByteCount key) {
  size_t i = indexOf(key);
  if (i == slots.size()) fatal("frame sorter BUG: no piece stored at {}", key);
  frameSorterEntry e = std::move(slots[i].entry);
  slots[i].key = emptyKey;
  count--;
  // Backward-shift deletion: move later members of the probe run into the hole unless their
  // home lies cyclically in (hole, j], so that every key stays reachable without tombstones.
  const size_t mask = slots.size() - 1;
  for (size_t j = (i + 1) & mask; slots[j].key != emptyKey; j = (j + 1) & mask) {
    size_t h = home(slots[j].key);
    bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    slots[i].key = slots[j].key;
    slots[i].entry = std::move(slots[j].entry);
    slots[j].key = emptyKey;
    i = j;
  }
  return e;
}

void frameSorter::entryMap::grow() {
  size_t n = slots.empty() ? 16 : slots.size() * 2;
  std::vector<slot> old = std::exchange(slots, std::vector<slot>(n));
  shift = 64 - std::countr_zero(n);
  count = 0;
  for (slot& s : old) {
    if (s.key != emptyKey) insert(s.key, std::move(s.entry));
  }
}

void frameSorter::entryMap::releaseAll() {
  for (slot& s : slots) {
    if (s.key == emptyKey) continue;
    s.key = emptyKey;
    s.entry.Data = {};
    s.entry.DoneCb();
  }
  count = 0;
}

// --- frameSorter ---

frameSorter::frameSorter() : gaps(gapList::NewWithPool(byteIntervalElementPool)) {
  gaps.PushFront(byteInterval{0, protocol::MaxByteCount});
}

frameSorter::~frameSorter() { queue.releaseAll(); }

frameSorter::frameSorter(frameSorter&& o) noexcept
    : queue(std::move(o.queue)), readPos(o.readPos), gaps(std::move(o.gaps)) {
  o.queue = entryMap();
}

frameSorter& frameSorter::operator=(frameSorter&& o) noexcept {
  if (this != &o) {
    queue.releaseAll();
    queue = std::exchange(o.queue, entryMap());
    readPos = o.readPos;
    gaps = std::move(o.gaps);
  }
  return *this;
}

Error frameSorter::Push(std::span<const uint8_t> data, ByteCount offset, doneCallback doneCb) {
  Error err = push(data, offset, doneCb);
  // Whatever was not stored is released here: duplicates (not an error for the caller) and
  // refused pieces alike. A stored piece has taken the callback, leaving doneCb empty.
  doneCb();
  if (err == errDuplicateStreamData) return nullptr;
  return err;
}

// The steps follow the order in which the insertion must look at and change the gaps and the
// stored pieces; the callback order (a removed piece's callback runs after it left the queue)
// is part of the contract.
Error frameSorter::push(std::span<const uint8_t> data, ByteCount offset, doneCallback& doneCb) {
  if (data.empty()) return errDuplicateStreamData;
  // The last gap ends at MaxByteCount (exclusive), so a piece reaching it would find no end
  // gap; no valid offset gets there once flow control has checked it.
  if (offset < 0 || ByteCount(data.size()) >= protocol::MaxByteCount - offset) {
    return errFrameSorterOffsetTooLarge;
  }
  ByteCount start = offset;
  ByteCount end = offset + ByteCount(data.size());

  if (end <= gaps.Front()->Value.Start) return errDuplicateStreamData;

  auto [startGap, startsInGap] = findStartGap(start);
  auto [endGap, endsInGap] = findEndGap(startGap, end);
  // Compared once here: the start gap may be removed below.
  const bool startGapEqualsEndGap = startGap == endGap;

  if ((startGapEqualsEndGap && end <= startGap->Value.Start) ||
      (!startGapEqualsEndGap && startGap->Value.End >= endGap->Value.Start &&
       end <= startGap->Value.Start)) {
    return errDuplicateStreamData;
  }

  // The gap list grows only when a piece lies strictly inside one gap and splits it. Refusing
  // that piece before anything changes keeps gaps and stored pieces consistent, so the error
  // never leaves bytes marked as received that were not stored.
  if (startGapEqualsEndGap && startsInGap && endsInGap && start > startGap->Value.Start &&
      gaps.Len() >= size_t(protocol::MaxStreamFrameSorterGaps)) {
    return errTooManyGapsInReceivedData;
  }

  gapElement* startGapNext = startGap->Next();
  const ByteCount startGapEnd = startGap->Value.End;
  const ByteCount endGapStart = endGap->Value.Start;
  const ByteCount endGapEnd = endGap->Value.End;
  bool wasCut = false;
  bool adjustedStartGapEnd = false;
  bool hasReplacedAtLeastOne = false;

  // Replace stored pieces that start where this one starts and are covered by it, or cut this
  // one in front of the first stored piece that it does not cover.
  for (ByteCount pos = start;;) {
    frameSorterEntry* stored = queue.find(pos);
    if (stored == nullptr) break;
    const ByteCount storedLen = ByteCount(stored->Data.size());
    if (end - pos > storedLen || (hasReplacedAtLeastOne && end - pos == storedLen)) {
      frameSorterEntry removed = queue.take(pos);
      pos += storedLen;
      hasReplacedAtLeastOne = true;
      removed.DoneCb();
    } else {
      if (!hasReplacedAtLeastOne) return errDuplicateStreamData;
      data = data.first(size_t(pos - start));
      end = pos;
      wasCut = true;
      break;
    }
  }

  if (!startsInGap && !hasReplacedAtLeastOne) {
    // The front lies in received data: start at the gap.
    data = data.subspan(size_t(startGap->Value.Start - start));
    start = startGap->Value.Start;
    wasCut = true;
  }

  if (start <= startGap->Value.Start) {
    if (end >= startGap->Value.End) {
      gaps.Remove(startGap);  // startGap is not used again
    } else {
      startGap->Value.Start = end;
    }
  } else if (!hasReplacedAtLeastOne) {
    startGap->Value.End = start;
    adjustedStartGapEnd = true;
  }

  if (!startGapEqualsEndGap) {
    // Everything between the two gaps is now covered by this piece.
    deleteConsecutive(startGapEnd);
    for (gapElement* g = startGapNext; g != nullptr && g->Value.End < endGapStart;) {
      gapElement* next = g->Next();
      deleteConsecutive(g->Value.End);
      gaps.Remove(g);
      g = next;
    }
  }

  if (!endsInGap && start != endGapEnd && end > endGapEnd) {
    // The tail lies in received data.
    data = data.first(size_t(endGapEnd - start));
    end = endGapEnd;
    wasCut = true;
  }

  if (end == endGapEnd) {
    if (!startGapEqualsEndGap) gaps.Remove(endGap);
  } else if (startGapEqualsEndGap && adjustedStartGapEnd) {
    // The piece split the gap.
    gaps.InsertAfter(byteInterval{end, startGapEnd}, startGap);
  } else if (!startGapEqualsEndGap) {
    endGap->Value.Start = end;
  }

  if ((wasCut && data.size() < size_t(protocol::MinStreamFrameBufferSize)) || !doneCb) {
    // A short remainder would pin a whole received buffer; a piece without a callback has no
    // owner keeping its buffer alive. Both are stored as copies.
    std::vector<uint8_t> copy(data.begin(), data.end());
    data = copy;  // a vector's buffer keeps its address when the vector is moved
    doneCb();
    doneCb = [buf = std::move(copy)] {};
  }

  queue.insert(start, frameSorterEntry{data, std::move(doneCb)});
  return nullptr;
}

std::pair<frameSorter::gapElement*, bool> frameSorter::findStartGap(ByteCount offset) const {
  for (gapElement* g = gaps.Front(); g != nullptr; g = g->Next()) {
    if (offset < g->Value.Start) return {g, false};
    if (offset <= g->Value.End) return {g, true};  // End inclusive here
  }
  fatal("no gap found");
}

std::pair<frameSorter::gapElement*, bool> frameSorter::findEndGap(gapElement* startGap,
                                                                  ByteCount offset) const {
  for (gapElement* g = startGap; g != nullptr; g = g->Next()) {
    if (offset < g->Value.Start) return {g->Prev(), false};
    if (offset < g->Value.End) return {g, true};  // End exclusive here
  }
  fatal("no gap found");
}

// Removes the run of stored pieces that begins at pos.
void frameSorter::deleteConsecutive(ByteCount pos) {
  for (;;) {
    frameSorterEntry* stored = queue.find(pos);
    if (stored == nullptr) return;
    const ByteCount len = ByteCount(stored->Data.size());
    frameSorterEntry removed = queue.take(pos);
    removed.DoneCb();
    pos += len;
  }
}

frameSorterPopResult frameSorter::Pop() {
  if (queue.find(readPos) == nullptr) return {readPos, {}, nullptr};
  frameSorterEntry e = queue.take(readPos);
  const ByteCount offset = readPos;
  readPos += ByteCount(e.Data.size());
  if (gaps.Front()->Value.End <= readPos)
    fatal("frame sorter BUG: read position higher than a gap");
  return {offset, e.Data, std::move(e.DoneCb)};
}

}  // namespace quic
