/*
 * Converts percentages once into cumulative integer thresholds, then settles each datagram's
 * treatment with a single random draw compared against them in rising order. Held datagrams join a
 * queue at the back and leave from the front, by count or by deadline. The two classes share no
 * state, so the caller connects them: it holds a datagram on a reorder choice and reports the ones
 * it sends.
 */
#include "tests/relay/impairment.h"

#include <cmath>

namespace tests::relay {

namespace {

constexpr double kScale = 1000000;  // draws per 100 percent

// Rounding to nearest keeps floating-point error from losing a draw: 0.5 percent gives 5000, and
// 100 gives 1000000, above the largest draw.
uint32_t Threshold(double percent) { return uint32_t(std::llround(percent / 100 * kScale)); }

}  // namespace

bool ValidRates(const Rates& r) {
  auto ok = [](double p) { return p >= 0 && p <= 100; };
  return ok(r.drop) && ok(r.duplicate) && ok(r.reorder) &&
         r.drop + r.duplicate + r.reorder <= 100 + 1e-9;
}

Impairment::Impairment(Rates rates, uint64_t seed)
    : state_(seed),
      dropBelow_(Threshold(rates.drop)),
      duplicateBelow_(Threshold(rates.drop + rates.duplicate)),
      reorderBelow_(Threshold(rates.drop + rates.duplicate + rates.reorder)) {}

// splitmix64: tiny, fast, and every seed (0 included) gives a good sequence.
uint64_t Impairment::NextRandom() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Action Impairment::Next() {
  // The modulo bias of 2^64 mod 10^6 is far below anything a test could notice.
  auto draw = uint32_t(NextRandom() % uint64_t(kScale));
  // Rates of 5, 5 and 5 give thresholds 50000, 100000 and 150000, so a draw of 70000 duplicates.
  if (draw < dropBelow_) return Action::kDrop;
  if (draw < duplicateBelow_) return Action::kDuplicate;
  if (draw < reorderBelow_) return Action::kReorder;
  return Action::kForward;
}

void ReorderQueue::Hold(std::span<const uint8_t> datagram, Clock::time_point now) {
  held_.push_back(Held{
      .bytes = std::vector<uint8_t>(datagram.begin(), datagram.end()),
      .remaining = distance_,
      .deadline = now + maxHold_,
  });
}

void ReorderQueue::Passed(std::vector<std::vector<uint8_t>>& released) {
  for (auto& h : held_)
    --h.remaining;
  // All counts start at distance_, so the front holds the smallest and the loop can stop there.
  while (!held_.empty() && held_.front().remaining <= 0) {
    released.push_back(std::move(held_.front().bytes));
    held_.pop_front();
  }
}

void ReorderQueue::Expire(Clock::time_point now, std::vector<std::vector<uint8_t>>& released) {
  while (!held_.empty() && held_.front().deadline <= now) {
    released.push_back(std::move(held_.front().bytes));
    held_.pop_front();
  }
}

}  // namespace tests::relay
