/*
 * Decides whether a text is exactly one well-formed JSON value, without building anything from it.
 * A single cursor moves forward through the text; value() picks a reader by the next byte and
 * calls itself for nested values. A reader that meets an error records a message with the offset
 * and returns false, which each caller passes straight up. The result is that message, or an empty
 * string for valid text.
 */
#include "platform/json/check.h"

#include <fmt/format.h>

namespace platform::json {

namespace {

// A recursive-descent reader that only decides validity.
class checker {
 public:
  explicit checker(std::string_view s) : s(s) {}

  // Only blanks may follow the value: "1 2" gives "data after the value at offset 2".
  std::string run() {
    blanks();
    if (!value(0)) return err;
    blanks();
    if (i != s.size()) {
      fail("data after the value");
      return err;
    }
    return "";
  }

 private:
  // Returns false so that a reader can fail in one return statement. The offset is where the
  // cursor stands, which for a bad UTF-8 sequence is its lead byte.
  bool fail(std::string_view what) {
    if (err.empty()) err = fmt::format("{} at offset {}", what, i);
    return false;
  }
  // The cast keeps bytes from 0x80 up positive, so that none is taken for the -1 that marks the
  // end.
  int peek() const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
      i++;
  }
  bool literal(std::string_view word) {
    // substr shortens at the end of the text, so a cut-off "tru" compares unequal.
    if (s.substr(i, word.size()) != word) return fail("invalid literal");
    i += word.size();
    return true;
  }
  bool digits() {
    size_t start = i;
    while (peek() >= '0' && peek() <= '9')
      i++;
    return i > start || fail("digit expected");
  }
  bool number() {
    if (peek() == '-') i++;
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller then
    // rejects the 1.
    if (peek() == '0') {
      i++;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      i++;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      i++;
      if (peek() == '+' || peek() == '-') i++;
      if (!digits()) return false;
    }
    return true;
  }
  static bool isHex(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  // One UTF-8 sequence starting at a byte of 0x80 or above.
  bool utf8() {
    // Past the end this yields 0, which is below every continuation range, so a truncated sequence
    // fails without a separate length check.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    unsigned char c = at(0);
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      // The second byte has a narrower range after some leads: 0xe0 and 0xf0 would otherwise allow
      // overlong forms, 0xed surrogates, and 0xf4 values above U+10FFFF.
      lo = c == 0xe0 ? 0xa0 : 0x80;
      hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      lo = c == 0xf0 ? 0x90 : 0x80;
      hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
      return fail("invalid UTF-8 lead byte");
    }
    if (at(1) < lo || at(1) > hi) return fail("invalid UTF-8 sequence");
    for (size_t k = 2; k < n; k++) {
      if (at(k) < 0x80 || at(k) > 0xbf) return fail("invalid UTF-8 sequence");
    }
    i += n;
    return true;
  }
  // The caller has already seen the opening quote.
  bool string() {
    i++;  // the opening quote
    for (;;) {
      int c = peek();
      if (c < 0) return fail("unterminated string");
      if (c == '"') {
        i++;
        return true;
      }
      if (c < 0x20) return fail("raw control character in a string");
      if (c == '\\') {
        i++;
        int e = peek();
        if (e == 'u') {
          for (int k = 1; k <= 4; k++) {
            if (i + k >= s.size() || !isHex(static_cast<unsigned char>(s[i + k]))) {
              return fail("invalid \\u escape");
            }
          }
          // Passes the "u" and its four digits.
          i += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          i++;
        } else {
          return fail("invalid escape");
        }
        continue;
      }
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      i++;
    }
  }
  bool value(int depth) {
    // Bounds the recursion, and with it the stack. The outermost value has depth 0, so a value at
    // depth 512 still passes.
    if (depth > 512) return fail("nesting too deep");
    int c = peek();
    if (c == '{') {
      i++;
      blanks();
      // The empty object is accepted only here, before the loop. After a comma a key must follow,
      // so {"a":1,} fails with "key expected at offset 7".
      if (peek() == '}') {
        i++;
        return true;
      }
      for (;;) {
        blanks();
        if (peek() != '"') return fail("key expected");
        if (!string()) return false;
        blanks();
        if (peek() != ':') return fail("':' expected");
        i++;
        blanks();
        if (!value(depth + 1)) return false;
        blanks();
        if (peek() == ',') {
          i++;
          continue;
        }
        if (peek() == '}') {
          i++;
          return true;
        }
        return fail("',' or '}' expected");
      }
    }
    if (c == '[') {
      i++;
      blanks();
      // Likewise, "[1,]" fails with "value expected at offset 3".
      if (peek() == ']') {
        i++;
        return true;
      }
      for (;;) {
        blanks();
        if (!value(depth + 1)) return false;
        blanks();
        if (peek() == ',') {
          i++;
          continue;
        }
        if (peek() == ']') {
          i++;
          return true;
        }
        return fail("',' or ']' expected");
      }
    }
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return fail("value expected");
  }

  std::string_view s;
  // Stays at or below s.size(), which substr in literal() relies on.
  size_t i = 0;
  std::string err;
};

}  // namespace

std::string CheckJSON(std::string_view text) { return checker(text).run(); }

}  // namespace platform::json
