/*
 * Runs the splitter, the joiner and the resolver over sample texts. Split errors are compared word
 * for word, so a change of their wording fails here, while for the resolver only success or
 * failure counts, as its reasons come from the system.
 */
#include "platform/net/hostport.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(HostPort, Split) {
  struct row {
    const char* in;
    const char* host;
    const char* port;
  };
  // The parts come back as written: the zone "%eth0" stays in the host, "https" is not turned into
  // a number, and an empty host or port is no error.
  const row good[] = {
      {"example.com:443", "example.com", "443"},
      {"[::1]:8443", "::1", "8443"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
      {":80", "", "80"},
      {"h:", "h", ""},
      {"[]:1", "", "1"},
      {"h:https", "h", "https"},
  };
  for (const row& r : good) {
    auto hp = SplitHostPort(r.in);
    ASSERT_TRUE(hp.ok()) << r.in << ": " << hp.error().message();
    EXPECT_EQ(hp->Host, r.host) << r.in;
    EXPECT_EQ(hp->Port, r.port) << r.in;
  }
  // The cases separate the order of the checks. "::1" splits at its last colon, at 1, which leaves
  // ":" as the host: too many colons, not a missing port.
  const std::pair<const char*, const char*> bad[] = {
      {"example.com", "address \"example.com\": missing port in address"},
      {"", "address \"\": missing port in address"},
      {"::1", "address \"::1\": too many colons in address"},
      {"a:b:c", "address \"a:b:c\": too many colons in address"},
      {"[::1]", "address \"[::1]\": missing port in address"},
      {"[::1]::80", "address \"[::1]::80\": too many colons in address"},
      {"[::1]x:80", "address \"[::1]x:80\": missing port in address"},
      {"[::1:80", "address \"[::1:80\": missing ']' in address"},
      {"[a[b]:80", "address \"[a[b]:80\": unexpected '[' in address"},
      {"a[b:80", "address \"a[b:80\": unexpected '[' in address"},
      {"a]b:80", "address \"a]b:80\": unexpected ']' in address"},
      {"[a]:8]0", "address \"[a]:8]0\": unexpected ']' in address"},
  };
  for (const auto& [in, want] : bad) {
    auto hp = SplitHostPort(in);
    ASSERT_FALSE(hp.ok()) << in;
    EXPECT_EQ(hp.error().message(), want);
  }
}

TEST(HostPort, JoinPutsIPv6InBrackets) {
  EXPECT_EQ(JoinHostPort("h", "443"), "h:443");
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  // Only a colon in the host brings brackets, so an empty host gets none.
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

TEST(HostPort, ResolveUDPAddr) {
  EXPECT_EQ(ResolveUDPAddr("127.0.0.1:4433")->String(), "127.0.0.1:4433");
  EXPECT_EQ(ResolveUDPAddr("[::1]:4433")->String(), "[::1]:4433");
  // The empty host becomes the IPv4 wildcard, not the IPv6 one.
  EXPECT_EQ(ResolveUDPAddr(":4433")->String(), "0.0.0.0:4433");
  // "localhost" resolves without the network; IPv4 is preferred when it has both.
  auto local = ResolveUDPAddr("localhost:443");
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->Port(), 443);
  // Refused by the splitter before any lookup, whereas the next case reaches getaddrinfo and fails
  // there on an unknown service name.
  EXPECT_FALSE(ResolveUDPAddr("localhost").ok());
  EXPECT_FALSE(ResolveUDPAddr("127.0.0.1:notaservice").ok());
  // The length of 12 carries the NUL into the host; without the check the name looked up would be
  // "local".
  EXPECT_FALSE(ResolveUDPAddr(std::string_view("local\0host:1", 12)).ok());
}

}  // namespace
}  // namespace platform::net
