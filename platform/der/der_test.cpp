/*
 * Tests the DER encoder and decoder against exact bytes, by round trips and with broken input. The
 * known-answer tests compare hex text, so a valid but longer encoding would fail as well. The
 * failure tests also pin down that the decoder does not move when a read is refused.
 */
#include "platform/der/der.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace platform::der {
namespace {

// Takes ints so that test bytes can be written as plain literals; each is narrowed to uint8_t.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

TEST(DER, IntegerEncodings) {
  struct Case {
    int64_t v;
    const char* der;
  };
  // The values sit on both sides of each change of size or sign byte: 127 fits in 7f, but 128
  // needs 00 80 because 80 alone is -128.
  const Case cases[] = {
      {0, "020100"},
      {1, "020101"},
      {127, "02017f"},
      {128, "02020080"},
      {255, "020200ff"},
      {256, "02020100"},
      {-1, "0201ff"},
      {-128, "020180"},
      {-129, "0202ff7f"},
      {-256, "0202ff00"},
      {1700000000123456789, "020817979cfe3d85cd15"},
      {std::numeric_limits<int64_t>::max(), "02087fffffffffffffff"},
      {std::numeric_limits<int64_t>::min(), "02088000000000000000"},
  };
  for (const auto& c : cases) {
    Encoder e;
    e.Integer(c.v);
    auto enc = e.Finish();
    EXPECT_EQ(base::Hex(enc), c.der) << c.v;
    Decoder d(enc);
    auto v = d.Integer();
    ASSERT_TRUE(v.ok()) << c.v << ": " << v.error().message();
    EXPECT_EQ(*v, c.v);
    // Nothing may remain, so the length written covers exactly the bytes written.
    EXPECT_TRUE(d.Empty());
  }
}

TEST(DER, OctetStringLengthForms) {
  struct Case {
    size_t len;
    const char* header;
  };
  // These lengths straddle the steps between header sizes. 70000 is 0x011170, three bytes, hence
  // 83 01 11 70 after the tag.
  const Case cases[] = {{0, "0400"},     {127, "047f"},     {128, "048180"},
                        {255, "0481ff"}, {256, "04820100"}, {70000, "0483011170"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> v(c.len, 0x5a);
    Encoder e;
    e.OctetString(v);
    auto enc = e.Finish();
    std::string hdr = c.header;
    EXPECT_EQ(base::Hex(enc).substr(0, hdr.size()), hdr) << c.len;
    // The expected header is hex text, two characters a byte, so half its size is the header's
    // byte count.
    EXPECT_EQ(enc.size(), hdr.size() / 2 + c.len);
    Decoder d(enc);
    auto got = d.OctetString();
    ASSERT_TRUE(got.ok()) << c.len;
    EXPECT_EQ(got->size(), c.len);
  }
}

// A record like the ones the transport stores: nested sequences of all types.
TEST(DER, SequenceRoundTrip) {
  std::vector<uint8_t> blob(200, 0x11);
  Encoder e;
  e.BeginSequence();
  e.Boolean(true);
  e.OctetString(bytes({1, 2, 3}));
  e.BeginSequence();
  e.Integer(-5);
  e.OctetString(blob);  // long-form length inside, long-form length outside
  e.EndSequence();
  e.Boolean(false);
  e.EndSequence();
  auto enc = e.Finish();
  // The inner contents are 3 bytes for -5 and 203 for the blob, 206 or 0xce. Outside, 3 + 5 + (3 +
  // 206) + 3 makes 220 or 0xdc. The 28 hex digits cover the 14 bytes up to the inner length.
  EXPECT_EQ(base::Hex(enc).substr(0, 28), "3081dc0101ff04030102033081ce");

  Decoder d(enc);
  auto seq = d.Sequence();
  ASSERT_TRUE(seq.ok());
  // Taking the SEQUENCE moves the outer decoder past all of it, before anything inside is read.
  EXPECT_TRUE(d.Empty());
  EXPECT_EQ(*seq->Boolean(), true);
  EXPECT_EQ(base::Hex(*seq->OctetString()), "010203");
  auto inner = seq->Sequence();
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(*inner->Integer(), -5);
  EXPECT_EQ(inner->OctetString()->size(), 200u);
  EXPECT_TRUE(inner->Empty());
  EXPECT_EQ(*seq->Boolean(), false);
  EXPECT_TRUE(seq->Empty());
  auto more = seq->Boolean();
  ASSERT_FALSE(more.ok());
  // The end of a SEQUENCE's contents reads as ErrEOF, just like the end of the whole input.
  EXPECT_TRUE(Is(more.error(), base::ErrEOF));
}

TEST(DER, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int type;  // 0 BOOLEAN, 1 INTEGER, 2 OCTET STRING, 3 SEQUENCE
  };
  // Each input is built to reach one particular check. The 9-byte INTEGER starts with 01, so it is
  // minimal and fails on range; the huge length claims 0x7fffffff bytes with one present.
  const Case cases[] = {
      {"wrong tag", bytes({0x04, 0x01, 0x00}), 1},
      {"no length", bytes({0x02}), 1},
      {"truncated contents", bytes({0x04, 0x03, 1, 2}), 2},
      {"indefinite length", bytes({0x30, 0x80, 0x00, 0x00}), 3},
      {"long form for a short length", bytes({0x04, 0x81, 0x05, 1, 2, 3, 4, 5}), 2},
      {"length with a leading zero", bytes({0x04, 0x82, 0x00, 0x80}), 2},
      {"truncated long length", bytes({0x04, 0x82, 0x01}), 2},
      {"huge length", bytes({0x04, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x00}), 2},
      {"length of length too long", bytes({0x04, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 2},
      {"empty INTEGER", bytes({0x02, 0x00}), 1},
      {"INTEGER with a redundant zero", bytes({0x02, 0x02, 0x00, 0x01}), 1},
      {"INTEGER with a redundant 0xff", bytes({0x02, 0x02, 0xff, 0x80}), 1},
      {"INTEGER of 9 bytes", bytes({0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), 1},
      {"BOOLEAN other than 0 and 0xff", bytes({0x01, 0x01, 0x01}), 0},
      {"BOOLEAN of 2 bytes", bytes({0x01, 0x02, 0x00, 0x00}), 0},
      {"empty input", {}, 0},
  };
  for (const auto& c : cases) {
    Decoder d(c.in);
    base::Error err;
    switch (c.type) {
      case 0:
        err = d.Boolean().error();
        break;
      case 1:
        err = d.Integer().error();
        break;
      case 2:
        err = d.OctetString().error();
        break;
      default:
        err = d.Sequence().error();
    }
    EXPECT_TRUE(err) << c.name;
    // This matters most for the BOOLEAN and INTEGER cases with a well-formed header, where
    // element() has already advanced and the position must be restored.
    EXPECT_EQ(d.Len(), c.in.size()) << c.name << ": a failed read consumes nothing";
  }
}

TEST(DER, TruncationAtEveryLengthIsAnError) {
  Encoder e;
  e.BeginSequence();
  e.Integer(1234567);
  e.OctetString(std::vector<uint8_t>(130, 1));
  e.EndSequence();
  auto enc = e.Finish();
  // The contents take 5 + 133 = 138 bytes and the header 3, so prefixes of 0 to 140 bytes are
  // tried. They cut the input before the tag, within the length and within the contents; the full
  // 141 bytes are left out because they decode.
  for (size_t n = 0; n < enc.size(); n++) {
    Decoder d(std::span<const uint8_t>(enc).first(n));
    auto seq = d.Sequence();
    EXPECT_FALSE(seq.ok()) << "prefix of " << n << " bytes";
  }
}

}  // namespace
}  // namespace platform::der
