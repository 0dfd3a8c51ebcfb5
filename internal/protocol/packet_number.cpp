#include "internal/protocol/packet_number.h"

namespace quic::protocol {
namespace {

uint64_t distance(int64_t a, int64_t b) { return a > b ? uint64_t(a - b) : uint64_t(b - a); }

// a when it is strictly closer to target than b, else b.
int64_t closest(int64_t target, int64_t a, int64_t b) {
  return distance(target, a) < distance(target, b) ? a : b;
}

}  // namespace

PacketNumber DecodePacketNumber(PacketNumberLen length, PacketNumber largest,
                                PacketNumber truncated) {
  int64_t epochLen = 0;
  if (length >= 1 && length <= 4) epochLen = int64_t(1) << (8 * length);
  int64_t epoch = largest & ~(epochLen - 1);
  int64_t target = largest + 1;
  int64_t current = epoch + truncated;
  int64_t previous = epoch > epochLen ? epoch - epochLen + truncated : truncated;
  int64_t next = epoch + epochLen + truncated;
  return closest(target, current, closest(target, previous, next));
}

PacketNumberLen GetPacketNumberLengthForHeader(PacketNumber pn, PacketNumber largestAcked) {
  uint64_t diff = uint64_t(pn) - uint64_t(largestAcked);
  if (diff < (uint64_t(1) << 15)) return PacketNumberLen2;
  if (diff < (uint64_t(1) << 23)) return PacketNumberLen3;
  return PacketNumberLen4;
}

}  // namespace quic::protocol
