/*
 * Checks CRYPTO frames in three ways: exact bytes and read errors, the size limit computed by
 * `MaxDataLen`, and splitting. The limit is tested by building frames of the returned size and one
 * byte more, and the split by joining both parts again.
 */
#include "internal/wire/crypto_frame.h"

#include <gtest/gtest.h>

#include <numeric>

#include "quicvarint/varint.h"

namespace quic::wire {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr protocol::VersionNumber v1 = protocol::Version1;

Bytes counting(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}

TEST(CryptoFrame, WireForm) {
  const CryptoFrame f{.Offset = 0x1234, .Data = {1, 2, 3}};
  Bytes b;
  ASSERT_FALSE(f.Append(b, v1));
  // 0x1234 is above 63, so it takes a two-byte varint with the prefix 0x40: 0x52, 0x34.
  EXPECT_EQ(b, (Bytes{0x06, 0x52, 0x34, 3, 1, 2, 3}));
  EXPECT_EQ(f.Length(v1), protocol::ByteCount(b.size()));

  platform::base::Reader r(std::span<const uint8_t>(b).subspan(1));
  auto back = parseCryptoFrame(r, v1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);
}

TEST(CryptoFrame, ReadErrors) {
  const Bytes cases[] = {
      {},            // no offset
      {0x05},        // no length
      {0x05, 3, 1},  // length beyond the data
  };
  for (const auto& body : cases) {
    platform::base::Reader r(body);
    auto res = parseCryptoFrame(r, v1);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), ErrEOF);
  }
  Bytes empty = {0x05, 0};
  platform::base::Reader r(empty);
  auto res = parseCryptoFrame(r, v1);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->Data.empty());
}

TEST(CryptoFrame, MaxDataLenIsTheLargestThatFits) {
  // At Offset 10 the header takes 3 bytes up to 63 data bytes and 4 from 64 on. That is why 67
  // still gives 63: 64 bytes need 4 + 64 = 68.
  const std::pair<protocol::ByteCount, protocol::ByteCount> cases[] = {
      {2, 0}, {3, 0}, {4, 1}, {66, 63}, {67, 63}, {68, 64}, {1200, 1200 - 4},
  };
  for (const auto& [maxSize, want] : cases)
    EXPECT_EQ(CryptoFrame{.Offset = 10}.MaxDataLen(maxSize), want) << maxSize;
  for (protocol::ByteCount maxSize = 1; maxSize < 20000; maxSize++) {
    CryptoFrame f{.Offset = 20000};
    const protocol::ByteCount n = f.MaxDataLen(maxSize);
    f.Data.resize(size_t(n));
    // With n == 0 even the empty frame may exceed maxSize, so only the n + 1 check below applies.
    if (n > 0) {
      ASSERT_LE(f.Length(v1), maxSize) << maxSize;
    }
    f.Data.resize(size_t(n) + 1);
    ASSERT_GT(f.Length(v1), maxSize) << maxSize;
  }
}

TEST(CryptoFrame, Split) {
  CryptoFrame f{.Offset = 50, .Data = counting(300)};
  const Bytes data = f.Data;

  auto [none, needed] = f.MaybeSplitOffFrame(f.Length(v1), v1);
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(needed);

  // Three bytes hold the type, offset and length but no data, so the frame must stay untouched.
  auto [tooSmall, stillNeeded] = f.MaybeSplitOffFrame(3, v1);
  EXPECT_FALSE(tooSmall.has_value());
  EXPECT_TRUE(stillNeeded);
  EXPECT_EQ(f.Data, data);

  // The header takes 4 bytes, so front gets 96 and the frame continues at offset 146 with 204.
  auto [front, split] = f.MaybeSplitOffFrame(100, v1);
  ASSERT_TRUE(split);
  ASSERT_TRUE(front.has_value());
  EXPECT_LE(front->Length(v1), 100);
  EXPECT_EQ(protocol::ByteCount(front->Data.size()), CryptoFrame{.Offset = 50}.MaxDataLen(100));
  EXPECT_EQ(front->Offset, 50);
  EXPECT_EQ(f.Offset, 50 + protocol::ByteCount(front->Data.size()));
  Bytes joined = front->Data;
  joined.insert(joined.end(), f.Data.begin(), f.Data.end());
  EXPECT_EQ(joined, data);
}

}  // namespace
}  // namespace quic::wire
