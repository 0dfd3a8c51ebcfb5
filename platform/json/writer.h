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
// reused buffer that has grown large enough allocates nothing.
//
// Use: values go into arrays directly and into objects after `Key`; the writer places the
// commas. Nesting deeper than 64 levels, a key outside an object or an unbalanced End are
// programming errors (fatal). Not thread-safe; one writer per output.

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
  constexpr std::string_view view() const { return s_; }

 private:
  std::string_view s_;
};

class Writer {
 public:
  explicit Writer(Buffer& out) : out_(out) {}

  void BeginObject() { open('{', true); }
  void EndObject() { close('}', true); }
  void BeginArray() { open('[', false); }
  void EndArray() { close(']', false); }

  // The key of the next member of the current object.
  void Key(Name k) {
    char* const start = beginKey(k.view().size() + 4);
    char* d = start;
    if (hasMembers_ & top_) *d++ = ',';
    hasMembers_ |= top_;
    *d++ = '"';
    std::memcpy(d, k.view().data(), k.view().size());
    d += k.view().size();
    *d++ = '"';
    *d++ = ':';
    out_.Commit(size_t(d - start));
  }
  // A key known at run time, escaped like a string.
  template <class S>
  requires(std::convertible_to<const S&, std::string_view> &&
           !std::is_array_v<S>) void Key(const S& key) {
    const std::string_view k = key;
    char* const start = beginKey(6 * k.size() + 4);
    char* d = start;
    if (hasMembers_ & top_) *d++ = ',';
    hasMembers_ |= top_;
    d = writeString(d, k);
    *d++ = ':';
    out_.Commit(size_t(d - start));
  }

  void String(std::string_view s) {
    beforeValue();
    char* d = out_.Reserve(6 * s.size() + 2);
    out_.Commit(size_t(writeString(d, s) - d));
  }
  // A string of two lower-case hexadecimal digits per byte.
  void Hex(std::span<const uint8_t> b);
  void Int(int64_t v) {
    beforeValue();
    char* d = out_.Reserve(20);
    out_.Commit(size_t(std::to_chars(d, d + 20, v).ptr - d));
  }
  void Uint(uint64_t v) {
    beforeValue();
    char* d = out_.Reserve(20);
    out_.Commit(size_t(std::to_chars(d, d + 20, v).ptr - d));
  }
  void Float(double v);
  // The decimal number v / 10^decimals (decimals 0 to 18) in fixed notation without trailing
  // zeros: "-12.5" for (-125000, 4), "0" for 0. For a number of at most 15 significant digits
  // these are the bytes Float writes for the double nearest to it, at a fraction of the cost.
  void Fixed(int64_t v, int decimals);
  void Bool(bool v) {
    beforeValue();
    out_.Append(v ? std::string_view("true") : std::string_view("false"));
  }
  void Null() {
    beforeValue();
    out_.Append("null");
  }

  // Members: the key and its value in one call.
  void StringKey(Name k, std::string_view v) {
    Key(k);
    String(v);
  }
  void HexKey(Name k, std::span<const uint8_t> v) {
    Key(k);
    Hex(v);
  }
  void IntKey(Name k, int64_t v) {
    Key(k);
    Int(v);
  }
  void UintKey(Name k, uint64_t v) {
    Key(k);
    Uint(v);
  }
  void FloatKey(Name k, double v) {
    Key(k);
    Float(v);
  }
  void BoolKey(Name k, bool v) {
    Key(k);
    Bool(v);
  }
  void NullKey(Name k) {
    Key(k);
    Null();
  }
  // A member whose value is an object or array; close it with EndObject or EndArray.
  void ObjectKey(Name k) {
    Key(k);
    BeginObject();
  }
  void ArrayKey(Name k) {
    Key(k);
    BeginArray();
  }

  // Containers opened and not yet closed.
  int Depth() const { return depth_; }

  // Writes s with its quotes at d, which has room for 6 * s.size() + 2 bytes (every byte
  // escaped as \u00xx, the most a byte can take); returns the end. The rules are those above.
  static char* writeString(char* d, std::string_view s);

 private:
  static constexpr int kMaxDepth = 64;

  [[noreturn, gnu::cold, gnu::noinline]] static void misuse(const char* what);

  // Checks that a key may come now and reserves n bytes for it.
  char* beginKey(size_t n) {
    if (!(isObject_ & top_) || afterKey_) misuse("a key outside an object");
    afterKey_ = true;
    return out_.Reserve(n);
  }

  // Writes the comma that separates a value from the one before it in its container.
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (isObject_ & top_) misuse("a value in an object needs a key");
    if (hasMembers_ & top_) out_.Append(',');
    hasMembers_ |= top_;
  }
  void open(char c, bool object) {
    beforeValue();
    if (depth_ == kMaxDepth) misuse("nesting deeper than 64 levels");
    top_ = top_ ? top_ << 1 : 1;
    depth_++;
    hasMembers_ &= ~top_;
    isObject_ = object ? isObject_ | top_ : isObject_ & ~top_;
    out_.Append(c);
  }
  void close(char c, bool object) {
    if (depth_ == 0 || afterKey_ || bool(isObject_ & top_) != object) misuse("unbalanced end");
    top_ >>= 1;
    depth_--;
    out_.Append(c);
  }

  Buffer& out_;
  int depth_ = 0;
  uint64_t top_ = 0;         // the bit of the innermost open container; 0 outside all
  uint64_t hasMembers_ = 0;  // per container bit: it holds an element
  uint64_t isObject_ = 0;    // per container bit: it is an object
  bool afterKey_ = false;    // a key was written; its value comes next
};

// Appends s as a JSON string (with its quotes) under the rules above.
void AppendString(Buffer& out, std::string_view s);

}  // namespace platform::json
