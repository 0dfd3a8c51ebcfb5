/*
 * Checks the varint encoders against fixed byte strings and reads the results back. Both decoding
 * paths are used: the overload for the in-memory reader, and the template that takes one byte at a
 * time from a local queue or from a bulk source wrapped by NewReader. Truncated input must give
 * ErrEOF, and misuse of the encoders must end the process.
 */
#include "quicvarint/varint.h"

#include <gtest/gtest.h>

#include <deque>

namespace quic::quicvarint {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Varint, ShortestEncodings) {
  struct Case {
    uint64_t v;
    Bytes enc;
  };
  // The values sit on both sides of the size limits, where a wrong comparison would show: 63 still
  // fits in one byte, while 64 becomes 0x40 | 0 followed by 0x40.
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {maxVarInt4, {0xbf, 0xff, 0xff, 0xff}},
      {maxVarInt4 + 1, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
      {Max, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes b;
    Append(b, c.v);
    EXPECT_EQ(b, c.enc) << c.v;
    EXPECT_EQ(Len(c.v), int(c.enc.size())) << c.v;
    platform::base::Reader r(b);
    EXPECT_EQ(*Read(r), c.v);
    EXPECT_EQ(r.Len(), 0u);
  }
}

TEST(Varint, RFCSamples) {
  // RFC 9000 appendix A.1, including the non-minimal two-byte form of 37.
  const std::pair<Bytes, uint64_t> cases[] = {
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
      {{0x7b, 0xbd}, 15293},
      {{0x25}, 37},
      {{0x40, 0x25}, 37},
  };
  for (const auto& [enc, v] : cases) {
    platform::base::Reader r(enc);
    EXPECT_EQ(*Read(r), v);
    // The generic byte-at-a-time path agrees with the in-memory one.
    struct OneByOne {
      std::deque<uint8_t> q;
      Result<uint8_t> ReadByte() {
        if (q.empty()) return ErrEOF;
        uint8_t b = q.front();
        q.pop_front();
        return b;
      }
    } src{{enc.begin(), enc.end()}};
    EXPECT_EQ(*Read(src), v);
  }
}

TEST(Varint, TruncatedInputIsEndOfData) {
  // Each non-empty entry is one byte or more short of what its first byte announces: 0x80 asks for
  // 4 bytes and 3 are there, 0xc0 asks for 8 and 7 are there.
  const Bytes cases[] = {{}, {0x40}, {0x80, 0x01, 0x02}, {0xc0, 1, 2, 3, 4, 5, 6}};
  for (const auto& enc : cases) {
    platform::base::Reader r(enc);
    EXPECT_TRUE(Read(r).error() == ErrEOF) << enc.size();
  }
}

TEST(Varint, AppendWithLen) {
  struct Case {
    uint64_t v;
    int len;
    Bytes enc;
  };
  // 1000 is 0x3e8 and needs two bytes, so in 4 bytes it is 0x80, one zero (4 - 2 - 1), then 0x03
  // 0xe8.
  const Case cases[] = {
      {37, 1, {0x25}},
      {37, 2, {0x40, 0x25}},
      {37, 8, {0xc0, 0, 0, 0, 0, 0, 0, 0x25}},
      {16384, 8, {0xc0, 0, 0, 0, 0x00, 0x00, 0x40, 0x00}},
      {1000, 4, {0x80, 0x00, 0x03, 0xe8}},
  };
  for (const auto& c : cases) {
    Bytes b;
    AppendWithLen(b, c.v, c.len);
    EXPECT_EQ(b, c.enc) << c.v << " in " << c.len;
    platform::base::Reader r(b);
    EXPECT_EQ(*Read(r), c.v);
  }
}

TEST(VarintDeathTest, ProgrammingErrors) {
  Bytes b;
  // EXPECT_DEATH runs its statement in a child process, so b is still empty for the next line.
  EXPECT_DEATH(Append(b, Max + 1), "0x4000000000000000 doesn't fit into 62 bits");
  EXPECT_DEATH(Len(Max + 1), "value doesn't fit into 62 bits: 4611686018427387904");
  EXPECT_DEATH(AppendWithLen(b, 16384, 2), "cannot encode 16384 in 2 bytes");
  EXPECT_DEATH(AppendWithLen(b, 1, 3), "invalid varint length");
}

// A bulk-only source that can deliver its last byte together with the end of the data.
struct bulkSource {
  Bytes data;
  size_t pos = 0;
  IOResult Read(std::span<uint8_t> p) {
    if (pos >= data.size()) return {0, ErrEOF};
    p[0] = data[pos++];
    return {1, pos == data.size() ? ErrEOF : Error()};
  }
};

TEST(ByteReader, KeepsByteDeliveredWithEndOfData) {
  bulkSource src{{0x40, 0x25}};
  // bulkSource has no ReadByte, so r is a byteReader that refers to src; src has to outlive it.
  auto r = NewReader(src);
  EXPECT_EQ(*Read(r), 37u);
  EXPECT_TRUE(Read(r).error() == ErrEOF);
}

TEST(ByteReader, NewReaderKeepsOneByteSources) {
  Bytes b{0x25};
  platform::base::Reader src(b);
  // decltype(auto) keeps the reference that NewReader returns here; plain auto would copy the
  // reader and fail the assertion below.
  decltype(auto) r = NewReader(src);
  static_assert(std::is_same_v<decltype(r), platform::base::Reader&>);
  EXPECT_EQ(*Read(r), 37u);
}

}  // namespace
}  // namespace quic::quicvarint
