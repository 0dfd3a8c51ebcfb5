/*
 * Checks how endpoints convert to and from text and socket addresses, mostly by going there and
 * back.
 */
#include "platform/net/addr.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(Addr, ParseAndPrint) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"[::1]:4433", "[::1]:4433"},
      {"[2001:db8::1]:0", "[2001:db8::1]:0"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
  };
  for (const auto& [in, want] : cases) {
    auto a = Addr::Parse(in);
    ASSERT_TRUE(a.ok()) << in << ": " << a.error().message();
    EXPECT_EQ(a->String(), want);
  }
  // "host:80" is refused because names are not resolved here, and ":80" because an empty host is
  // no address.
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:65536", "[::1]443", "host:80", "1.2.3.4:x", "[::1", ":80",
        // Without brackets the port of an IPv6 address cannot be told from its last group.
        "::1:443", "2001:db8::1:8443"}) {
    EXPECT_FALSE(Addr::Parse(bad).ok()) << bad;
  }
  // The text ends at its length, not at a NUL inside it.
  EXPECT_FALSE(Addr::Parse(std::string_view("1.2.3.4\0junk:80", 15)).ok());
  // The explicit length of 10 keeps the NUL and what follows it in the text; a plain literal would
  // end at "[::1".
  EXPECT_FALSE(Addr::Parse(std::string_view("[::1\0x]:80", 10)).ok());
  EXPECT_EQ(Addr().String(), "<nil>");
  EXPECT_FALSE(Addr().IsValid());
}

TEST(Addr, SockaddrRoundTrip) {
  for (const char* s : {"192.0.2.7:9", "[fe80::1]:1234"}) {
    Addr a = *Addr::Parse(s);
    sockaddr_storage ss;
    socklen_t len = a.ToSockaddr(ss);
    Addr b = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    EXPECT_EQ(a, b) << s;
    // Values that compare equal must hash alike, or lookups in unordered containers would miss
    // them.
    EXPECT_EQ(std::hash<Addr>()(a), std::hash<Addr>()(b));
  }
  sockaddr_storage ss{};
  ss.ss_family = AF_UNIX;
  // The length is ample for both families, so only AF_UNIX can cause the rejection.
  EXPECT_FALSE(Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sizeof(ss)).IsValid());
  EXPECT_NE(*Addr::Parse("1.2.3.4:1"), *Addr::Parse("1.2.3.4:2"));
}

}  // namespace
}  // namespace platform::net
