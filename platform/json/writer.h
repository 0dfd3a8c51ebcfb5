#pragma once
// A streaming JSON writer that produces one exact byte form: compact (no blanks, no line
// breaks), members in the order written, strings in double quotes.
//
// Strings: a quotation mark and a backslash are preceded by a backslash; the bytes 0x08, 0x09,
// 0x0a, 0x0c and 0x0d become \b, \t, \n, \f and \r; every other byte below 0x20 becomes \u00xx
// with lower-case hexadecimal digits; valid UTF-8 (0x7f and multi-byte sequences included) is
// copied as it is. A byte that does not start a complete, well-formed UTF-8 sequence
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF) is replaced by U+FFFD,
// one replacement per such byte, so text from peers can never make the output invalid UTF-8.
//
// Numbers: integers in decimal; floating-point values in the shortest decimal form that reads
// back as the same 64-bit value, never in exponent notation (2.5, 0.123456, 0, -0). JSON has no
// form for NaN and the infinities: they are written as null.
//
// The writer appends to a caller-owned Buffer and keeps no other storage: writing into a
// reused buffer that has grown large enough allocates nothing. While a writer is in use, the
// buffer changes only through it (the writer keeps its own cursor into the buffer's storage);
// appending to the buffer directly is fine once the writer is no longer used. A writer is a
// small value: functions may take it by value and return it (see qlog's packet events).
//
// Use: values go into arrays directly and into objects after `Key`; the writer places the
// commas. Nesting deeper than 64 levels, a key outside an object or an unbalanced End are
// programming errors (fatal). Not thread-safe; one writer per output.

#include <array>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "platform/json/buffer.h"

namespace platform::json {

// A key known when compiling: a string literal, checked then to need no escaping (printable
// ASCII without a quotation mark or backslash; anything else fails to compile), so that the
// writer copies it as it is. Keys known only at run time go through Writer::Key(string).
class Name {
 public:
  template <size_t N>
  consteval Name(const char (&s)[N]) : s_(s, N - 1) {  // NOLINT: implicit from a literal
    for (size_t i = 0; i + 1 < N; i++) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') throw "a JSON key that needs escaping";
    }
  }
  // A text made when compiling (a name joined from parts), checked the same way.
  consteval explicit Name(std::string_view s) : s_(s) {
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') throw "a JSON key that needs escaping";
    }
  }
  constexpr std::string_view view() const { return s_; }

 private:
  std::string_view s_;
};

class Writer {
 public:
  explicit Writer(Buffer& out) : out_(&out) { load(); }

  // Each call reserves the most its item can take, writes the item with the separator before
  // it and commits it. They are inline, so that constant keys are copied with known lengths
  // and an encoder written out whole keeps the writer's state in registers.
  [[gnu::always_inline]] void BeginObject() { open(beginValue(1), '{', true); }
  [[gnu::always_inline]] void EndObject() { close('}', true); }
  [[gnu::always_inline]] void BeginArray() { open(beginValue(1), '[', false); }
  [[gnu::always_inline]] void EndArray() { close(']', false); }

  // The key of the next member of the current object.
  [[gnu::always_inline]] void Key(Name k) {
    commit(beginMember(k, 0));
    afterKey_ = true;
  }
  // A key known at run time, escaped like a string.
  template <class S>
  requires(std::convertible_to<const S&, std::string_view> &&
           !std::is_array_v<S>) void Key(const S& key) {
    const std::string_view k = key;
    checkKey();
    char* d = comma(reserve(6 * k.size() + 4));
    d = writeString(d, k);
    *d++ = ':';
    commit(d);
    afterKey_ = true;
  }

