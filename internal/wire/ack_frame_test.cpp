/*
 * Checks the ACK frame reader and writer against hand-computed values, then against each other.
 * Bodies are built with `varints` and read through `parse`, which resets the frame and passes the
 * type separately, as the reader expects a body without its type byte. Frames built in memory go
 * through `Append`, and the bytes are compared, counted against `Length`, or read back with the
 * type byte cut off. The tests share no state, and each builds its own frames.
 */
#include "internal/wire/ack_frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "internal/protocol/params.h"
#include "quicvarint/varint.h"

namespace quic::wire {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
constexpr protocol::VersionNumber v1 = protocol::Version1;

// Encodes the values one after another without a type byte. An ACK body consists of varints alone,
// so a list of numbers is enough to describe a well-formed or a truncated one.
Bytes varints(std::initializer_list<uint64_t> vs) {
  Bytes b;
  for (uint64_t v : vs)
    quicvarint::Append(b, v);
  return b;
}

// Parses an ACK body (after the type byte); the error text, or none.
std::optional<std::string> parse(AckFrame& f, const Bytes& body, uint64_t typ = 0x02,
                                 uint8_t exponent = 3) {
  platform::base::Reader r(body);
  // parseAckFrame appends to AckRanges and sets the ECN counts only for type 0x03, so values from
  // an earlier parse into the same frame would otherwise survive.
  f.Reset();
  Error err = parseAckFrame(f, r, typ, exponent, v1);
  if (err) return err.message();
  // A successful parse must consume the whole body; leftover bytes would be taken for the next
  // frame. This is not checked on errors, where reading stops midway.
  EXPECT_EQ(r.Len(), 0u);
  return std::nullopt;
}

TEST(AckFrame, ReadRanges) {
  struct Case {
    const char* name;
    Bytes body;  // largest, delay, count, first range, (gap, length)...
    std::vector<AckRange> ranges;
    std::string error;
  };
  // After the first range, the next Largest is the previous Smallest - gap - 2. For {100, 0, 1,
  // 10, 8, 30} the first range is 90 to 100, the next Largest is 90 - 8 - 2 = 80 and its Smallest
  // 80 - 30 = 50. With Smallest 10, gap 8 lands exactly on packet 0 and gap 9 falls below it; gap
  // 7 gives Largest 1, which a length of 2 undershoots.
  const Case cases[] = {
      {"one packet", varints({1000, 0, 0, 0}), {{1000, 1000}}, ""},
      {"first range reaching 0", varints({1000, 0, 0, 1000}), {{0, 1000}}, ""},
      {"first range below 0", varints({1000, 0, 0, 1001}), {}, "invalid first ACK range"},
      {"two ranges", varints({100, 0, 1, 10, 8, 30}), {{90, 100}, {50, 80}}, ""},
      {"gap down to packet 0", varints({10, 0, 1, 0, 8, 0}), {{10, 10}, {0, 0}}, ""},
      {"gap below packet 0",
       varints({10, 0, 1, 0, 9, 0}),
       {},
       "AckFrame: ACK frame contains invalid ACK ranges"},
      {"range length below packet 0",
       varints({10, 0, 1, 0, 7, 2}),
       {},
       "AckFrame: ACK frame contains invalid ACK ranges"},
      {"count beyond the data", varints({10, 0, 2, 0, 1, 1}), {}, "EOF"},
      {"missing first range", varints({10, 0, 0}), {}, "EOF"},
      {"largest possible packet number",
       varints({quicvarint::Max, 0, 0, quicvarint::Max}),
       {{0, int64_t(quicvarint::Max)}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckFrame f;
    auto err = parse(f, c.body);
    // On an error the frame may already hold the ranges read before it, so only the text is
    // compared.
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
      continue;
    }
    ASSERT_EQ(err, std::nullopt) << *err;
    EXPECT_EQ(f.AckRanges, c.ranges);
  }
}

TEST(AckFrame, WriteAndReadBack) {
  AckFrame f{.AckRanges = {{90, 100}, {50, 80}}};
  Bytes b;
  ASSERT_FALSE(f.Append(b, v1));
  // Largest 100 (two bytes), delay 0, count 1, first range 10, gap 8, length 30.
  EXPECT_EQ(b, (Bytes{0x02, 0x40, 100, 0, 1, 10, 8, 30}));
  EXPECT_EQ(f.Length(v1), protocol::ByteCount(b.size()));

  AckFrame back;
  EXPECT_EQ(parse(back, Bytes(b.begin() + 1, b.end())), std::nullopt);
  // Equality also covers the delay and the ECN counts; they match because both are zero here and
  // type 0x02 carries no counts.
  EXPECT_EQ(back, f);
  EXPECT_EQ(back.LargestAcked(), 100);
  EXPECT_EQ(back.LowestAcked(), 50);
  EXPECT_TRUE(back.HasMissingRanges());
}

TEST(AckFrame, AcksPacket) {
  const AckFrame f{.AckRanges = {{90, 100}, {50, 80}, {10, 10}}};
  // Covers both edges of each range and the packets just outside. 85 lies within the overall
  // bounds 10 to 100, so only the search decides: the first range with Smallest <= 85 is 50 to 80,
  // and 85 is above its Largest.
  const std::pair<protocol::PacketNumber, bool> cases[] = {
      {9, false},  {10, true},  {11, false}, {49, false}, {50, true},  {80, true},
      {81, false}, {85, false}, {89, false}, {90, true},  {100, true}, {101, false},
  };
  for (const auto& [pn, acked] : cases)
    EXPECT_EQ(f.AcksPacket(pn), acked) << pn;
  // A frame without ranges must answer false before it asks for LowestAcked, which is fatal on an
  // empty list.
  EXPECT_FALSE(AckFrame().AcksPacket(0));
}

TEST(AckFrame, ECNCounts) {
  AckFrame f;
  ASSERT_EQ(parse(f, varints({5, 0, 0, 0, 1, 2, 3}), 0x03), std::nullopt);
  EXPECT_EQ(f.ECT0, 1u);
  EXPECT_EQ(f.ECT1, 2u);
  EXPECT_EQ(f.ECNCE, 3u);
  // Type 0x03 requires three counts; with the last one missing the parse fails instead of
  // defaulting it to 0.
  EXPECT_EQ(parse(f, varints({5, 0, 0, 0, 1, 2}), 0x03), "EOF");

  struct Case {
    uint64_t ect0, ect1, ce;
    uint8_t type;
  };
  // One non-zero count is enough to select type 0x03, and then all three are written, zeros
  // included. Length has to follow the same choice.
  for (const Case& c :
       {Case{0, 0, 0, 0x02}, Case{1, 0, 0, 0x03}, Case{0, 1, 0, 0x03}, Case{0, 0, 1, 0x03}}) {
    AckFrame w{.AckRanges = {{1, 1}}, .ECT0 = c.ect0, .ECT1 = c.ect1, .ECNCE = c.ce};
    Bytes b;
    ASSERT_FALSE(w.Append(b, v1));
    EXPECT_EQ(b[0], c.type);
    EXPECT_EQ(w.Length(v1), protocol::ByteCount(b.size()));
  }
}

TEST(AckFrame, PeerDelayScalingSaturates) {
  constexpr uint64_t maxNanos = uint64_t(std::numeric_limits<int64_t>::max());
  struct Case {
    uint64_t delay;
    uint8_t exponent;
    nanoseconds want;
  };
  // The reader computes delay * 2^exponent * 1000 ns. Delay 0 returns before the exponent is
  // looked at, so exponent 255 is harmless there. Exponent 62 passes the shift limit, but the
  // bound shifted right by 62 is 0, so a delay of 1 already saturates. The last four cases sit on
  // either side of the bound, with and without a shift.
  const Case cases[] = {
      {1000, 3, std::chrono::milliseconds(8)},
      {100, 0, microseconds(100)},
      {0, 255, nanoseconds(0)},
      {1, 62, nanoseconds::max()},  // 2^62 µs
      {1, 63, nanoseconds::max()},
      {1, 255, nanoseconds::max()},
      {quicvarint::Max, 20, nanoseconds::max()},
      {quicvarint::Max, 0, nanoseconds::max()},
      // The largest delay that still fits, and one more.
      {maxNanos / 1000, 0, nanoseconds(int64_t(maxNanos / 1000 * 1000))},
      {maxNanos / 1000 + 1, 0, nanoseconds::max()},
      {(maxNanos / 1000) >> 20, 20, nanoseconds(int64_t(((maxNanos / 1000) >> 20 << 20) * 1000))},
      {((maxNanos / 1000) >> 20) + 1, 20, nanoseconds::max()},
  };
  for (const auto& c : cases) {
    AckFrame f;
    ASSERT_EQ(parse(f, varints({5, c.delay, 0, 0}), 0x02, c.exponent), std::nullopt);
    EXPECT_EQ(f.DelayTime, c.want) << c.delay << " << " << int(c.exponent);
  }
}

TEST(AckFrame, OwnDelayIsWrittenIn8MicrosecondUnits) {
  // One unit is 1000 << 3 = 8000 ns and the division rounds down, so 7999 ns becomes 0 and 8000 ns
  // becomes 1. Negative delays are clamped to 0 before the conversion to unsigned, which would
  // otherwise turn them into huge values.
  const std::pair<nanoseconds, uint64_t> cases[] = {
      {std::chrono::milliseconds(8), 1000},
      {nanoseconds(7999), 0},
      {nanoseconds(8000), 1},
      {nanoseconds(-5), 0},
      {nanoseconds::max(), uint64_t(nanoseconds::max().count()) / 8000},
  };
  for (const auto& [delay, units] : cases) {
    AckFrame f{.AckRanges = {{3, 3}}, .DelayTime = delay};
    Bytes b;
    ASSERT_FALSE(f.Append(b, v1));
    // Largest 3, the delay, no further ranges, and a first range of length 0.
    Bytes want = varints({3, units, 0, 0});
    want.insert(want.begin(), 0x02);
    EXPECT_EQ(b, want) << delay.count();
  }
}

// n single-packet ranges at 2000, 1998, 1996 ... (every gap and every length 0).
AckFrame alternatingRanges(int n) {
  // Neighbouring ranges differ by 2, so one packet is missing between them, which is encoded as
  // gap 0. Each range after the first therefore costs exactly two bytes. n must stay at or below
  // 1001 to keep the packet numbers from going negative.
  AckFrame f;
  for (int i = 0; i < n; i++)
    f.AckRanges.push_back({2000 - 2 * i, 2000 - 2 * i});
  return f;
}

TEST(AckFrame, RangesAreLimitedToAbout1000Bytes) {
  struct Case {
    int ranges;
    size_t written;
    size_t bytes;
  };
  // The range count is assumed to take 2 bytes and the first range's field is not counted:
  // 497 of 600 ranges are written (999 bytes), while 498 ranges fit whole (1001 bytes).
  for (const Case& c :
       {Case{600, 497, 999}, Case{498, 498, 1001}, Case{497, 497, 999}, Case{1, 1, 6}}) {
    SCOPED_TRACE(c.ranges);
    const AckFrame f = alternatingRanges(c.ranges);
    Bytes b;
    ASSERT_FALSE(f.Append(b, v1));
    // Type, largest (2 bytes), delay, count (2 bytes from 65 ranges up) and first range make 7
    // bytes, plus 2 for each further range: 7 + 2 * 496 = 999 and 7 + 2 * 497 = 1001. A single
    // range has a one-byte count, hence 6.
    EXPECT_EQ(b.size(), c.bytes);
    EXPECT_EQ(f.Length(v1), protocol::ByteCount(c.bytes));
    AckFrame back;
    ASSERT_EQ(parse(back, Bytes(b.begin() + 1, b.end())), std::nullopt);
    // The highest ranges are kept, so the list read back must be a prefix of the original.
    ASSERT_EQ(back.AckRanges.size(), c.written);
    EXPECT_TRUE(std::equal(back.AckRanges.begin(), back.AckRanges.end(), f.AckRanges.begin()));
  }
}

TEST(AckFrame, ResetKeepsTheRangeStorage) {
  AckFrame f = alternatingRanges(40);
  f.DelayTime = microseconds(5);
  f.ECT0 = f.ECT1 = f.ECNCE = 1;
  // Frame equality compares the elements but not the capacity, so the storage is checked
  // separately.
  const size_t capacity = f.AckRanges.capacity();
  f.Reset();
  EXPECT_EQ(f, AckFrame());
  EXPECT_EQ(f.AckRanges.capacity(), capacity);
}

TEST(AckFrameDeathTest, WritingWithoutRangesIsAProgrammingError) {
  Bytes b;
  // Append reaches LargestAcked while it works out how many ranges fit, so it dies there, before
  // the first range is accessed.
  EXPECT_DEATH((void)AckFrame().Append(b, v1), "AckFrame without ACK ranges");
}

}  // namespace
}  // namespace quic::wire
