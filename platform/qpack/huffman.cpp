#include "platform/qpack/huffman.h"

#include <array>
#include <cstring>

#include "platform/qpack/errors.h"

namespace platform::qpack {
namespace {

struct huffmanCode {
  uint32_t code;  // right-aligned
  uint8_t len;    // bits
};

// RFC 7541 Appendix B, symbols 0 to 255 and EOS (256).
constexpr std::array<huffmanCode, 257> codes = {{
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28},  {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},        {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},        {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},        {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},   {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27},  {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30},
}};

constexpr int eos = 256;
constexpr int maxCodeLen = 30;

// The first lookup reads this many bits.
constexpr int peekBits = 12;

// A primary table entry: symbol in bits 0-8, code length in bits 9-13; 0 for a code longer than
// peekBits.
using entry = uint16_t;

constexpr std::array<entry, 1 << peekBits> makePrimary() {
  std::array<entry, 1 << peekBits> t{};
  for (int sym = 0; sym <= eos; sym++) {
    const huffmanCode c = codes[sym];
    if (c.len > peekBits) continue;
    const uint32_t first = c.code << (peekBits - c.len);
    const uint32_t count = uint32_t(1) << (peekBits - c.len);
    for (uint32_t i = 0; i < count; i++)
      t[first + i] = entry(sym | c.len << 9);
  }
  return t;
}
constexpr auto primary = makePrimary();

// The fast table: for each peekBits-bit string, the one or two whole codes it starts with.
// Bits 0-7 first symbol, 8-15 second symbol, 16-17 the number of symbols (0: the first code is
// longer than peekBits), 18-22 the bits they take. EOS is longer than peekBits, so it never
// appears here.
constexpr std::array<uint32_t, 1 << peekBits> makePairs() {
  std::array<uint32_t, 1 << peekBits> t{};
  constexpr uint32_t mask = (1u << peekBits) - 1;
  for (uint32_t i = 0; i <= mask; i++) {
    const entry first = primary[i];
    if (first == 0) continue;
    const uint32_t sym1 = first & 0x1ff;
    const uint32_t len1 = first >> 9;
    const entry second = primary[(i << len1) & mask];
    const uint32_t len2 = second >> 9;
    if (second != 0 && len1 + len2 <= peekBits) {
      t[i] = sym1 | (second & 0x1ff) << 8 | 2u << 16 | (len1 + len2) << 18;
    } else {
      t[i] = sym1 | 1u << 16 | len1 << 18;
    }
  }
  return t;
}
constexpr auto pairs = makePairs();

// The canonical order of the code: codes of one length are consecutive integers, and the
// first code of length L+1 is (last code of length L + 1) << 1. So an L-bit prefix below
// limit[L] is a code of length L (when no shorter prefix was one), the symbol at
// bySymbolOrder[offset[L] + prefix - first[L]].
struct canonicalTables {
  std::array<uint32_t, maxCodeLen + 1> first{};
  std::array<uint32_t, maxCodeLen + 1> limit{};
  std::array<uint16_t, maxCodeLen + 1> offset{};
  std::array<uint16_t, eos + 1> bySymbolOrder{};
};

constexpr canonicalTables makeCanonical() {
  canonicalTables t;
  std::array<uint16_t, maxCodeLen + 1> count{};
  for (const huffmanCode& c : codes)
    count[c.len]++;
  uint16_t offset = 0;
  uint32_t code = 0;
  for (int len = 1; len <= maxCodeLen; len++) {
    t.first[len] = code;
    t.limit[len] = code + count[len];
    t.offset[len] = offset;
    offset = uint16_t(offset + count[len]);
    code = (code + count[len]) << 1;
  }
  // Symbols of one length are in increasing order: so are their codes.
  std::array<uint16_t, maxCodeLen + 1> next = t.offset;
  for (int len = 1; len <= maxCodeLen; len++) {
    for (int sym = 0; sym <= eos; sym++) {
      if (codes[sym].len == len) t.bySymbolOrder[next[len]++] = uint16_t(sym);
    }
  }
  return t;
}
constexpr canonicalTables canonical = makeCanonical();

// The table must agree with the code it was built from.
constexpr bool canonicalMatchesCodes() {
  for (int sym = 0; sym <= eos; sym++) {
    const huffmanCode c = codes[sym];
    if (c.code < canonical.first[c.len] || c.code >= canonical.limit[c.len]) return false;
    if (canonical.bySymbolOrder[canonical.offset[c.len] + c.code - canonical.first[c.len]] != sym)
      return false;
  }
  return true;
}
static_assert(canonicalMatchesCodes());

// The code at the top of bits (left-aligned), longer than peekBits.
inline void decodeLong(uint64_t bits, int& sym, int& len) {
  for (int l = peekBits + 1; l <= maxCodeLen; l++) {
    const uint32_t prefix = uint32_t(bits >> (64 - l));
    if (prefix < canonical.limit[l]) {
      sym = canonical.bySymbolOrder[canonical.offset[l] + prefix - canonical.first[l]];
      len = l;
      return;
    }
  }
  // Unreachable: the code is complete, every 30-bit string starts with a code.
  sym = eos;
  len = maxCodeLen;
}

inline uint64_t loadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

}  // namespace

