#pragma once
// The packet-number generators of the packet-number spaces.
//
// The Initial and Handshake spaces count up one by one. The application-data space (0-RTT and
// 1-RTT share it) skips single numbers at random, growing intervals, so that a peer that
// acknowledges a number that was never sent gives itself away.
//
// Threads: owned by one packet-number space, used by the connection's event loop only.

#include <memory>
#include <utility>

#include "internal/protocol/protocol.h"
#include "internal/utils/rand.h"

namespace quic::ackhandler {

using protocol::PacketNumber;

class packetNumberGenerator {
 public:
  virtual ~packetNumberGenerator() = default;
  // The number the next packet will carry.
  virtual PacketNumber Peek() const = 0;
  // Consumes the number Peek reported: (skipped, pn), skipped when pn - 1 was jumped over.
  virtual std::pair<bool, PacketNumber> Pop() = 0;
};

struct sequentialPacketNumberGenerator final : packetNumberGenerator {
  explicit sequentialPacketNumberGenerator(PacketNumber initial) : next(initial) {}
  PacketNumber Peek() const override { return next; }
  std::pair<bool, PacketNumber> Pop() override { return {false, next++}; }

  PacketNumber next;
};

struct skippingPacketNumberGenerator final : packetNumberGenerator {
  // Starts at initial; the first skip lies 3 to 2 x initialPeriod + 2 above it.
  skippingPacketNumberGenerator(PacketNumber initial, PacketNumber initialPeriod,
                                PacketNumber maxPeriod);
  PacketNumber Peek() const override { return next == nextToSkip ? next + 1 : next; }
  std::pair<bool, PacketNumber> Pop() override;
  // nextToSkip = next + 3 + a uniform draw below 2 x period; then the period doubles, up to
  // maxPeriod.
  void generateNewSkip();

  PacketNumber period;
  PacketNumber maxPeriod;
  PacketNumber next;
  PacketNumber nextToSkip = 0;
  utils::Rand rng;
};

std::unique_ptr<packetNumberGenerator> newSequentialPacketNumberGenerator(PacketNumber initial);
// With SkipPacketInitialPeriod (256) and SkipPacketMaxPeriod (131072).
std::unique_ptr<packetNumberGenerator> newSkippingPacketNumberGenerator(PacketNumber initial);

}  // namespace quic::ackhandler
