/*
 * Checks big-endian loads, reads and appends against hand-written byte values, including what
 * happens when the input is too short.
 */
#include "internal/utils/byteorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic::utils {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BigEndian, FromBytes) {
  const Bytes b = {1, 2, 3, 4, 5};
  EXPECT_EQ(BigEndian.Uint16(b), 0x0102);
  EXPECT_EQ(BigEndian.Uint24(b), 1u * 65536 + 2 * 256 + 3);
  EXPECT_EQ(BigEndian.Uint32(b), 0x01020304u);
  // Through the interface as well.
  const ByteOrder& order = BigEndian;
  EXPECT_EQ(order.Uint32(b), 0x01020304u);
}

TEST(BigEndian, FromReader) {
  // Nine bytes are exactly the 4 + 3 + 2 that the reads below consume, so each read also proves
  // that the previous one stopped at the right place.
  const Bytes b = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05};
  platform::base::Reader r(b);
  EXPECT_EQ(*BigEndian.ReadUint32(r), 0xdeadbeefu);
  EXPECT_EQ(*BigEndian.ReadUint24(r), 0x010203u);
  EXPECT_EQ(*BigEndian.ReadUint16(r), 0x0405u);
  EXPECT_EQ(r.Len(), 0u);
  // Running out, also in the middle of a value, reports the byte read's end of data.
  EXPECT_TRUE(Is(BigEndian.ReadUint16(r).error(), ErrEOF));
  const Bytes three = {1, 2, 3};
  platform::base::Reader partial(three);
  EXPECT_TRUE(Is(BigEndian.ReadUint32(partial).error(), ErrEOF));
}

TEST(BigEndian, Appends) {
  // The leading 9 shows that writes append and leave existing content alone.
  Bytes b = {9};
  BigEndian.WriteUint32(b, 0x01020304);
  BigEndian.WriteUint24(b, 0x0a0b0c);
  BigEndian.WriteUint16(b, 0xfffe);
  EXPECT_EQ(b, (Bytes{9, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0xff, 0xfe}));
}

TEST(BigEndianDeathTest, ShortBytesAreFatal) {
  const Bytes b = {1, 2, 3};
  // The death test runs the statement in a child process and matches the text it prints while
  // dying.
  EXPECT_DEATH((void)BigEndian.Uint32(b), "big-endian read of 4 bytes from 3 bytes");
}

}  // namespace
}  // namespace quic::utils