size_t HuffmanEncodedLen(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char c : s)
    bits += codes[c].len;
  return size_t((bits + 7) / 8);
}

void HuffmanEncode(std::string_view s, std::span<uint8_t> dst) {
  uint8_t* out = dst.data();
  // Pending bits in the low end of acc, fewer than 32 between symbols; written 32 at a time.
  uint64_t acc = 0;
  int n = 0;
  for (unsigned char c : s) {
    const huffmanCode code = codes[c];
    acc = acc << code.len | code.code;
    n += code.len;
    if (n >= 32) {
      n -= 32;
      const uint32_t word = __builtin_bswap32(uint32_t(acc >> n));
      std::memcpy(out, &word, 4);
      out += 4;
    }
  }
  while (n >= 8) {
    n -= 8;
    *out++ = uint8_t(acc >> n);
  }
  // Padding: the most significant bits of EOS.
  if (n > 0) *out++ = uint8_t(acc << (8 - n) | (0xffu >> n));
}

base::Error HuffmanDecode(std::span<const uint8_t> src, std::string& out, size_t maxLen) {
  // Every symbol takes at least 5 bits: the result is at most 8/5 of the input.
  const size_t bound = src.size() * 8 / 5;
  const size_t room = bound < maxLen ? bound : maxLen;
  const size_t start = out.size();
  out.resize(start + room);
  char* w = out.data() + start;
  char* const wEnd = w + room;

  const uint8_t* p = src.data();
  const uint8_t* const end = p + src.size();
  // Bits not yet decoded, left-aligned in acc; nbits of them are valid, the rest are 0 or the
  // next bytes of the input (which a later refill counts).
  uint64_t acc = 0;
  int nbits = 0;
  for (;;) {
    // Refilled below 32 bits: enough for any one code, or two of the fast table.
    if (nbits < 32) {
      if (end - p >= 8) {
        acc |= loadBigEndian64(p) >> nbits;
        const int take = (63 - nbits) >> 3;
        p += take;
        nbits += take * 8;
      } else {
        while (nbits <= 56 && p < end) {
          acc |= uint64_t(*p++) << (56 - nbits);
          nbits += 8;
        }
      }
    }
    if (nbits == 0) break;

    // The common case: at least peekBits valid bits and room for two symbols.
    if (nbits >= peekBits && wEnd - w >= 2) {
      const uint32_t e = pairs[acc >> (64 - peekBits)];
      if (e != 0) {
        w[0] = char(e);
        w[1] = char(e >> 8);
        w += (e >> 16) & 3;
        const int len = int(e >> 18);
        acc <<= len;
        nbits -= len;
        continue;
      }
    }

    // A code longer than peekBits, the end of the input, or the end of the room.
    int sym, len;
    const entry e = primary[acc >> (64 - peekBits)];
    if (e != 0) {
      sym = e & 0x1ff;
      len = e >> 9;
    } else {
      decodeLong(acc, sym, len);
    }
    if (len > nbits) {
      // The input ended inside a code: what is left must be padding, a prefix of EOS.
      if (nbits > 7 || acc >> (64 - nbits) != (uint64_t(1) << nbits) - 1) {
        out.resize(w - out.data());
        return ErrInvalidHuffman;
      }
      break;
    }
    if (sym == eos) {
      out.resize(w - out.data());
      return ErrInvalidHuffman;
    }
    if (w == wEnd) {
      out.resize(w - out.data());
      return ErrStringTooLong;
    }
    *w++ = char(sym);
    acc <<= len;
    nbits -= len;
  }
  out.resize(w - out.data());
  return nullptr;
}

}  // namespace platform::qpack
