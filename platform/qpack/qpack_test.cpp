/*
 * Checks the QPACK encoder, decoder, prefix integers and static table against byte strings written
 * as hex and by round trips. Most tests loop over a table of cases: fromHex turns the readable
 * form into bytes, encode produces a complete section, and DecodeFull's fields or error are
 * compared with the expected ones. The error cases pin down which error is reported, not only that
 * decoding fails. Several tests keep one Decoder or Encoder over many sections, so state that
 * leaked from one section into the next would show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qpack/decoder.h"
#include "platform/qpack/encoder.h"
#include "platform/qpack/errors.h"
#include "platform/qpack/integer.h"
#include "platform/qpack/static_table.h"

namespace platform::qpack {
namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::vector<HeaderField>;

// Reads two digits per byte and skips spaces between bytes, so "0000 d9" gives 00, 00, d9. A space
// must not split a pair, and the digits must come in pairs: a lone last digit would become a byte
// of its own. std::stoi throws if a pair does not start with a number.
Bytes fromHex(std::string_view hex) {
  Bytes b;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    b.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return b;
}

Bytes encode(const Fields& fields) {
  Bytes b;
  AppendFieldSection(b, fields);
  return b;
}

TEST(StaticTable, EntriesAtBothEndsAndDuplicateNames) {
  EXPECT_EQ(StaticTable[0].Name, ":authority");
  EXPECT_EQ(StaticTable[25].Value, "200");
  EXPECT_EQ(StaticTable[98].Value, "sameorigin");
  EXPECT_EQ(FindStatic(":status", "200").Index, 25);
  EXPECT_TRUE(FindStatic(":status", "200").Exact);
  // ":status" also has entries 63 to 71: a name reference takes the lowest index.
  EXPECT_EQ(FindStatic(":status", "500").Index, 71);
  // No entry has the value 201, so the result falls back to the first ":status" entry, 24, and
  // Exact tells the caller that the value still has to be sent.
  EXPECT_EQ(FindStatic(":status", "201").Index, 24);
  EXPECT_FALSE(FindStatic(":status", "201").Exact);
  EXPECT_EQ(FindStatic("x-custom", "").Index, -1);
  // Entries with an empty value match an empty value exactly.
  EXPECT_TRUE(FindStatic("cookie", "").Exact);
}

// Encodings as they reach the peer; the Huffman strings were computed independently from the
// code table.
TEST(Encoder, KnownEncodings) {
  struct testCase {
    std::string name;
    Fields fields;
    std::string hex;
  };
  // Each string starts with the two prefix bytes 00 00. An indexed line is 0xc0 plus a 6-bit
  // index: d9 is 0xc0 + 25. An index that fills its prefix continues in the next byte: ff08 is 63
  // + 8 = 71, and 5f09, with a 4-bit prefix, is 15 + 9 = 24. In a string length the top bit marks
  // Huffman coding, so 88 is 8 Huffman bytes and 01 is one raw byte.
  const testCase cases[] = {
      {"status 200 is indexed", {{":status", "200"}}, "0000 d9"},
      {"request pseudo-headers",
       {{":authority", "example.com"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}},
       "0000 5088 2f91d35d055c87a7 d1 c1 d7"},
      {"name reference, Huffman value", {{":path", "/index.html"}}, "0000 5188 60d5485f2bce9a68"},
      {"name reference above 14", {{":status", "201"}}, "0000 5f09 82 1003"},
      {"indexed above 62", {{":status", "500"}, {"x-frame-options", "deny"}}, "0000 ff08 ff22"},
      {"literal name with a continued length",
       {{"custom-key", "custom-value"}},
       "0000 2f01 25a849e95ba97d7f 89 25a849e95bb8e8b4bf"},
      {"Huffman as long as the raw string is still used",
       {{"x-custom", "v"}},
       "0000 2ef2b12d424f4f 81ef"},
      {"raw where Huffman is longer", {{"content-type", "\x01"}}, "0000 5f1d 0101"},
      {"no fields", {}, "0000"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.fields), fromHex(c.hex));
  }
}

TEST(Encoder, CloseStartsANewSectionAndWritesNothing) {
  Bytes b;
  Encoder e(b);
  e.WriteField(":status", "200");
  e.Close();
  // A caller that empties its buffer between sections gets a fresh prefix.
  b.clear();
  // A Close with no field since the last one must leave the buffer empty; the prefix shows up
  // again only with the next WriteField. AppendFieldSection differs: for an empty list it still
  // yields the two prefix bytes, as the "no fields" case above expects.
  e.Close();
  EXPECT_TRUE(b.empty());
  e.WriteField(":status", "404");
  e.Close();
  EXPECT_EQ(b, fromHex("0000 db"));
}

TEST(Decoder, KnownAnswers) {
  struct testCase {
    std::string name;
    std::string hex;
    Fields want;
  };
  // These inputs include forms the decoder must accept although the encoder tests don't expect
  // them. ff8080 00 is index 63 + 0 + 0 + 0, padded with empty continuation bytes. 7f 81 01 is a
  // Delta Base of 127 + 1 + 128 = 256, which has no effect as no line refers to the dynamic table.
  // 71 is name reference 1 with the never-indexed bit set.
  const testCase cases[] = {
      // RFC 9204 Appendix B.1: a literal with a static name reference, not Huffman-coded.
      {"RFC 9204 B.1", "0000 510b 2f69 6e64 6578 2e68 746d 6c", {{":path", "/index.html"}}},
      {"indexed", "0000 d9 c1", {{":status", "200"}, {":path", "/"}}},
      {"literal names, raw and Huffman",
       "0000 2361626303787977 2f01 25a849e95ba97d7f 89 25a849e95bb8e8b4bf",
       {{"abc", "xyw"}, {"custom-key", "custom-value"}}},
      {"empty name and value", "0000 2000", {{"", ""}}},
      // The never-indexed bit only matters to intermediaries.
      {"never-indexed literals", "0000 7183 60d57f 3000", {{":path", "/in"}, {"", ""}}},
      {"non-minimal integers", "0000 ff8080 00", {{":status", "100"}}},
      {"any Delta Base with sign 0", "00 7f 81 01 d9", {{":status", "200"}}},
      {"no field lines", "0000", {}},
  };
  // One decoder serves all cases, so a section must not depend on what was decoded before it.
  Decoder d;
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = d.DecodeFull(fromHex(c.hex));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Decoder, RoundTrips) {
  std::string allBytes;
  // The counter is an int because an 8-bit one would never reach 256. The NUL byte is appended
  // like the others, giving a string of 256 bytes.
  for (int c = 0; c < 256; c++)
    allBytes += char(c);
  // The later cases aim at the edges: every byte value in a name and in a value, lengths that need
  // continuation bytes, 0xff bytes whose Huffman codes are longer than the raw byte, and repeated
  // names that must stay separate and in order.
  const Fields cases[] = {
      // A browser's request.
      {{":method", "GET"},
       {":authority", "localhost:4433"},
       {":scheme", "https"},
       {":path", "/files/10MB.bin?x=1"},
       {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"24\""},
       {"sec-ch-ua-mobile", "?0"},
       {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
       {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
       {"accept-encoding", "gzip, deflate, br"},
       {"accept-language", "en-US,en;q=0.9"},
       {"priority", "u=0, i"}},
      // A file server's response.
      {{":status", "200"},
       {"content-length", "10485760"},
       {"content-type", "application/octet-stream"},
       {"last-modified", "Mon, 21 Oct 2013 20:13:21 GMT"},
       {"date", "Tue, 22 Oct 2013 08:00:00 GMT"},
       {"accept-ranges", "bytes"}},
      {{"binary", allBytes}, {allBytes, "name of every byte"}},
      {{"long", std::string(5000, 'x')}, {std::string(300, 'n'), std::string(200, '\xff')}},
      {{"cookie", ""}, {"cookie", "a=1"}, {"cookie", "a=1"}, {"", "empty name"}},
  };
  Decoder d;
  for (const Fields& fields : cases) {
    auto got = d.DecodeFull(encode(fields));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, fields);
  }
}

TEST(Decoder, ReusesTheOutputVector) {
  Decoder d;
  Fields out = {{"old", "1"}, {"old", "2"}, {"old", "3"}};
  // This overload returns an error that tests true on failure, so ASSERT_FALSE means success. The
  // vector starts with three old fields and must shrink to the two decoded ones, then grow again
  // below.
  ASSERT_FALSE(d.DecodeFull(fromHex("0000 d9 c1"), out));
  EXPECT_EQ(out, (Fields{{":status", "200"}, {":path", "/"}}));
  ASSERT_FALSE(d.DecodeFull(fromHex("0000 d9 c1 d7"), out));
  EXPECT_EQ(out.size(), 3u);
  // A failure leaves only fields that were decoded.
  EXPECT_TRUE(d.DecodeFull(fromHex("0000 d9 80"), out));
  // d9 decodes, then 80 refers to the dynamic table and fails. The two fields left from the
  // previous call must be gone as well.
  EXPECT_EQ(out, (Fields{{":status", "200"}}));
}

TEST(Decoder, Malformed) {
  struct testCase {
    std::string name;
    std::string hex;
    base::Error want;
    DecoderLimits limits = {};
  };
  const DecoderLimits twoFields{.MaxFieldLines = 2};
  const DecoderLimits shortStrings{.MaxStringLength = 5};
  const DecoderLimits smallSection{.MaxFieldSectionSize = 41};
  // Several inputs sit just past a boundary. ff24 is index 63 + 36 = 99 and 5f54 is 15 + 84 = 99,
  // one above the last entry. The integer with ten continuation bytes has a value of only 63, yet
  // is refused for its length. In 5184 18c6318f the value is 4 bytes on the wire, under the limit
  // of 5, but decodes to six letters "a", so the limit must apply to decoded bytes.
  const testCase cases[] = {
      {"empty input", "", ErrTruncated},
      {"no Delta Base", "00", ErrTruncated},
      {"Required Insert Count cut short", "ff", ErrTruncated},
      {"Required Insert Count above 2^62-1", "ff ffffffffffffffff7f", ErrIntegerOverflow},
      {"integer of more than 63 bits of groups", "00 00 ff 80808080808080808000",
       ErrIntegerOverflow},
      {"Required Insert Count 1", "0100", ErrDynamicTable},
      // RFC 9204 Appendix B.2 and B.4 field sections: they need a dynamic table.
      {"RFC 9204 B.2", "0381 10 11", ErrDynamicTable},
      {"RFC 9204 B.4", "0500 80 c1 81", ErrDynamicTable},
      {"negative Base", "00 80", ErrInvalidBase},
      {"negative Base with a delta", "00 85 d9", ErrInvalidBase},
      {"indexed dynamic", "0000 80", ErrDynamicTable},
      {"indexed post-Base", "0000 10", ErrDynamicTable},
      {"literal with dynamic name reference", "0000 4081 ef", ErrDynamicTable},
      {"literal with post-Base name reference", "0000 0081 ef", ErrDynamicTable},
      {"static index 99", "0000 ff24", ErrInvalidStaticIndex},
      {"static name index 99", "0000 5f54 00", ErrInvalidStaticIndex},
      {"indexed line cut short", "0000 ff", ErrTruncated},
      {"continuation cut short", "0000 ff80", ErrTruncated},
      {"value missing", "0000 51", ErrTruncated},
      {"value shorter than its length", "0000 5105 2f69", ErrTruncated},
      {"literal name shorter than its length", "0000 236162", ErrTruncated},
      {"literal name without a value", "0000 23616263", ErrTruncated},
      {"Huffman padding of zeros", "0000 5181 00", ErrInvalidHuffman},
      {"Huffman padding above 7 bits", "0000 5182 1fff", ErrInvalidHuffman},
      {"Huffman EOS", "0000 5184 ffffffff", ErrInvalidHuffman},
      {"Huffman name with EOS", "0000 2c ffffffff 00", ErrInvalidHuffman},
      {"too many field lines", "0000 d9 c1 d7", ErrTooManyFields, twoFields},
      {"raw value above the string limit", "0000 5106 616161616161", ErrStringTooLong,
       shortStrings},
      {"Huffman value above the string limit after decoding", "0000 5184 18c6318f",
       ErrStringTooLong, shortStrings},
      {"literal name above the string limit", "0000 27 00 616161616161 00", ErrStringTooLong,
       shortStrings},
      // ":status 200" counts 7 + 3 + 32 = 42 bytes.
      {"decoded section above its limit", "0000 d9", ErrFieldSectionTooLarge, smallSection},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are fixed when a decoder is constructed, so each case needs its own.
    Decoder d(c.limits);
    auto got = d.DecodeFull(fromHex(c.hex));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want) << got.error().message();
  }
  // The limits are inclusive.
  EXPECT_TRUE(Decoder(twoFields).DecodeFull(fromHex("0000 d9 c1")).ok());
  EXPECT_TRUE(Decoder(shortStrings).DecodeFull(fromHex("0000 5105 6161616161")).ok());
  EXPECT_TRUE(
      Decoder(DecoderLimits{.MaxFieldSectionSize = 42}).DecodeFull(fromHex("0000 d9")).ok());
}

TEST(PrefixInt, RoundTripsAtEveryPrefixAndBoundary) {
  // The values sit around the point where a prefix fills up. With n bits, values up to 2^n - 2 fit
  // in the first byte, while 2^n - 1 needs a second: for n = 5, 30 is one byte and 31 is two, the
  // second being zero.
  const uint64_t values[] = {0,
                             1,
                             6,
                             7,
                             30,
                             31,
                             62,
                             63,
                             126,
                             127,
                             128,
                             254,
                             255,
                             256,
                             16383,
                             16384,
                             uint64_t(1) << 32,
                             maxPrefixInt};
  for (int n = 1; n <= 8; n++) {
    for (uint64_t v : values) {
      Bytes b;
      // Sets all the bits above the prefix: for n = 5 this is 0xe0, for n = 8 it is 0. Writing
      // must keep these bits and reading must ignore them, since they carry the line type and
      // flags in a real section.
      const uint8_t high = uint8_t(0xff << n);
      appendPrefixInt(b, high, n, v);
      EXPECT_EQ(b.size(), prefixIntLen(n, v));
      EXPECT_EQ(b[0] & high, high);
      size_t pos = 0;
      uint64_t got = 0;
      ASSERT_FALSE(readPrefixInt(b, pos, n, got)) << n << " " << v;
      EXPECT_EQ(got, v);
      // The position must end up just past the integer, because the next item of a section is read
      // from there.
      EXPECT_EQ(pos, b.size());
      // Every shorter cut is truncated.
      for (size_t cut = 0; cut < b.size(); cut++) {
        // The cuts start at 0, so an empty input must also report truncation. `got` is only
        // scratch space here; its value was checked above.
        size_t p = 0;
        EXPECT_EQ(readPrefixInt(std::span(b).first(cut), p, n, got), ErrTruncated);
      }
    }
  }
}

}  // namespace
}  // namespace platform::qpack
