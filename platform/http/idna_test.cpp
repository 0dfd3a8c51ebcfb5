/*
 * Pins down the conversion of host names to ASCII: a table of names with their expected output, a
 * list of inputs that must fail, and host:port strings whose port must survive. Non-ASCII input is
 * spelled as UTF-8 byte escapes.
 */
#include "platform/http/idna.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(ToASCII, KnownConversions) {
  // Some literals are split because a hex escape takes every hex digit after it: the c of "cher"
  // would join \xbc.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"m\xc3\xbcnchen.de", "xn--mnchen-3ya.de"},
      // Mapped before conversion: upper case folds.
      {"B\xc3\x9c"
       "CHER.example",
       "xn--bcher-kva.example"},
      // Non-transitional: sharp s is kept, not turned into "ss".
      {"fa\xc3\x9f.de", "xn--fa-hia.de"},
      {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", "xn--r8jz45g.xn--zckzah"},
      // ASCII passes unchanged, whatever it is.
      {"Example.COM", "Example.COM"},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "[::1]"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    auto a = ToASCII(in);
    ASSERT_TRUE(a.ok()) << in << ": " << a.error().message();
    EXPECT_EQ(*a, want) << in;
  }
}

// The NUL case also holds a non-ASCII letter, since pure ASCII returns before the NUL check. Its
// explicit length carries the view past the NUL.
TEST(ToASCII, InvalidInputRejected) {
  for (std::string_view bad : {
           std::string_view("\xff\xfe.com"),      // not UTF-8
           std::string_view("caf\xc3"),           // cut sequence
           std::string_view("\xe2\x98\x83.net"),  // a symbol IDNA2008 disallows
           std::string_view("a\xe2\x80\x8d"
                            "b.com"),                // ZWJ outside its context
           std::string_view("b\xc3\xbc\0x.com", 8),  // NUL inside
       }) {
    auto a = ToASCII(bad);
    ASSERT_FALSE(a.ok()) << testing::PrintToString(std::string(bad)) << " -> " << *a;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(a.error().message().rfind("idna: ", 0), 0u) << a.error().message();
  }
}

TEST(PunycodeHostPort, KeepsThePort) {
  EXPECT_EQ(*PunycodeHostPort("b\xc3\xbc"
                              "cher.de:443"),
            "xn--bcher-kva.de:443");
  EXPECT_EQ(*PunycodeHostPort("b\xc3\xbc"
                              "cher.de"),
            "xn--bcher-kva.de");
  // All ASCII, so it returns before the split at the last colon.
  EXPECT_EQ(*PunycodeHostPort("[::1]:8443"), "[::1]:8443");
  EXPECT_EQ(*PunycodeHostPort("h:1"), "h:1");
  EXPECT_FALSE(PunycodeHostPort("\xe2\x98\x83.net:443").ok());
}

}  // namespace
}  // namespace platform::http
