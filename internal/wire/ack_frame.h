#pragma once
// ACK frames (types 0x02, and 0x03 with ECN counts; RFC 9000 section 19.3).
//
// A received ACK is read into a record that its reader reuses (the frame parser keeps one), and
// `Reset` keeps the range storage, so parsing ACKs allocates nothing in the steady state.
// A record belongs to one thread at a time.

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/protocol/version.h"
#include "platform/base/error.h"
#include "platform/base/reader.h"

namespace quic::wire {

// Packets Smallest to Largest, both inclusive.
struct AckRange {
  protocol::PacketNumber Smallest = 0;
  protocol::PacketNumber Largest = 0;

  friend bool operator==(const AckRange&, const AckRange&) = default;
};

struct AckFrame {
  // Highest first: the first range holds the largest acknowledged packet; each following range
  // lies strictly below the previous one, with at least one missing packet between them.
  std::vector<AckRange> AckRanges;
  std::chrono::nanoseconds DelayTime{0};
  uint64_t ECT0 = 0;
  uint64_t ECT1 = 0;
  uint64_t ECNCE = 0;

  // Writes type 0x03 when any ECN count is non-zero, else 0x02. The delay is encoded in units
  // of 8 µs (this side's ack_delay_exponent 3). Only as many ranges are written as keep the
  // frame at about MaxAckFrameSize (1000) bytes; the lowest ranges are dropped. Never fails.
  // The frame must hold at least one range (fatal otherwise).
  Error Append(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Exactly the bytes Append writes.
  protocol::ByteCount Length(protocol::VersionNumber v) const;

  // Whether pn lies in one of the ranges (binary search).
  bool AcksPacket(protocol::PacketNumber pn) const;
  // Delay and ECN counts 0, no ranges; the range storage is kept for reuse.
  void Reset();

  // The first range's Largest and the last range's Smallest; the frame must hold a range
  // (fatal otherwise).
  protocol::PacketNumber LargestAcked() const;
  protocol::PacketNumber LowestAcked() const;
  bool HasMissingRanges() const { return AckRanges.size() > 1; }

  friend bool operator==(const AckFrame&, const AckFrame&) = default;
};

// Reads the body of an ACK frame (after its type byte) into frame, which the caller has Reset.
// The peer's delay is scaled by 2^ackDelayExponent µs; a delay that does not fit into the
// nanosecond count becomes the largest duration. Errors: ErrEOF when a field is missing,
// "invalid first ACK range", "AckFrame: ACK frame contains invalid ACK ranges". On error the
// frame holds what was read so far and must be Reset before reuse.
Error parseAckFrame(AckFrame& frame, platform::base::Reader& r, uint64_t typ,
                    uint8_t ackDelayExponent, protocol::VersionNumber v);

}  // namespace quic::wire
