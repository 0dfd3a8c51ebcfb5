#include "platform/base/time.h"

#include <cstdint>

namespace platform::base {
namespace {

// Writes v / 10^prec's fraction digits backwards into buf ending at w, dropping trailing
// zeros and the point itself when the fraction is zero. Returns the new write position and
// v / 10^prec.
int writeFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int writeInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  char buf[40];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation is defined for the most negative value too.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = writeFraction(buf, w, u, prec);
    w = writeInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = writeFraction(buf, w, u, 9);
    w = writeInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = writeInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = writeInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace platform::base
