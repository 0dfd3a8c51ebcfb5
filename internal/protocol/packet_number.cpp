/*
 * Restores full packet numbers from their truncated form and chooses the length to send. The
 * length thresholds are half the decoding window, e.g. 2^15 for two bytes.
 */
#include "internal/protocol/packet_number.h"

#include "platform/base/error.h"

namespace quic::protocol {

namespace {

constexpr PacketNumber maxPacketNumber = (int64_t(1) << 62) - 1;

}  // namespace

PacketNumber DecodePacketNumber(PacketNumberLen length, PacketNumber largest,
                                PacketNumber truncated) {
  if (length < 1 || length > 4) fatal("invalid packet number length: {}", int(length));
  const int64_t window = int64_t(1) << (8 * length);
  const int64_t halfWindow = window / 2;
  const int64_t expected = largest + 1;
  // The OR needs truncated below window. For length 1, largest 300, truncated 5: expected is 301,
  // its upper bits give 256, and the candidate is 261.
  const int64_t candidate = (expected & ~(window - 1)) | truncated;
  // RFC 9000 appendix A.3, including its guard against leaving the space at the top.
  if (candidate <= expected - halfWindow && candidate < (int64_t(1) << 62) - window) {
    return candidate + window;
  }
  // The second condition keeps the result from going negative.
  if (candidate > expected + halfWindow && candidate >= window) return candidate - window;
  if (candidate > maxPacketNumber) return InvalidPacketNumber;
  return candidate;
}

PacketNumberLen GetPacketNumberLengthForHeader(PacketNumber pn, PacketNumber largestAcked) {
  // With InvalidPacketNumber (-1) the difference is pn + 1. A largestAcked above pn wraps to a
  // huge value and selects four bytes.
  uint64_t diff = uint64_t(pn) - uint64_t(largestAcked);
  if (diff < (uint64_t(1) << 15)) return PacketNumberLen2;
  if (diff < (uint64_t(1) << 23)) return PacketNumberLen3;
  return PacketNumberLen4;
}

}  // namespace quic::protocol