  // Values.
  [[gnu::always_inline]] void String(std::string_view s) {
    commit(writeString(beginValue(6 * s.size() + 2), s));
  }
  // A string known when compiling, which needs no escaping: copied with its quotes as it is.
  [[gnu::always_inline]] void Literal(Name s) {
    commit(writeLiteral(beginValue(s.view().size() + 2), s));
  }
  // A string of two lower-case hexadecimal digits per byte.
  [[gnu::always_inline]] void Hex(std::span<const uint8_t> b) {
    commit(writeHex(beginValue(2 * b.size() + 2), b));
  }
  [[gnu::always_inline]] void Int(int64_t v) { commit(writeInt(beginValue(20), v)); }
  [[gnu::always_inline]] void Uint(uint64_t v) { commit(writeUint(beginValue(20), v)); }
  void Float(double v) { commit(writeFloat(beginValue(kMaxFloat), v)); }
  // The decimal number v / 10^decimals (decimals 0 to 18) in fixed notation without trailing
  // zeros: "-12.5" for (-125000, 4), "0" for 0. For a number of at most 15 significant digits
  // these are the bytes Float writes for the double nearest to it, at a fraction of the cost.
  [[gnu::always_inline]] void Fixed(int64_t v, int decimals) {
    checkDecimals(decimals);
    commit(writeFixed(beginValue(kMaxFixed), v, decimals));
  }
  [[gnu::always_inline]] void Bool(bool v) { commit(writeBool(beginValue(5), v)); }
  [[gnu::always_inline]] void Null() { commit(writeNull(beginValue(4))); }

  // Members: the key and its value in one call (and one reservation).
  [[gnu::always_inline]] void StringKey(Name k, std::string_view v) {
    commit(writeString(beginMember(k, 6 * v.size() + 2), v));
  }
  [[gnu::always_inline]] void LiteralKey(Name k, Name v) {
    commit(writeLiteral(beginMember(k, v.view().size() + 2), v));
  }
  [[gnu::always_inline]] void HexKey(Name k, std::span<const uint8_t> v) {
    commit(writeHex(beginMember(k, 2 * v.size() + 2), v));
  }
  [[gnu::always_inline]] void IntKey(Name k, int64_t v) { commit(writeInt(beginMember(k, 20), v)); }
  [[gnu::always_inline]] void UintKey(Name k, uint64_t v) {
    commit(writeUint(beginMember(k, 20), v));
  }
  void FloatKey(Name k, double v) { commit(writeFloat(beginMember(k, kMaxFloat), v)); }
  [[gnu::always_inline]] void FixedKey(Name k, int64_t v, int decimals) {
    checkDecimals(decimals);
    commit(writeFixed(beginMember(k, kMaxFixed), v, decimals));
  }
  [[gnu::always_inline]] void BoolKey(Name k, bool v) { commit(writeBool(beginMember(k, 5), v)); }
  [[gnu::always_inline]] void NullKey(Name k) { commit(writeNull(beginMember(k, 4))); }
  // A member whose value is an object or array; close it with EndObject or EndArray.
  [[gnu::always_inline]] void ObjectKey(Name k) { open(beginMember(k, 1), '{', true); }
  [[gnu::always_inline]] void ArrayKey(Name k) { open(beginMember(k, 1), '[', false); }

  // Containers opened and not yet closed.
  int Depth() const { return depth_; }

  // Writes s with its quotes at d, which has room for 6 * s.size() + 2 bytes (every byte
  // escaped as \u00xx, the most a byte can take); returns the end. The rules are those above.
  static char* writeString(char* d, std::string_view s);
  // Writes v in decimal at d, which has room for 20 bytes; returns the end.
  [[gnu::always_inline]] static char* writeUint(char* d, uint64_t v) {
    char* const end = d + decimalDigits(v);
    char* p = end;
    // Four digits at a time in 32-bit arithmetic, then pairs.
    while (v >= 10000) {
      const auto r = uint32_t(v % 10000);
      v /= 10000;
      p -= 4;
      std::memcpy(p, &kDigitPairs[2 * (r / 100)], 2);
      std::memcpy(p + 2, &kDigitPairs[2 * (r % 100)], 2);
    }
    auto u = uint32_t(v);
    if (u >= 100) {
      p -= 2;
      std::memcpy(p, &kDigitPairs[2 * (u % 100)], 2);
      u /= 100;
    }
    if (u >= 10) {
      std::memcpy(p - 2, &kDigitPairs[2 * u], 2);
    } else {
      p[-1] = char('0' + u);
    }
    return end;
  }

