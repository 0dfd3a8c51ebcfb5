/*
 * Hands out packet numbers, leaving out single ones at random: the constructor draws the first
 * number to skip, and Pop draws another each time it jumps one.
 */
#include "internal/ackhandler/packet_number_generator.h"

#include <algorithm>
#include <cstdint>

#include "internal/protocol/params.h"

namespace quic::ackhandler {

skippingPacketNumberGenerator::skippingPacketNumberGenerator(PacketNumber initial,
                                                             PacketNumber initialPeriod,
                                                             PacketNumber maxPeriod)
    : period(initialPeriod), maxPeriod(maxPeriod), next(initial) {
  generateNewSkip();
}

std::pair<bool, PacketNumber> skippingPacketNumberGenerator::Pop() {
  // With next and nextToSkip both 100, Pop returns 101 and leaves next at 102. The new skip is
  // computed from next, so next must advance first.
  if (next == nextToSkip) {
    PacketNumber pn = next + 1;
    next += 2;
    generateNewSkip();
    return {true, pn};
  }
  return {false, next++};
}

void skippingPacketNumberGenerator::generateNewSkip() {
  // Skip at least 2 numbers after the last skip, so that two skips never lie side by side.
  nextToSkip = next + 3 + PacketNumber(rng.Int31n(int32_t(2 * period)));
  // Doubled after the draw, so a period of 256 draws below 512. The factory's cap of 131072 keeps
  // 2 * period within int32_t.
  period = std::min(2 * period, maxPeriod);
}

std::unique_ptr<packetNumberGenerator> newSequentialPacketNumberGenerator(PacketNumber initial) {
  return std::make_unique<sequentialPacketNumberGenerator>(initial);
}

std::unique_ptr<packetNumberGenerator> newSkippingPacketNumberGenerator(PacketNumber initial) {
  return std::make_unique<skippingPacketNumberGenerator>(initial, protocol::SkipPacketInitialPeriod,
                                                         protocol::SkipPacketMaxPeriod);
}

}  // namespace quic::ackhandler
