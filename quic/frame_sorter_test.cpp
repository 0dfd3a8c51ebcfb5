#include "quic/frame_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/protocol/params.h"

namespace quic {

// Looks inside a sorter: its gaps, read position and stored pieces.
struct frameSorterInspector {
  static std::vector<byteInterval> gaps(const frameSorter& s) {
    std::vector<byteInterval> out;
    for (auto* g = s.gaps.Front(); g != nullptr; g = g->Next())
      out.push_back(g->Value);
    return out;
  }
  static size_t gapCount(const frameSorter& s) { return s.gaps.Len(); }
  static protocol::ByteCount readPos(const frameSorter& s) { return s.readPos; }
  // Start offset -> length of every stored piece.
  static std::map<protocol::ByteCount, protocol::ByteCount> pieces(const frameSorter& s) {
    std::map<protocol::ByteCount, protocol::ByteCount> out;
    for (const auto& slot : s.queue.slots) {
      if (slot.key != frameSorter::entryMap::emptyKey) out[slot.key] = slot.entry.Data.size();
    }
    return out;
  }
};

namespace {

using protocol::ByteCount;
using protocol::MaxByteCount;
using I = frameSorterInspector;

// The stream's bytes: byte i has the value i mod 251, so misplaced data shows.
std::vector<uint8_t> streamBytes(ByteCount from, ByteCount to) {
  std::vector<uint8_t> b;
  for (ByteCount i = from; i < to; i++)
    b.push_back(uint8_t(i % 251));
  return b;
}

// Buffers of pushed pieces with a count of each one's callback runs. A buffer stays alive
// until the test ends, so that a stored view that outlives its callback is caught by comparing
// the data (the buffer is overwritten when its callback runs).
struct pushes {
  std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
  std::vector<int> calls;

