#include "internal/wire/ack_frame.h"

#include <algorithm>
#include <limits>

#include "internal/protocol/params.h"
#include "internal/wire/frame_codec.h"
#include "quicvarint/varint.h"

namespace quic::wire {

namespace {

const Error errInvalidFirstAckRange = NewError("invalid first ACK range");
const Error errInvalidAckRanges = NewError("AckFrame: ACK frame contains invalid ACK ranges");

// delay * 2^exponent microseconds as nanoseconds, saturating at the largest duration. The shift
// and the multiplication are checked before they happen: the peer chooses both operands.
std::chrono::nanoseconds peerAckDelay(uint64_t delay, uint8_t exponent) {
  constexpr uint64_t maxNanos = uint64_t(std::numeric_limits<int64_t>::max());
  if (delay == 0) return std::chrono::nanoseconds(0);
  // delay < 2^62, so a shift of 63 or more bits leaves range whatever the value.
  if (exponent >= 63 || delay > (maxNanos / 1000) >> exponent) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(int64_t((delay << exponent) * 1000));
}

// The whole list is checked once more after reading: the reader's arithmetic guarantees it for
// what it builds, and this keeps the record's invariant independent of that arithmetic.
bool validAckRanges(const std::vector<AckRange>& ranges) {
  if (ranges.empty()) return false;
  for (size_t i = 0; i < ranges.size(); i++) {
    if (ranges[i].Smallest > ranges[i].Largest) return false;
    if (i == 0) continue;
    const AckRange& prev = ranges[i - 1];
    if (prev.Smallest <= ranges[i].Smallest || prev.Smallest <= ranges[i].Largest + 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

Error parseAckFrame(AckFrame& frame, platform::base::Reader& r, uint64_t typ,
                    uint8_t ackDelayExponent, protocol::VersionNumber) {
  uint64_t largest = 0, delay = 0, numRanges = 0, firstRange = 0;
  if (Error err = codec::readVarints(r, largest, delay, numRanges, firstRange)) return err;
  frame.DelayTime = peerAckDelay(delay, ackDelayExponent);

  if (firstRange > largest) return errInvalidFirstAckRange;
  // All values are varints (< 2^62): the subtractions below cannot leave the signed range.
  int64_t smallest = int64_t(largest - firstRange);
  frame.AckRanges.push_back({.Smallest = smallest, .Largest = int64_t(largest)});

  // Each range takes at least two bytes, so a peer's count is bounded by the payload it sent.
  for (uint64_t i = 0; i < numRanges; i++) {
    uint64_t gap = 0;
    if (Error err = codec::readVarints(r, gap)) return err;
    if (uint64_t(smallest) < gap + 2) return errInvalidAckRanges;
    uint64_t length = 0;
    if (Error err = codec::readVarints(r, length)) return err;
    int64_t rangeLargest = smallest - int64_t(gap) - 2;
    if (length > uint64_t(rangeLargest)) return errInvalidAckRanges;
    smallest = rangeLargest - int64_t(length);
    frame.AckRanges.push_back({.Smallest = smallest, .Largest = rangeLargest});
  }
  if (!validAckRanges(frame.AckRanges)) return errInvalidAckRanges;

  if (typ == 0x03) {
    if (Error err = codec::readVarints(r, frame.ECT0, frame.ECT1, frame.ECNCE)) return err;
  }
  return nullptr;
}

protocol::PacketNumber AckFrame::LargestAcked() const {
  if (AckRanges.empty()) fatal("AckFrame without ACK ranges");
  return AckRanges.front().Largest;
}

protocol::PacketNumber AckFrame::LowestAcked() const {
  if (AckRanges.empty()) fatal("AckFrame without ACK ranges");
  return AckRanges.back().Smallest;
}

namespace {

uint64_t encodedAckDelay(const AckFrame& f) {
  // A negative delay (a clock step on the caller's side) is sent as no delay.
  int64_t ns = std::max<int64_t>(f.DelayTime.count(), 0);
  return uint64_t(ns) / (uint64_t(1000) << protocol::AckDelayExponent);
}

// How many ranges, from the first, are written. The range count is assumed to take 2 bytes
// and the first range's field is not counted, so a frame can end up slightly above
// MaxAckFrameSize; Length counts exactly what is written.
size_t numEncodableAckRanges(const AckFrame& f) {
  const auto& ranges = f.AckRanges;
  protocol::ByteCount length =
      1 + quicvarint::Len(uint64_t(f.LargestAcked())) + quicvarint::Len(encodedAckDelay(f)) + 2;
  for (size_t i = 1; i < ranges.size(); i++) {
    protocol::ByteCount rangeLen =
        quicvarint::Len(uint64_t(ranges[i - 1].Smallest - ranges[i].Largest - 2)) +
        quicvarint::Len(uint64_t(ranges[i].Largest - ranges[i].Smallest));
    if (length + rangeLen > protocol::MaxAckFrameSize) return i - 1;
    length += rangeLen;
  }
  return ranges.size();
}

// Calls field(value) for every varint after the type byte, in wire order, so that Append and
// Length cannot disagree.
template <class F>
void forEachAckField(const AckFrame& f, F&& field) {
  const auto& ranges = f.AckRanges;
  const size_t n = numEncodableAckRanges(f);
  field(uint64_t(f.LargestAcked()));
  field(encodedAckDelay(f));
  field(uint64_t(n - 1));
  field(uint64_t(ranges[0].Largest - ranges[0].Smallest));
  for (size_t i = 1; i < n; i++) {
    field(uint64_t(ranges[i - 1].Smallest - ranges[i].Largest - 2));
    field(uint64_t(ranges[i].Largest - ranges[i].Smallest));
  }
  if (f.ECT0 > 0 || f.ECT1 > 0 || f.ECNCE > 0) {
    field(f.ECT0);
    field(f.ECT1);
    field(f.ECNCE);
  }
}

}  // namespace

Error AckFrame::Append(std::vector<uint8_t>& b, protocol::VersionNumber) const {
  b.push_back(ECT0 > 0 || ECT1 > 0 || ECNCE > 0 ? 0x03 : 0x02);
  forEachAckField(*this, [&b](uint64_t v) { quicvarint::Append(b, v); });
  return nullptr;
}

protocol::ByteCount AckFrame::Length(protocol::VersionNumber) const {
  protocol::ByteCount length = 1;
  forEachAckField(*this, [&length](uint64_t v) { length += quicvarint::Len(v); });
  return length;
}

bool AckFrame::AcksPacket(protocol::PacketNumber pn) const {
  if (AckRanges.empty() || pn < LowestAcked() || pn > LargestAcked()) return false;
  // Ranges are sorted by descending Smallest: find the first one with Smallest <= pn.
  auto it = std::partition_point(AckRanges.begin(), AckRanges.end(),
                                 [pn](const AckRange& r) { return r.Smallest > pn; });
  return pn <= it->Largest;
}

void AckFrame::Reset() {
  DelayTime = std::chrono::nanoseconds(0);
  ECT0 = ECT1 = ECNCE = 0;
  AckRanges.clear();
}

}  // namespace quic::wire
