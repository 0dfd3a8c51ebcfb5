/*
 * Table-driven and pseudo-random checks of the exact bytes the JSON writer appends to a Buffer.
 * The usual path is a fresh Buffer, a Writer or AppendString that fills it, and a comparison of
 * out.view() with the wanted text, often followed by CheckJSON as a second opinion that does not
 * depend on that text. The integer and fixed-point sweeps take their expected text from
 * std::to_chars and Writer::Float instead. Later tests cover reuse without allocation, the Buffer
 * itself and misuse that must end the process; the last one tests CheckJSON, on which earlier ones
 * rely.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/check.h"
#include "platform/testing/allocations.h"

namespace platform::json {
namespace {

std::string jsonString(std::string_view s) {
  Buffer out;
  AppendString(out, s);
  // Copied into a string because the view refers to storage owned by out, which is destroyed on
  // return.
  return std::string(out.view());
}

constexpr std::string_view kFFFD = "\xef\xbf\xbd";

// The expected text for n rejected bytes in a row: the writer skips one byte per replacement, so n
// counts bytes, not broken sequences.
std::string repl(int n) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += kFFFD;
  return s;
}

TEST(WriterTest, Strings) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // without the quotes
  };
  // For "\xe0\x80\xaf", the lead 0xe0 requires a second byte of at least 0xa0, so 0x80 fails and
  // only 0xe0 is replaced; 0x80 and 0xaf then fail as leads, giving three replacements. The
  // control bytes need an explicit length of 4 because the first is NUL. The literal before "a" is
  // split because \x82a would be read as one hexadecimal escape.
  const std::vector<Case> cases = {
      {"plain", "hello world", "hello world"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"slash unchanged", "a/b", "a/b"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls lower-case", std::string("\x00\x01\x1f\x0b", 4),
       "\\u0000\\u0001\\u001f\\u000b"},
      {"DEL unchanged", "\x7f", "\x7f"},
      {"two-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"U+2028 unchanged", "\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"lone continuation", "a\x80z", "a" + repl(1) + "z"},
      {"overlong slash", "\xc0\xaf", repl(2)},
      {"overlong three-byte", "\xe0\x80\xaf", repl(3)},
      {"surrogate", "\xed\xa0\x80", repl(3)},
      {"above U+10FFFF", "\xf4\x90\x80\x80", repl(4)},
      {"invalid lead F5", "\xf5", repl(1)},
      {"truncated at end", "ok\xe2\x82", "ok" + repl(2)},
      {"truncated before ASCII",
       "\xe2\x82"
       "a",
       repl(2) + "a"},
      {"lead then control", "\xc3\n", repl(1) + "\\n"},
      {"bytes 0xff 0xfe", "\xff\xfe", repl(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = jsonString(c.in);
    EXPECT_EQ(got, "\"" + c.want + "\"");
    EXPECT_EQ(CheckJSON(got), "");
  }
}

// Whatever bytes a peer sends, the string written is valid JSON in valid UTF-8, and valid
// UTF-8 comes through unchanged.
TEST(WriterTest, AnyBytesGiveValidJSON) {
  uint64_t x = 0x9e3779b97f4a7c15ull;  // xorshift: the same inputs on every run
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  const std::string valid = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  for (int i = 0; i < 50000; i++) {
    // Lengths 0 to 23: empty strings, strings too short for the writer's eight-byte loop, and
    // longer ones.
    std::string in(next() % 24, '\0');
    for (char& c : in) {
      // Mostly bytes of 0x80 and above, where the UTF-8 rules are.
      uint64_t r = next();
      // The low two bits of r choose the kind and bits 8 to 15 give the byte, so the two do not
      // overlap. One time in four any byte value can come up, including quotes, backslashes and
      // controls.
      c = char(r % 4 == 0 ? r >> 8 : 0x80 | (r >> 8));
    }
    std::string got = jsonString(in);
    ASSERT_EQ(CheckJSON(got), "") << ::testing::PrintToString(in);
    // valid is 10 bytes long, so the first 11 bytes of output are the opening quotation mark and
    // the leading copy. That copy ends on a complete sequence, so whatever follows must not change
    // it.
    ASSERT_EQ(jsonString(valid + in + valid).substr(0, valid.size() + 1), "\"" + valid);
  }
}

TEST(WriterTest, Numbers) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> write;
    std::string want;
  };
  // The smallest subnormal takes 326 characters and the largest double 309 digits, which exercises
  // the 330 bytes reserved for a Float. The minimum int64_t has no positive counterpart, so it
  // checks that the magnitude is formed in unsigned arithmetic.
  const std::vector<Case> cases = {
      {"int", [](Writer& w) { w.Int(-42); }, "-42"},
      {"int min", [](Writer& w) { w.Int(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"uint max", [](Writer& w) { w.Uint(std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615"},
      {"float half", [](Writer& w) { w.Float(2.5); }, "2.5"},
      {"float micro", [](Writer& w) { w.Float(0.123456); }, "0.123456"},
      {"float zero", [](Writer& w) { w.Float(0); }, "0"},
      {"float integral", [](Writer& w) { w.Float(25); }, "25"},
      {"float quarter ms", [](Writer& w) { w.Float(250000 / 1e6); }, "0.25"},
      {"float shortest", [](Writer& w) { w.Float(0.1 + 0.2); }, "0.30000000000000004"},
      {"float no exponent small", [](Writer& w) { w.Float(1e-7); }, "0.0000001"},
      {"float no exponent large", [](Writer& w) { w.Float(1e21); }, "1000000000000000000000"},
      {"float epoch ms", [](Writer& w) { w.Float(1703080000123456789 / 1e6); },
       "1703080000123.4568"},
      {"float negative", [](Writer& w) { w.Float(-12.75); }, "-12.75"},
      {"NaN", [](Writer& w) { w.Float(std::nan("")); }, "null"},
      {"infinity", [](Writer& w) { w.Float(std::numeric_limits<double>::infinity()); }, "null"},
      {"smallest subnormal", [](Writer& w) { w.Float(std::numeric_limits<double>::denorm_min()); },
       "0." + std::string(323, '0') + "5"},
      {"largest double", [](Writer& w) { w.Float(std::numeric_limits<double>::max()); },
       "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589"
       "558632766878171540458953514382464234321326889464182768467546703537516986049910576551282"
       "076245490090389328944075868508455133942304583236903222948165808559332123348274797826204"
       "144723168738177180919299881250404026184124858368"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out;
    Writer w(out);
    c.write(w);
    // Each item stores the new size in the buffer, so the view is current while w still exists.
    // Outside a container top_ is 0, so no comma precedes the value.
    EXPECT_EQ(out.view(), c.want);
    EXPECT_EQ(CheckJSON(out.view()), "");
  }
}

TEST(WriterTest, FixedPoint) {
  struct Case {
    int64_t v;
    int decimals;
    std::string want;
  };
  // Six decimals have their own branch in the writer; the other counts take the general loop. For
  // (123456789, 3) the fraction is 789: the loop writes the pair "89", then the single digit "7".
  // For (-250000, 6) the integer part is 0, so the minus sign has to be written separately from
  // it.
  const std::vector<Case> cases = {
      {0, 6, "0"},
      {1500000, 6, "1.5"},
      {250000, 6, "0.25"},
      {-250000, 6, "-0.25"},
      {1, 6, "0.000001"},
      {-1, 6, "-0.000001"},
      {25000000, 6, "25"},
      {123456789, 3, "123456.789"},
      {7, 0, "7"},
      {1000, 3, "1"},
      {std::numeric_limits<int64_t>::min(), 18, "-9.223372036854775808"},
      {std::numeric_limits<int64_t>::max(), 0, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Buffer out;
    Writer w(out);
    w.Fixed(c.v, c.decimals);
    EXPECT_EQ(out.view(), c.want);
  }
}

// Integers around every change in the number of digits, and at the ends of the ranges, read as
// std::to_chars writes them.
TEST(WriterTest, IntegersAtEveryDigitCount) {
  std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
  for (uint64_t p = 1; p <= 10000000000000000000u; p *= 10) {
    // These values test the digit count estimated from the bit width. 999 and 1000 both have 10
    // bits, so both give t = 3; the compare with 1000 then yields 3 digits for the first and 4 for
    // the second.
    for (uint64_t v : {p - 1, p, p + 1, 2 * p - 1})
      values.push_back(v);
    // The loop condition cannot end the loop: 10^20 does not fit in 64 bits and would wrap to
    // 7766279631452241920, which is still below the limit.
    if (p == 10000000000000000000u) break;
  }
  for (uint64_t v : values) {
    // At most 20 characters are needed: 20 digits unsigned, or a sign and 19 digits. std::to_chars
    // adds no terminator, so the length comes from the returned pointer.
    char want[24];
    Buffer out;
    Writer(out).Uint(v);
    EXPECT_EQ(out.view(), std::string_view(want, std::to_chars(want, want + 24, v).ptr - want));
    // Larger values have no int64_t form. The minimum int64_t is therefore not reached here; the
    // Numbers test has it.
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) continue;
    for (int64_t i : {int64_t(v), -int64_t(v)}) {
      Buffer outInt;
      Writer(outInt).Int(i);
      EXPECT_EQ(outInt.view(),
                std::string_view(want, std::to_chars(want, want + 24, i).ptr - want));
    }
  }
}

// Up to 15 significant digits, Fixed writes what Float writes for the nearest double.
TEST(WriterTest, FixedMatchesFloat) {
  uint64_t x = 88172645463325252ull;  // xorshift: the same values on every run
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 200000; i++) {
    // The differing limits give short numbers as well as long ones; a plain 64-bit remainder by
    // the largest would almost always have 13 to 15 digits.
    const int64_t limit[] = {10, 1000, 1000000, 1000000000, 1000000000000, 999999999999999};
    int64_t v = int64_t(next() % uint64_t(limit[i % 6]));
    // The integer is negated, not the double: a zero stays 0 here, whereas a negative zero would
    // make Float write "-0" and Fixed "0".
    if (i % 2) v = -v;
    const int decimals = int(next() % 7);
    double scale = 1;
    for (int k = 0; k < decimals; k++)
      scale *= 10;
    Buffer a, b;
    Writer(a).Fixed(v, decimals);
    // v has at most 15 digits and scale is at most 10^6, so both are exact as doubles. The
    // division is the only rounding and gives the double nearest to the decimal number.
    Writer(b).Float(double(v) / scale);
    ASSERT_EQ(a.view(), b.view()) << v << " / 10^" << decimals;
  }
}

TEST(WriterTest, Structure) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> write;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty object",
       [](Writer& w) {
         w.BeginObject();
         w.EndObject();
       },
       "{}"},
      {"members in order written",
       [](Writer& w) {
         w.BeginObject();
         w.StringKey("z", "last letter");
         w.IntKey("a", 1);
         w.BoolKey("t", true);
         w.BoolKey("f", false);
         w.NullKey("n");
         w.FloatKey("x", 1.5);
         w.UintKey("u", 7);
         w.HexKey("h", std::vector<uint8_t>{0x0a, 0xff, 0x00});
         w.EndObject();
       },
       R"({"z":"last letter","a":1,"t":true,"f":false,"n":null,"x":1.5,"u":7,"h":"0aff00"})"},
      {"nested arrays",
       [](Writer& w) {
         w.BeginArray();
         for (auto [lo, hi] : {std::pair{10, 12}, std::pair{5, 5}}) {
           // The second inner array reuses the nesting bit of the first. Opening it must clear the
           // "has members" mark left there, or the result would be [,5].
           w.BeginArray();
           w.Int(lo);
           if (hi != lo) w.Int(hi);
           w.EndArray();
         }
         w.BeginArray();
         w.EndArray();
         w.EndArray();
       },
       "[[10,12],[5],[]]"},
      {"objects in objects",
       [](Writer& w) {
         w.BeginObject();
         w.ObjectKey("a");
         w.ObjectKey("b");
         w.EndObject();
         // Closing "b" returns to the object "a", whose mark is still set, so "c" gets its comma.
         w.IntKey("c", 1);
         w.EndObject();
         w.ArrayKey("d");
         w.BeginObject();
         w.EndObject();
         w.BeginObject();
         w.StringKey("e", "f");
         w.EndObject();
         w.EndArray();
         w.EndObject();
       },
       R"({"a":{"b":{},"c":1},"d":[{},{"e":"f"}]})"},
      {"key known at run time, escaped",
       [](Writer& w) {
         w.BeginObject();
         // A std::string selects the run-time overload, which escapes the key. As a literal this
         // text would become a Name and fail to compile.
         w.Key(std::string("a\"b\n\xff"));
         w.Int(1);
         w.Key(std::string_view("plain"));
         w.Int(2);
         w.EndObject();
       },
       "{\"a\\\"b\\n\xef\xbf\xbd\":1,\"plain\":2}"},
      {"empty hex",
       [](Writer& w) {
         w.BeginArray();
         w.Hex({});
         w.EndArray();
       },
       R"([""])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out;
    Writer w(out);
    c.write(w);
    EXPECT_EQ(out.view(), c.want);
    EXPECT_EQ(w.Depth(), 0);
    EXPECT_EQ(CheckJSON(out.view()), "");
  }
}

TEST(WriterTest, ReusedBufferAllocatesNothing) {
  Buffer out(4096);
  const uint8_t id[8] = {0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};
  auto write = [&] {
    out.clear();
    // Created after clear(), because a writer reads the buffer's size once and then follows its
    // own cursor.
    Writer w(out);
    w.BeginObject();
    w.FloatKey("time", 12.345678);
    w.StringKey("name", "transport:packet_sent");
    w.ObjectKey("data");
    w.StringKey("reason", "caf\xc3\xa9 \xff\n");
    w.IntKey("n", -1234567);
    w.HexKey("id", id);
    w.EndObject();
    w.EndObject();
  };
  // The first pass lets the buffer grow to what the calls reserve, which is the worst case per
  // item, not the bytes written: "time" alone reserves 338. Only the second pass is measured.
  write();
  uint64_t before = testing::Allocations();
  write();
  // Read before the assertion, so that anything the test framework allocates is not counted.
  uint64_t after = testing::Allocations();
  EXPECT_EQ(after - before, 0u);
}

TEST(BufferTest, GrowsAndKeepsItsContents) {
  Buffer b;
  std::string want;
  for (int i = 0; i < 1000; i++) {
    // Lengths run from 0 to 36, so empty pieces are appended too. The total is 18982 bytes, far
    // above the 256 that grow starts from.
    std::string piece(size_t(i % 37), char('a' + i % 26));
    b.Append(piece);
    b.Append(',');
    want += piece + ",";
  }
  EXPECT_EQ(b.view(), want);
  const size_t cap = b.capacity();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), cap);
  b.Append("abcdef");
  b.EraseFront(2);
  EXPECT_EQ(b.view(), "cdef");
  b.EraseFront(4);
  EXPECT_TRUE(b.empty());
  Buffer other;
  other.Append("x");
  b.swap(other);
  EXPECT_EQ(b.view(), "x");
  // The capacity recorded before clear() has moved to other, so swap exchanges the storage, and
  // the append and erasures in between kept it.
  EXPECT_EQ(other.capacity(), cap);
}

TEST(WriterTest, MisuseIsFatal) {
  // EXPECT_DEATH runs the block in a child process and looks for the pattern in its error output,
  // so these patterns must stay parts of the messages passed to misuse.
  EXPECT_DEATH(
      {
        Buffer out;
        Writer w(out);
        w.Key("a");
      },
      "key outside an object");
  EXPECT_DEATH(
      {
        Buffer out;
        Writer w(out);
        w.BeginObject();
        w.Int(1);
      },
      "needs a key");
  EXPECT_DEATH(
      {
        Buffer out;
        Writer w(out);
        w.BeginArray();
        w.EndObject();
      },
      "unbalanced");
  // 64 arrays fit; the 65th must be refused before top_ is shifted, since its single bit would
  // leave the 64-bit word.
  EXPECT_DEATH(
      {
        Buffer out;
        Writer w(out);
        for (int i = 0; i < 65; i++)
          w.BeginArray();
      },
      "nesting deeper");
}

TEST(CheckJSONTest, RejectsWhatIsNotJSON) {
  const std::vector<std::string> bad = {
      "",
      "{",
      "{\"a\":}",
      "{\"a\" 1}",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "1.",
      "-",
      "1e",
      "\"a",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\x01\"",
      "\"\x80\"",
      "\"\xc0\xaf\"",
      "tru",
      "nul",
      "{} {}",
      "{1:2}",
      "\"\xed\xa0\x80\"",
  };
  for (const auto& s : bad) {
    SCOPED_TRACE(s);
    // Only the presence of a message is checked, so its wording and offset can change freely.
    EXPECT_NE(CheckJSON(s), "");
  }
  for (std::string s : {"{}", "[]", " {\"a\":[1,-2.5e3,true,false,null,\"\\u00e9\"]} ", "0",
                        "\"\xf0\x9f\x98\x80\""}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(CheckJSON(s), "");
  }
}

}  // namespace
}  // namespace platform::json
