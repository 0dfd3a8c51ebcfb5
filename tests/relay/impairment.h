#pragma once
// What the test relay does to the datagrams of one direction of one flow: a seeded choice per
// datagram (forward, drop, duplicate, hold back), and the queue of held-back datagrams that
// go out again after a few later ones, which is what reorders them.
//
// The choices depend on the seed and the datagram's position in its direction only, never on
// timing, so a run with the same seed makes the same choices for the same traffic.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace tests::relay {

enum class Action { kForward, kDrop, kDuplicate, kReorder };

// Shares of datagrams in percent (0 to 100 each; their sum at most 100). A datagram gets at
// most one of the three treatments.
struct Rates {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;
};

// Checks that every share is within 0 to 100 and their sum at most 100.
bool ValidRates(const Rates& r);

class Impairment {
 public:
  // rates must satisfy ValidRates. Different streams (flows, directions) take different seeds.
  Impairment(Rates rates, uint64_t seed);

  Action Next();

 private:
  uint64_t NextRandom();

  uint64_t state_;
  // Draws are uniform in [0, 1000000); a draw below dropBelow_ drops, and so on upward.
  uint32_t dropBelow_;
  uint32_t duplicateBelow_;
  uint32_t reorderBelow_;
};

// Datagrams held back for reordering. Each goes out after `distance` later datagrams of the
// same direction have been sent, or at its deadline when the direction falls silent (so a
// held datagram is late, never lost).
class ReorderQueue {
 public:
  using Clock = std::chrono::steady_clock;

  ReorderQueue(int distance, Clock::duration maxHold) : distance_(distance), maxHold_(maxHold) {}

  void Hold(std::span<const uint8_t> datagram, Clock::time_point now);
  // Counts one datagram sent past the held ones and moves those now due to `released`
  // (oldest first).
  void Passed(std::vector<std::vector<uint8_t>>& released);
  // Moves the datagrams whose deadline is at or before now to `released`.
  void Expire(Clock::time_point now, std::vector<std::vector<uint8_t>>& released);
  // The earliest deadline; meaningful only when !empty().
  Clock::time_point NextDeadline() const { return held_.front().deadline; }
  bool empty() const { return held_.empty(); }
  size_t size() const { return held_.size(); }

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    int remaining;
    Clock::time_point deadline;
  };

  int distance_;
  Clock::duration maxHold_;
  // In the order held: deadlines increase and so do the remaining counts.
  std::deque<Held> held_;
};

}  // namespace tests::relay
