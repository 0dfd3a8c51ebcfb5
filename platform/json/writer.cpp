#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/base/error.h"

namespace platform::json {

void Buffer::grow(size_t atLeast) {
  size_t c = cap_ < 256 ? 256 : cap_;
  while (c < atLeast)
    c *= 2;
  auto p = std::unique_ptr<char[]>(new char[c]);  // left uninitialised
  if (size_ > 0) std::memcpy(p.get(), p_.get(), size_);
  p_ = std::move(p);
  cap_ = c;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes copied into a string as they are: printable ASCII except the quotation mark and the
// backslash. Everything else is escaped, or checked as the start of a UTF-8 sequence.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++)
    t[c] = c != '"' && c != '\\';
  return t;
}();

// The length of the well-formed UTF-8 sequence of a non-ASCII lead byte at p (Unicode 15,
// table 3-7), or 0 when the bytes from p do not form one.
size_t utf8SequenceLen(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // overlong below U+0800
    if (c == 0xed) hi = 0x9f;  // surrogates U+D800..U+DFFF
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;  // overlong below U+10000
    if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, an overlong lead (0xc0, 0xc1) or 0xf5..0xff
  }
  if (size_t(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; i++) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  }
  return n;
}

// Whether one of the 8 bytes of x is below 0x20, a quotation mark, a backslash, or 0x80 and
// above: a byte that is not copied as it is without a closer look.
constexpr bool hasSpecial(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto hasZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  return ((x - 0x20 * ones) | hasZero(x ^ ('"' * ones)) | hasZero(x ^ ('\\' * ones)) | x) & highs;
}

}  // namespace

char* Writer::writeString(char* d, std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* const end = p + s.size();
  *d++ = '"';
  // Most strings (keys, names, texts of enumerations) need no escaping: copy eight bytes at a
  // time until one needs a look.
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (hasSpecial(x)) break;
    std::memcpy(d, p, 8);
    p += 8, d += 8;
  }
  for (;;) {
    while (p < end && kPlain[*p])
      *d++ = char(*p++);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      if (size_t n = utf8SequenceLen(p, end)) {
        for (size_t i = 0; i < n; i++)
          *d++ = char(p[i]);
        p += n;
      } else {
        // U+FFFD REPLACEMENT CHARACTER
        *d++ = char(0xef), *d++ = char(0xbf), *d++ = char(0xbd);
        p++;
      }
      continue;
    }
    *d++ = '\\';
    switch (c) {
      case '"':
        *d++ = '"';
        break;
      case '\\':
        *d++ = '\\';
        break;
      case '\b':
        *d++ = 'b';
        break;
      case '\t':
        *d++ = 't';
        break;
      case '\n':
        *d++ = 'n';
        break;
      case '\f':
        *d++ = 'f';
        break;
      case '\r':
        *d++ = 'r';
        break;
      default:
        *d++ = 'u', *d++ = '0', *d++ = '0';
        *d++ = kHexDigits[c >> 4], *d++ = kHexDigits[c & 0xf];
    }
    p++;
  }
  *d++ = '"';
  return d;
}

void AppendString(Buffer& out, std::string_view s) {
  char* d = out.Reserve(6 * s.size() + 2);
  out.Commit(size_t(Writer::writeString(d, s) - d));
}

void Writer::misuse(const char* what) { base::fatal("json: {}", what); }

char* Writer::writeFloat(char* d, double v) {
  if (!std::isfinite(v)) return writeNull(d);
  auto r = std::to_chars(d, d + kMaxFloat, v, std::chars_format::fixed);
  if (r.ec != std::errc()) misuse("a number that does not fit");
  return r.ptr;
}

}  // namespace platform::json