  // Pushes bytes [from, to) of the stream; returns the piece's index.
  size_t push(frameSorter& s, ByteCount from, ByteCount to, Error* err = nullptr) {
    size_t id = buffers.size();
    buffers.push_back(std::make_unique<std::vector<uint8_t>>(streamBytes(from, to)));
    calls.push_back(0);
    std::vector<uint8_t>* buf = buffers.back().get();
    Error e = s.Push(*buf, from, [this, id, buf] {
      calls[id]++;
      std::fill(buf->begin(), buf->end(), uint8_t(0xee));
    });
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.message();
    }
    return id;
  }
};

// Pops everything in order, checks the bytes and runs the callbacks; returns the new read
// position.
ByteCount popAll(frameSorter& s) {
  for (;;) {
    frameSorterPopResult r = s.Pop();
    if (r.Data.empty()) {
      EXPECT_FALSE(r.DoneCb);
      EXPECT_EQ(r.Offset, I::readPos(s));
      return r.Offset;
    }
    std::vector<uint8_t> got(r.Data.begin(), r.Data.end());
    EXPECT_EQ(got, streamBytes(r.Offset, r.Offset + ByteCount(r.Data.size())))
        << "at offset " << r.Offset;
    r.DoneCb();
  }
}

TEST(FrameSorter, NewSorterAndInOrderData) {
  frameSorter s = newFrameSorter();
  EXPECT_FALSE(s.HasMoreData());
  EXPECT_EQ(I::gaps(s), (std::vector<byteInterval>{{0, MaxByteCount}}));
  frameSorterPopResult r = s.Pop();
  EXPECT_EQ(r.Offset, 0);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_FALSE(r.DoneCb);

  pushes p;
  size_t id = p.push(s, 0, 5);
  EXPECT_TRUE(s.HasMoreData());
  r = s.Pop();
  EXPECT_EQ(r.Offset, 0);
  EXPECT_EQ(std::vector<uint8_t>(r.Data.begin(), r.Data.end()), streamBytes(0, 5));
  EXPECT_EQ(I::readPos(s), 5);
  EXPECT_FALSE(s.HasMoreData());
  // The callback now belongs to the caller: the sorter has not run it.
  EXPECT_EQ(p.calls[id], 0);
  r.DoneCb();
  EXPECT_EQ(p.calls[id], 1);
}

TEST(FrameSorter, SwallowsEmptyAndAlreadyReceivedPieces) {
  pushes p;  // outlives the sorter, whose callbacks use it
  frameSorter s;
  size_t empty = p.push(s, 3, 3);
  EXPECT_EQ(p.calls[empty], 1);
  p.push(s, 0, 5);
  EXPECT_EQ(popAll(s), 5);
  size_t again = p.push(s, 0, 5);  // read already
  EXPECT_EQ(p.calls[again], 1);
  size_t below = p.push(s, 2, 4);
  EXPECT_EQ(p.calls[below], 1);
  EXPECT_FALSE(s.HasMoreData());
  EXPECT_EQ(I::gaps(s), (std::vector<byteInterval>{{5, MaxByteCount}}));
}

// Each case starts from a sorter with bytes 10-19 stored (gaps [0,10) and [20,max)) and pushes
// one more piece.
struct overlapCase {
  std::string name;
  ByteCount from, to;   // the second piece: bytes [from, to)
  bool firstReleased;   // the stored 10-19 was replaced (its callback ran)
  bool secondReleased;  // the second piece's callback ran at once (duplicate or copied)
  std::map<ByteCount, ByteCount> pieces;  // stored afterwards: offset -> length
  std::vector<byteInterval> gaps;
};

TEST(FrameSorter, OverlapsWithOneStoredPiece) {
  const std::vector<overlapCase> cases = {
      {"same bytes again", 10, 20, false, true, {{10, 10}}, {{0, 10}, {20, MaxByteCount}}},
      {"same start, shorter", 10, 15, false, true, {{10, 10}}, {{0, 10}, {20, MaxByteCount}}},
      {"inside the stored piece", 12, 18, false, true, {{10, 10}}, {{0, 10}, {20, MaxByteCount}}},
      {"same start, longer", 10, 25, true, false, {{10, 15}}, {{0, 10}, {25, MaxByteCount}}},
      {"covers it", 5, 25, true, false, {{5, 20}}, {{0, 5}, {25, MaxByteCount}}},
      // The front is cut; the remaining 10 bytes are stored as a copy.
      {"overlaps its end",
       15,
       30,
       false,
       true,
       {{10, 10}, {20, 10}},
       {{0, 10}, {30, MaxByteCount}}},
      // The tail is cut.
      {"overlaps its start", 5, 15, false, true, {{5, 5}, {10, 10}}, {{0, 5}, {20, MaxByteCount}}},
      // Ends where the stored piece starts: touches the gap's end, creates no new gap.
      {"ends at its start", 5, 10, false, false, {{5, 5}, {10, 10}}, {{0, 5}, {20, MaxByteCount}}},
      {"fills the gap before", 0, 10, false, false, {{0, 10}, {10, 10}}, {{20, MaxByteCount}}},
      // Starts at the end of the gap [0,10): it counts as starting in that gap.
      {"starts at the gap's end", 10, 12, false, true, {{10, 10}}, {{0, 10}, {20, MaxByteCount}}},
      // Starts where the stored piece ends, at the start of the next gap.
      {"follows it", 20, 30, false, false, {{10, 10}, {20, 10}}, {{0, 10}, {30, MaxByteCount}}},
      {"splits the gap before",
       3,
       6,
       false,
       false,
       {{3, 3}, {10, 10}},
       {{0, 3}, {6, 10}, {20, MaxByteCount}}},
  };
  for (const overlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    pushes p;  // outlives the sorter, whose callbacks use it
    frameSorter s;
    size_t first = p.push(s, 10, 20);
    size_t second = p.push(s, c.from, c.to);
    EXPECT_EQ(p.calls[first], c.firstReleased ? 1 : 0);
    EXPECT_EQ(p.calls[second], c.secondReleased ? 1 : 0);
    EXPECT_EQ(I::pieces(s), c.pieces);
    EXPECT_EQ(I::gaps(s), c.gaps);
    // Fill the rest and read it all back: every byte once, in order, intact.
    p.push(s, 0, 40);
    EXPECT_EQ(popAll(s), 40);
    for (size_t i = 0; i < p.calls.size(); i++)
      EXPECT_EQ(p.calls[i], 1) << "piece " << i;
  }
}

TEST(FrameSorter, PieceAcrossSeveralGapsAndPieces) {
  pushes p;  // outlives the sorter, whose callbacks use it
  frameSorter s;
  size_t a = p.push(s, 10, 20);
  size_t b = p.push(s, 30, 40);
  size_t c = p.push(s, 40, 45);  // touches b: gaps [0,10) [20,30) [45,max)
  EXPECT_EQ(I::gaps(s), (std::vector<byteInterval>{{0, 10}, {20, 30}, {45, MaxByteCount}}));
  // 5-50 covers everything stored and both inner gaps.
  size_t d = p.push(s, 5, 50);
  EXPECT_EQ(p.calls[a], 1);
  EXPECT_EQ(p.calls[b], 1);
  EXPECT_EQ(p.calls[c], 1);
  EXPECT_EQ(p.calls[d], 0);
  EXPECT_EQ(I::pieces(s), (std::map<ByteCount, ByteCount>{{5, 45}}));
  EXPECT_EQ(I::gaps(s), (std::vector<byteInterval>{{0, 5}, {50, MaxByteCount}}));
  p.push(s, 0, 5);
  EXPECT_EQ(popAll(s), 50);
}

TEST(FrameSorter, LongPiecesAreKeptAsViewsShortCutsAsCopies) {
  const ByteCount n = protocol::MinStreamFrameBufferSize;
  pushes p;  // outlives the sorter, whose callbacks use it
  frameSorter s;
  p.push(s, 0, 10);
  // Starts in received data: cut by 5 bytes in front, n bytes remain, still a view with its
  // callback.
  size_t longCut = p.push(s, 5, n + 10);
  EXPECT_EQ(p.calls[longCut], 0);
  // Cut to n - 1 bytes: copied, its callback ran at once.
  size_t shortCut = p.push(s, 5, 2 * n + 9);
  EXPECT_EQ(p.calls[shortCut], 1);
  EXPECT_EQ(I::pieces(s), (std::map<ByteCount, ByteCount>{{0, 10}, {10, n}, {n + 10, n - 1}}));
  EXPECT_EQ(popAll(s), 2 * n + 9);
}

TEST(FrameSorter, PieceWithoutCallbackIsCopied) {
  frameSorter s;
  std::vector<uint8_t> buf = streamBytes(10, 20);
  ASSERT_FALSE(s.Push(buf, 10, nullptr));
  std::fill(buf.begin(), buf.end(), uint8_t(0));  // the caller's buffer is gone
  std::vector<uint8_t> head = streamBytes(0, 10);
  ASSERT_FALSE(s.Push(head, 0, nullptr));
  EXPECT_EQ(popAll(s), 20);
}

TEST(FrameSorter, GapLimit) {
  const size_t maxGaps = size_t(protocol::MaxStreamFrameSorterGaps);
  pushes p;  // outlives the sorter, whose callbacks use it
  frameSorter s;
  // One byte at every odd offset: each piece splits the last gap.
  for (size_t i = 0; I::gapCount(s) < maxGaps; i++)
    p.push(s, ByteCount(2 * i + 1), ByteCount(2 * i + 2));
  ASSERT_EQ(I::gapCount(s), maxGaps);  // 1000 gaps are allowed
  const auto gapsBefore = I::gaps(s);
  const auto piecesBefore = I::pieces(s);

  // The 1001st gap is refused: the piece's buffer is released and nothing changed.
  const ByteCount next = 2 * ByteCount(maxGaps - 1) + 1;  // inside the last gap
  Error err;
  size_t refused = p.push(s, next, next + 1, &err);
  EXPECT_EQ(err, errTooManyGapsInReceivedData);
  EXPECT_EQ(err.message(), "too many gaps in received data");
  EXPECT_EQ(p.calls[refused], 1);
  EXPECT_EQ(I::gaps(s), gapsBefore);
  EXPECT_EQ(I::pieces(s), piecesBefore);

  // Pieces that split no gap are still taken, and a split fits again once a gap closed.
  p.push(s, next - 1, next);  // at the start of the last gap
  EXPECT_EQ(I::gapCount(s), maxGaps);
  p.push(s, 0, 1);  // closes the first gap
  EXPECT_EQ(I::gapCount(s), maxGaps - 1);
  p.push(s, next + 1, next + 2);
  EXPECT_EQ(I::gapCount(s), maxGaps);
  // Everything stored is consistent: fill all gaps and read it back.
  p.push(s, 0, next + 2);
  EXPECT_EQ(popAll(s), next + 2);
  for (size_t i = 0; i < p.calls.size(); i++)
    EXPECT_EQ(p.calls[i], 1) << "piece " << i;
}

TEST(FrameSorter, RefusesOffsetsBeyondTheLastGap) {
  pushes p;  // outlives the sorter, whose callbacks use it
  frameSorter s;
  Error err;
  size_t id = p.push(s, MaxByteCount - 1, MaxByteCount, &err);
  EXPECT_EQ(err, errFrameSorterOffsetTooLarge);
  EXPECT_EQ(p.calls[id], 1);
  id = p.push(s, MaxByteCount - 2, MaxByteCount - 1, &err);  // the last byte that fits
  EXPECT_FALSE(err);
  EXPECT_EQ(p.calls[id], 0);
  uint8_t b = 0;
  EXPECT_EQ(s.Push({&b, 1}, -1, nullptr), errFrameSorterOffsetTooLarge);
}

TEST(FrameSorter, StoredPiecesAreReleasedWhenTheSorterGoes) {
  pushes p;
  {
    frameSorter s;
    p.push(s, 10, 20);
    p.push(s, 30, 40);
    frameSorter other;
    p.push(other, 50, 60);
    s = std::move(other);  // s's pieces are released, other's move over
    EXPECT_EQ(p.calls, (std::vector<int>{1, 1, 0}));
    frameSorter moved(std::move(s));
    EXPECT_EQ(I::pieces(moved), (std::map<ByteCount, ByteCount>{{50, 10}}));
  }
  EXPECT_EQ(p.calls, (std::vector<int>{1, 1, 1}));
}

// The sorter's invariants: gaps sorted, disjoint and non-empty, the last ending at MaxByteCount,
// at most 1000 of them; stored pieces disjoint, outside the gaps and at or after readPos.
void checkInvariants(const frameSorter& s) {
  auto gaps = I::gaps(s);
  ASSERT_FALSE(gaps.empty());
  ASSERT_LE(gaps.size(), size_t(protocol::MaxStreamFrameSorterGaps));
  ASSERT_EQ(gaps.back().End, MaxByteCount);
  for (size_t i = 0; i < gaps.size(); i++) {
    ASSERT_LT(gaps[i].Start, gaps[i].End);
    if (i > 0) {
      ASSERT_LT(gaps[i - 1].End, gaps[i].Start);
    }
  }
  ByteCount prevEnd = I::readPos(s);
  for (auto [start, len] : I::pieces(s)) {
    ASSERT_GE(start, prevEnd);
    for (const auto& g : gaps)
      ASSERT_TRUE(start + len <= g.Start || start >= g.End);
    prevEnd = start + len;
  }
}

// Random pieces, overlapping and repeated, interleaved with reads: the output is the stream,
// each byte once and in order, and every callback runs exactly once.
TEST(FrameSorter, RandomPiecesReassembleTheStream) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE(round);
    const ByteCount total = 20000;
    pushes p;  // outlives the sorter, whose callbacks use it
    frameSorter s;
    ByteCount readTo = 0;
    for (int i = 0; i < 400; i++) {
      ByteCount from = ByteCount(rng() % uint64_t(total));
      ByteCount len = ByteCount(rng() % (rng() % 2 ? 40 : 1400)) + 1;
      p.push(s, from, std::min(total, from + len));
      ASSERT_NO_FATAL_FAILURE(checkInvariants(s));
      if (rng() % 4 == 0) readTo = popAll(s);
    }
    p.push(s, 0, total);
    readTo = popAll(s);
    EXPECT_EQ(readTo, total);
    EXPECT_FALSE(s.HasMoreData());
    for (size_t i = 0; i < p.calls.size(); i++)
      ASSERT_EQ(p.calls[i], 1) << "piece " << i;
  }
}

TEST(DoneCallback, RunsOnceAndMoves) {
  int calls = 0;
  doneCallback small = [&calls] { calls++; };
  EXPECT_TRUE(small);
  doneCallback moved = std::move(small);
  EXPECT_FALSE(small);  // NOLINT: moved-from is empty by contract
  moved();
  moved();
  EXPECT_FALSE(moved);
  EXPECT_EQ(calls, 1);

  // Too large to be stored inline: the same behaviour from the heap.
  std::array<int64_t, 8> big{};
  big[7] = 5;
  doneCallback large = [&calls, big] { calls += int(big[7]); };
  doneCallback other;
  other = std::move(large);
  other();
  EXPECT_EQ(calls, 6);

  // Destroyed without a call: the captures are released, the body does not run.
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  {
    doneCallback dropped = [o = std::move(owned), &calls] { calls += 100; };
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(calls, 6);
}

}  // namespace
}  // namespace quic
