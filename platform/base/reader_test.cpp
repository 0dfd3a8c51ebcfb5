/*
 * Drives the cursor over small arrays to pin down its end-of-input errors and its position
 * arithmetic, and checks the big-endian helpers as well. The ReadFull cases form a table of
 * available and wanted sizes.
 */
#include "platform/base/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/base/bigendian.h"

namespace platform::base {
namespace {

TEST(Reader, ReadByteEndsWithEOF) {
  std::array<uint8_t, 2> data{1, 2};
  Reader r(data);
  EXPECT_EQ(*r.ReadByte(), 1);
  EXPECT_EQ(*r.ReadByte(), 2);
  auto end = r.ReadByte();
  EXPECT_TRUE(Is(end.error(), ErrEOF));
}

TEST(Reader, ReadFullDistinguishesEndFromUnexpectedEnd) {
  struct Case {
    size_t available, want;
    Error expect;
  };
  const Case cases[] = {
      {4, 4, Error()},           // exact
      {5, 4, Error()},           // more than enough
      {0, 4, ErrEOF},            // nothing left: end of data
      {3, 4, ErrUnexpectedEOF},  // partial: unexpected end
      {0, 0, Error()},           // empty request never fails
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.available, 0xab);
    std::vector<uint8_t> dst(c.want);
    Reader r(data);
    Error err = r.ReadFull(dst);
    // Compares handles, so the reader must return the sentinel itself, not a wrapped one; two null
    // errors are also equal.
    EXPECT_TRUE(err == c.expect) << c.available << "/" << c.want << ": " << err.message();
  }
}

TEST(Reader, NextSkipUnread) {
  std::array<uint8_t, 5> data{1, 2, 3, 4, 5};
  Reader r(data);
  auto s = r.Next(2);
  EXPECT_EQ(s[1], 2);
  // From position 2 with 3 bytes left, the skip stops at 5 instead of running past the end.
  r.Skip(10);
  EXPECT_EQ(r.Len(), 0u);
  // Steps back to position 4, so the last byte is read a second time.
  r.Unread(1);
  EXPECT_EQ(*r.ReadByte(), 5);
  EXPECT_EQ(r.Pos(), 5u);
}

TEST(BigEndian, LoadsAndStores) {
  std::array<uint8_t, 8> b{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(LoadBE16(b.data()), 0x0102);
  EXPECT_EQ(LoadBE24(b.data()), 0x010203u);
  EXPECT_EQ(LoadBE32(b.data()), 0x01020304u);
  EXPECT_EQ(LoadBE64(b.data()), 0x0102030405060708ull);
  std::vector<uint8_t> out;
  // Appends grow the vector in call order: four bytes, then two.
  AppendBE32(out, 0xdeadbeef);
  AppendBE16(out, 0x1234);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x12, 0x34}));
  std::array<uint8_t, 8> st{};
  StoreBE64(st.data(), 0x0102030405060708ull);
  EXPECT_EQ(st, b);
}

}  // namespace
}  // namespace platform::base
