/*
 * Builds a double-quoted, escaped copy of a string in one pass. ASCII bytes are handled by a
 * switch; at any other byte the UTF-8 decoder decides whether a whole sequence is kept, escaped as
 * a code point, or escaped byte by byte.
 */
#include "platform/http/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace platform::http {

namespace {

// The length of the valid UTF-8 sequence at the start of s and its code point, or 0.
size_t utf8Sequence(std::string_view s, uint32_t& cp) {
  // s must not be empty, as b(0) is read unchecked; cont checks the bounds for later bytes. cp may
  // be set even when 0 is returned.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  // Starting at 0xc2 shuts out the overlong leads 0xc0 and 0xc1. For c3 a9: 3 << 6 | 0x29 = 0xe9.
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    cp = (c & 0x1fu) << 6 | (b(1) & 0x3fu);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    cp = (c & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
    // Overlong forms and UTF-16 surrogates are not valid UTF-8.
    if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu);
    // The lead byte alone does not settle the range: f4 90 80 80 decodes to 0x110000, beyond the
    // last code point.
    if (cp < 0x10000 || cp > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Sequence(s.substr(i), cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Step one byte only, so the next byte gets its own try: ed a0 80 becomes three \x escapes.
      i++;
    } else if (cp <= 0x9f) {
      out += fmt::format("\\u{:04x}", cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::http
