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
// The writer appends to a caller-owned std::string and keeps no other storage: writing into a
// reused string whose capacity suffices allocates nothing.
//
// Use: values go into arrays directly and into objects after `Key`; the writer places the
// commas. Nesting deeper than 64 levels, a key outside an object or an unbalanced End are
// programming errors (fatal). Not thread-safe; one writer per output.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The key of the next member of the current object.
  void Key(std::string_view k);

  void String(std::string_view s);
  // A string of two lower-case hexadecimal digits per byte.
  void Hex(std::span<const uint8_t> b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();

  // Members: the key and its value in one call.
  void StringKey(std::string_view k, std::string_view v) {
    Key(k);
    String(v);
  }
  void HexKey(std::string_view k, std::span<const uint8_t> v) {
    Key(k);
    Hex(v);
  }
  void IntKey(std::string_view k, int64_t v) {
    Key(k);
    Int(v);
  }
  void UintKey(std::string_view k, uint64_t v) {
    Key(k);
    Uint(v);
  }
  void FloatKey(std::string_view k, double v) {
    Key(k);
    Float(v);
  }
  void BoolKey(std::string_view k, bool v) {
    Key(k);
    Bool(v);
  }
  void NullKey(std::string_view k) {
    Key(k);
    Null();
  }
  // A member whose value is an object or array; close it with EndObject or EndArray.
  void ObjectKey(std::string_view k) {
    Key(k);
    BeginObject();
  }
  void ArrayKey(std::string_view k) {
    Key(k);
    BeginArray();
  }

  // Containers opened and not yet closed.
  int Depth() const { return depth_; }

 private:
  static constexpr int kMaxDepth = 64;

  // Writes the comma that separates a value from the one before it in its container.
  void beforeValue();
  void open(char c, bool object);
  void close(char c, bool object);

  std::string& out_;
  int depth_ = 0;
  uint64_t hasMembers_ = 0;  // bit d: the container at depth d+1 holds an element
  uint64_t isObject_ = 0;    // bit d: the container at depth d+1 is an object
  bool afterKey_ = false;    // a key was written; its value comes next
};

// Appends s as a JSON string (with its quotes) under the rules above.
void AppendString(std::string& out, std::string_view s);

}  // namespace platform::json