 private:
  static constexpr int kMaxDepth = 64;
  // The most a Fixed value takes: a sign, 19 integer digits or "0.", 18 decimals.
  static constexpr size_t kMaxFixed = 40;
  // The most a Float value takes in fixed notation at its shortest round-trip length: 309
  // integer digits (1e308) or 324 decimals after "0." (the smallest subnormal), plus the sign.
  static constexpr size_t kMaxFloat = 330;

  [[noreturn, gnu::cold, gnu::noinline]] static void misuse(const char* what);

  static constexpr uint64_t kPow10[20] = {1,
                                          10,
                                          100,
                                          1000,
                                          10000,
                                          100000,
                                          1000000,
                                          10000000,
                                          100000000,
                                          1000000000,
                                          10000000000,
                                          100000000000,
                                          1000000000000,
                                          10000000000000,
                                          100000000000000,
                                          1000000000000000,
                                          10000000000000000,
                                          100000000000000000,
                                          1000000000000000000,
                                          10000000000000000000u};
  // "00" to "99".
  static constexpr char kDigitPairs[201] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";

  // "00" to "ff".
  static constexpr auto kHexPairs = [] {
    std::array<char, 512> t{};
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 256; i++)
      t[2 * i] = digits[i >> 4], t[2 * i + 1] = digits[i & 0xf];
    return t;
  }();

  // The number of decimal digits of v (1 for 0).
  [[gnu::always_inline]] static int decimalDigits(uint64_t v) {
    // floor(log10(v)) from the bit width (log10(2) ~ 1233 / 4096), corrected by one compare;
    // v | 1 makes 0 one digit and changes no other count (powers of ten above 1 are even).
    v |= 1;
    const int t = (std::bit_width(v) * 1233) >> 12;
    return t + 1 - int(v < kPow10[t]);
  }

  // The value writers: each writes at d, which has the room its caller reserved, and returns
  // the end.
  static char* writeLiteral(char* d, Name s) {
    const std::string_view v = s.view();
    *d++ = '"';
    std::memcpy(d, v.data(), v.size());
    d += v.size();
    *d++ = '"';
    return d;
  }
  [[gnu::always_inline]] static char* writeInt(char* d, int64_t v) {
    // The magnitude as unsigned, so that INT64_MIN needs no special case.
    if (v < 0) *d++ = '-';
    return writeUint(d, v < 0 ? 0 - uint64_t(v) : uint64_t(v));
  }
  [[gnu::always_inline]] static char* writeHex(char* d, std::span<const uint8_t> b) {
    *d++ = '"';
    for (uint8_t x : b) {
      std::memcpy(d, &kHexPairs[2 * x], 2);
      d += 2;
    }
    *d++ = '"';
    return d;
  }
  static char* writeFloat(char* d, double v);
  // Inline, so that a constant number of decimals divides by a constant.
  [[gnu::always_inline]] static char* writeFixed(char* d, int64_t v, int decimals) {
    const uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    const uint64_t scale = kPow10[decimals];
    if (v < 0) *d++ = '-';
    return writeFixedParts(d, m / scale, m % scale, decimals);
  }
  // Writes ip, and when frac is not 0 a point and frac as `decimals` digits without trailing
  // zeros.
  [[gnu::always_inline]] static char* writeFixedParts(char* d, uint64_t ip, uint64_t frac,
                                                      int decimals) {
    d = writeUint(d, ip);
    if (frac == 0) return d;
    *d++ = '.';
    // The fraction with its leading zeros, decimals places in all, then without the trailing
    // zeros (there is a digit other than 0).
    char* const end = d + decimals;
    if (decimals == 6) {  // milliseconds from nanoseconds, the common case
      const auto f = uint32_t(frac);
      std::memcpy(d, &kDigitPairs[2 * (f / 10000)], 2);
      std::memcpy(d + 2, &kDigitPairs[2 * (f / 100 % 100)], 2);
      std::memcpy(d + 4, &kDigitPairs[2 * (f % 100)], 2);
    } else {
      char* p = end;
      for (; p - d >= 2; frac /= 100) {
        p -= 2;
        std::memcpy(p, &kDigitPairs[2 * (frac % 100)], 2);
      }
      if (p > d) *--p = char('0' + frac % 10);
    }
    d = end;
    while (d[-1] == '0')
      d--;
    return d;
  }
  static char* writeBool(char* d, bool v) {
    std::memcpy(d, v ? "true" : "fals", 4);
    if (v) return d + 4;
    d[4] = 'e';
    return d + 5;
  }
  static char* writeNull(char* d) {
    std::memcpy(d, "null", 4);
    return d + 4;
  }
  static void checkDecimals(int decimals) {
    if (decimals < 0 || decimals > 18) misuse("a fixed-point number with more than 18 decimals");
  }

  // The writer keeps its own cursor into the buffer's storage (base_, d_, end_) and stores the
  // size after each item; it rereads them from the buffer only when it needs more room. So an
  // encoder inlined whole keeps them in registers, whereas the buffer's own fields would be
  // read again after every byte written (char stores may alias them).
  void load() {
    base_ = out_->p_.get();
    d_ = base_ + out_->size_;
    end_ = base_ + out_->cap_;
  }
  // Not a member: the writer's address must not escape (see above).
  [[gnu::noinline]] static void grow(Buffer* out, size_t n) { out->Reserve(n); }
  // Room for n bytes at the end; returns where they start.
  [[gnu::always_inline]] char* reserve(size_t n) {
    if (size_t(end_ - d_) < n) {
      grow(out_, n);
      load();
    }
    return d_;
  }
  // The bytes up to e are written.
  [[gnu::always_inline]] void commit(char* e) {
    d_ = e;
    out_->size_ = size_t(e - base_);
  }

  // The comma that separates an element from the one before it in the current container, at d.
  [[gnu::always_inline]] char* comma(char* d) {
    *d = ',';
    d += (hasMembers_ & top_) != 0;
    hasMembers_ |= top_;
    return d;
  }
  [[gnu::always_inline]] void checkKey() {
    if (!(isObject_ & top_) || afterKey_) misuse("a key outside an object");
  }
  // Starts a member of the current object: reserves room for the separator, the key k and n
  // bytes of value, writes the separator and the key; returns where the value goes.
  [[gnu::always_inline]] char* beginMember(Name k, size_t n) {
    checkKey();
    const std::string_view kv = k.view();
    char* d = comma(reserve(kv.size() + 4 + n));
    *d++ = '"';
    std::memcpy(d, kv.data(), kv.size());
    d += kv.size();
    *d++ = '"';
    *d++ = ':';
    return d;
  }
  // Starts a value after a key or as an element of an array: reserves room for the separator
  // and n bytes, writes the separator; returns where the value goes.
  [[gnu::always_inline]] char* beginValue(size_t n) {
    char* d = reserve(n + 1);
    if (afterKey_) {
      afterKey_ = false;
    } else {
      if (isObject_ & top_) misuse("a value in an object needs a key");
      d = comma(d);
    }
    return d;
  }
  // Writes c, which opens a container, at d and enters it.
  [[gnu::always_inline]] void open(char* d, char c, bool object) {
    if (depth_ == kMaxDepth) misuse("nesting deeper than 64 levels");
    *d++ = c;
    commit(d);
    top_ = top_ ? top_ << 1 : 1;
    depth_++;
    hasMembers_ &= ~top_;
    isObject_ = object ? isObject_ | top_ : isObject_ & ~top_;
  }
  [[gnu::always_inline]] void close(char c, bool object) {
    if (depth_ == 0 || afterKey_ || bool(isObject_ & top_) != object) misuse("unbalanced end");
    top_ >>= 1;
    depth_--;
    char* d = reserve(1);
    *d++ = c;
    commit(d);
  }

  Buffer* out_;
  char* base_ = nullptr;  // out_'s storage
  char* d_ = nullptr;     // its end of data
  char* end_ = nullptr;   // its end of storage
  int depth_ = 0;
  uint64_t top_ = 0;         // the bit of the innermost open container; 0 outside all
  uint64_t hasMembers_ = 0;  // per container bit: it holds an element
  uint64_t isObject_ = 0;    // per container bit: it is an object
  bool afterKey_ = false;    // a key was written; its value comes next
};

// Appends s as a JSON string (with its quotes) under the rules above.
void AppendString(Buffer& out, std::string_view s);

}  // namespace platform::json
