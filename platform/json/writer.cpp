#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/base/error.h"

namespace platform::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// U+FFFD REPLACEMENT CHARACTER in UTF-8.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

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

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* const end = p + s.size();
  auto* run = p;  // start of the bytes to copy unchanged
  auto flush = [&](const unsigned char* upTo) {
    out.append(reinterpret_cast<const char*>(run), size_t(upTo - run));
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\') {
      if (c < 0x80) {
        p++;
        continue;
      }
      if (size_t n = utf8SequenceLen(p, end)) {
        p += n;
        continue;
      }
      flush(p);
      out.append(kReplacement);
      run = ++p;
      continue;
    }
    flush(p);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
        out.append(esc, sizeof(esc));
      }
    }
    run = ++p;
  }
  flush(p);
  out.push_back('"');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  const uint64_t bit = uint64_t(1) << (depth_ - 1);
  if (isObject_ & bit) base::fatal("json: a value in an object needs a key");
  if (hasMembers_ & bit) out_.push_back(',');
  hasMembers_ |= bit;
}

void Writer::open(char c, bool object) {
  beforeValue();
  if (depth_ == kMaxDepth) base::fatal("json: nesting deeper than {} levels", kMaxDepth);
  const uint64_t bit = uint64_t(1) << depth_;
  hasMembers_ &= ~bit;
  if (object) {
    isObject_ |= bit;
  } else {
    isObject_ &= ~bit;
  }
  depth_++;
  out_.push_back(c);
}

void Writer::close(char c, bool object) {
  if (depth_ == 0 || afterKey_ || bool(isObject_ & (uint64_t(1) << (depth_ - 1))) != object) {
    base::fatal("json: unbalanced {}", c);
  }
  depth_--;
  out_.push_back(c);
}

void Writer::BeginObject() { open('{', true); }
void Writer::EndObject() { close('}', true); }
void Writer::BeginArray() { open('[', false); }
void Writer::EndArray() { close(']', false); }

void Writer::Key(std::string_view k) {
  if (depth_ == 0 || afterKey_ || !(isObject_ & (uint64_t(1) << (depth_ - 1)))) {
    base::fatal("json: a key outside an object");
  }
  const uint64_t bit = uint64_t(1) << (depth_ - 1);
  if (hasMembers_ & bit) out_.push_back(',');
  hasMembers_ |= bit;
  AppendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Hex(std::span<const uint8_t> b) {
  beforeValue();
  out_.push_back('"');
  for (uint8_t x : b) {
    const char digits[2] = {kHexDigits[x >> 4], kHexDigits[x & 0xf]};
    out_.append(digits, 2);
  }
  out_.push_back('"');
}

void Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::Float(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  // Fixed notation at its shortest round-trip length: at most 309 integer digits (1e308) or
  // 324 decimals after "0." (the smallest subnormal), plus the sign.
  char buf[330];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (r.ec != std::errc()) base::fatal("json: cannot format {}", v);
  out_.append(buf, r.ptr);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

}  // namespace platform::json
