#include "platform/qpack/huffman.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/qpack/errors.h"

namespace platform::qpack {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(std::string_view hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return b;
}

Bytes encode(std::string_view s) {
  Bytes b(HuffmanEncodedLen(s));
  HuffmanEncode(s, b);
  return b;
}

// Huffman-coded strings of RFC 7541 Appendix C.4 and C.6.
struct knownAnswer {
  std::string plain;
  std::string hex;
};
const knownAnswer knownAnswers[] = {
    {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
    {"no-cache", "a8eb10649cbf"},
    {"custom-key", "25a849e95ba97d7f"},
    {"custom-value", "25a849e95bb8e8b4bf"},
    {"302", "6402"},
    {"307", "640eff"},
    {"private", "aec3771a4b"},
    {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
    {"Mon, 21 Oct 2013 20:13:22 GMT", "d07abe941054d444a8200595040b8166e084a62d1bff"},
    {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
    {"gzip", "9bd9ab"},
    {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
     "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
};

TEST(Huffman, KnownAnswers) {
  for (const knownAnswer& k : knownAnswers) {
    SCOPED_TRACE(k.plain);
    const Bytes want = fromHex(k.hex);
    EXPECT_EQ(HuffmanEncodedLen(k.plain), want.size());
    EXPECT_EQ(encode(k.plain), want);
    std::string got;
    ASSERT_FALSE(HuffmanDecode(want, got, 1000));
    EXPECT_EQ(got, k.plain);
  }
}

TEST(Huffman, EveryByteValueRoundTrips) {
  // Alone (codes of every length, each with its own padding) and all in one string.
  std::string all;
  for (int c = 0; c < 256; c++) {
    const std::string s(1, char(c));
    all += s;
    std::string got;
    ASSERT_FALSE(HuffmanDecode(encode(s), got, 10)) << c;
    EXPECT_EQ(got, s) << c;
  }
  std::string got;
  ASSERT_FALSE(HuffmanDecode(encode(all), got, 1000));
  EXPECT_EQ(got, all);
}

// The encoding is a prefix code padded with fewer than 8 one bits, so every input that decodes
// is the one encoding of what it decodes to. Random inputs check the decoder's tables against
// the encoder's code, whatever they decode to.
TEST(Huffman, DecodedRandomInputIsTheEncodingOfItsResult) {
  std::mt19937 rng(7);
  size_t decoded = 0;
  for (int i = 0; i < 20000; i++) {
    Bytes in(1 + rng() % 24);
    for (auto& b : in)
      b = uint8_t(rng());
    // Bias towards short codes so that many inputs are valid.
    if (i % 2) {
      for (auto& b : in)
        b &= 0x7f;
    }
    std::string out;
    if (HuffmanDecode(in, out, 1000)) continue;
    decoded++;
    ASSERT_EQ(encode(out), in);
  }
  EXPECT_GT(decoded, 1000u);
}

TEST(Huffman, RandomStringsRoundTrip) {
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; i++) {
    std::string s(rng() % 300, '\0');
    for (auto& c : s)
      c = char(i % 3 ? 0x20 + rng() % 0x5f : rng());
    std::string got = "prefix";
    ASSERT_FALSE(HuffmanDecode(encode(s), got, s.size()));
    EXPECT_EQ(got, "prefix" + s);
  }
}

TEST(Huffman, Malformed) {
  struct testCase {
    std::string name;
    std::string hex;
    size_t maxLen;
    base::Error want;
  };
  const testCase cases[] = {
      // '0' is 00000: three zero bits are left, which are not a prefix of EOS.
      {"padding of zeros", "00", 10, ErrInvalidHuffman},
      // 'a' (00011) then eleven one bits: padding longer than 7 bits.
      {"padding longer than 7 bits", "1fff", 10, ErrInvalidHuffman},
      {"a whole byte of padding", "ff", 10, ErrInvalidHuffman},
      {"EOS", "ffffffff", 10, ErrInvalidHuffman},
      {"EOS after a symbol", "1fffffffff", 10, ErrInvalidHuffman},
      // "aaaaaa" is 30 bits: six symbols.
      {"output above the limit", "18c6318f", 5, ErrStringTooLong},
      {"no room at all", "1f", 0, ErrStringTooLong},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(HuffmanDecode(fromHex(c.hex), out, c.maxLen), c.want);
  }
  // The limit is inclusive.
  std::string out;
  EXPECT_FALSE(HuffmanDecode(fromHex("18c6318f"), out, 6));
  EXPECT_EQ(out, "aaaaaa");
}

TEST(Huffman, EmptyInputIsTheEmptyString) {
  std::string out;
  EXPECT_FALSE(HuffmanDecode({}, out, 0));
  EXPECT_EQ(out, "");
  EXPECT_EQ(HuffmanEncodedLen(""), 0u);
}

}  // namespace
}  // namespace platform::qpack
