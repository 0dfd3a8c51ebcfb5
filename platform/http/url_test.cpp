/*
 * Table-driven checks of URL parsing and of writing a URL back out. Each table row holds an input
 * and what is expected of it, and a loop feeds the input to the parser and compares the resulting
 * struct or the error text. The rows for ParseURL also go through RequestURI() and String(), so
 * decoding and re-encoding are tested as a pair. A last test fills or changes URL fields by hand,
 * to show that the accessors work from the current fields and not from the text once parsed.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace platform::http {

// gtest looks this up through the namespace of URL, so it has to stay outside the unnamed
// namespace below; otherwise a failed comparison would print the raw bytes of the struct.
// PrintToString quotes and escapes the strings, which keeps a NUL or a line feed in a path
// visible.
void PrintTo(const URL& u, std::ostream* os) {
  *os << "{Scheme=" << testing::PrintToString(u.Scheme)
      << " Opaque=" << testing::PrintToString(u.Opaque)
      << " User=" << testing::PrintToString(u.User) << " Host=" << testing::PrintToString(u.Host)
      << " Path=" << testing::PrintToString(u.Path)
      << " RawPath=" << testing::PrintToString(u.RawPath) << " ForceQuery=" << u.ForceQuery
      << " RawQuery=" << testing::PrintToString(u.RawQuery)
      << " Fragment=" << testing::PrintToString(u.Fragment) << "}";
}

namespace {

// `want` is compared with the defaulted operator==, so a field left out of a row is not ignored:
// it is expected to be empty, or false for ForceQuery. That is how a row states that RawPath was
// not needed.
struct urlCase {
  std::string_view in;
  URL want;
  std::string_view requestURI;
  std::string_view str;  // String(); "" means the input itself
};

TEST(ParseURL, Valid) {
  // Some host literals are split after \xbc because a hex escape takes in as many hex digits as
  // follow, and the "c" of "cher" is one. For the slashes: "///p" has an empty authority and the
  // path "/p", so it is written back as "/p", while "////p" has the path "//p" and needs the empty
  // authority written again.
  const urlCase cases[] = {
      {"https://example.com:4433/a/b.txt?x=1&y=2#frag",
       {.Scheme = "https",
        .Host = "example.com:4433",
        .Path = "/a/b.txt",
        .RawQuery = "x=1&y=2",
        .Fragment = "frag"},
       "/a/b.txt?x=1&y=2"},
      {"https://server4:443/kqpbqkjz",
       {.Scheme = "https", .Host = "server4:443", .Path = "/kqpbqkjz"},
       "/kqpbqkjz"},
      {"HTTPS://Example.com",
       {.Scheme = "https", .Host = "Example.com"},
       "/",
       "https://Example.com"},
      {"https://[::1]:443/x", {.Scheme = "https", .Host = "[::1]:443", .Path = "/x"}, "/x"},
      {"https://[fe80::1%25eth0]/",
       {.Scheme = "https", .Host = "[fe80::1%eth0]", .Path = "/"},
       "/",
       "https://[fe80::1%eth0]/"},
      {"https://user:pw@h/p",
       {.Scheme = "https", .User = "user:pw", .Host = "h", .Path = "/p"},
       "/p"},
      // Encoded bytes are decoded once; the original spelling is kept where it matters.
      {"https://h/a%20b", {.Scheme = "https", .Host = "h", .Path = "/a b"}, "/a%20b"},
      {"https://h/a%2Fb",
       {.Scheme = "https", .Host = "h", .Path = "/a/b", .RawPath = "/a%2Fb"},
       "/a%2Fb"},
      {"https://h/%2e%2e/x",
       {.Scheme = "https", .Host = "h", .Path = "/../x", .RawPath = "/%2e%2e/x"},
       "/%2e%2e/x"},
      {"https://h/a?", {.Scheme = "https", .Host = "h", .Path = "/a", .ForceQuery = true}, "/a?"},
      {"https://h:/p", {.Scheme = "https", .Host = "h:", .Path = "/p"}, "/p"},
      // A non-ASCII host is kept for the sender to convert; an encoded one is decoded.
      {"https://b\xc3\xbc"
       "cher.example/",
       {.Scheme = "https",
        .Host = "b\xc3\xbc"
                "cher.example",
        .Path = "/"},
       "/"},
      {"https://b%C3%BCcher.example/",
       {.Scheme = "https",
        .Host = "b\xc3\xbc"
                "cher.example",
        .Path = "/"},
       "/",
       "https://b\xc3\xbc"
       "cher.example/"},
      {"mailto:someone@example.com",
       {.Scheme = "mailto", .Opaque = "someone@example.com"},
       "someone@example.com"},
      {"/just/a/path?q", {.Path = "/just/a/path", .RawQuery = "q"}, "/just/a/path?q"},
      {"rel/path", {.Path = "rel/path"}, "rel/path"},
      {"//host/p", {.Host = "host", .Path = "/p"}, "/p"},
      {"///p", {.Path = "/p"}, "/p", "/p"},
      {"////p", {.Path = "//p"}, "//p"},
      // The escapes that matter are kept; bytes that may not stand raw are encoded.
      {"/a%2Fb<c", {.Path = "/a/b<c", .RawPath = "/a%2Fb%3Cc"}, "/a%2Fb%3Cc", "/a%2Fb%3Cc"},
      {"", {}, "/"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    // ASSERT leaves the test at the first input that fails to parse, since reading *u below needs
    // a value. The EXPECT lines let the remaining rows run.
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(*u, c.want) << c.in;
    EXPECT_EQ(u->RequestURI(), c.requestURI) << c.in;
    EXPECT_EQ(u->String(), c.str.empty() ? c.in : c.str) << c.in;
  }
}

// The full message is compared, so the wording and the quoting of the input are fixed here too.
// The row with a NUL gives its length, 11, because a view made from the bare literal would end
// before that byte.
TEST(ParseURL, Malformed) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/a\nb", "parse \"https://h/a\\nb\": invalid control character in URL"},
      {std::string_view("https://h/\0", 11),
       "parse \"https://h/\\x00\": invalid control character in URL"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/%4", "parse \"https://h/%4\": invalid URL escape \"%4\""},
      {"https://h/ok#%x", "parse \"https://h/ok#%x\": invalid URL escape \"%x\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"https://[::1/x", "parse \"https://[::1/x\": missing ']' in host"},
      {"https://[::g]/", "parse \"https://[::g]/\": invalid IPv6 address \"::g\""},
      {"https://h:80x/", "parse \"https://h:80x/\": invalid port \":80x\" after host"},
      {"https://[::1]x/", "parse \"https://[::1]x/\": invalid port \"x\" after host"},
      {"https://a b/", "parse \"https://a b/\": invalid character \" \" in host name"},
      {"https://a%2Fb/", "parse \"https://a%2Fb/\": invalid character \"/\" in host name"},
      {"https://u^@h/", "parse \"https://u^@h/\": invalid userinfo"},
      {"//@//x", "parse \"//@//x\": invalid userinfo"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.error().message(), want);
    const URLError* e = base::As<URLError>(u.error());
    // Stops before the pointer is used if the error is of another type.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Op, "parse");
    EXPECT_EQ(e->URL, in);
  }
}

// The same parser in its request mode. "/a%00b" decodes to four bytes, hence the explicit length
// in the expected Path; RawPath stays empty there because encoding the NUL again gives the same
// "%00".
TEST(ParseRequestURI, AsTheServerMapsPath) {
  const urlCase cases[] = {
      {"/index.html", {.Path = "/index.html"}, "/index.html"},
      {"/a/b.txt?x=%20", {.Path = "/a/b.txt", .RawQuery = "x=%20"}, "/a/b.txt?x=%20"},
      // No fragment in a request target: "#" is a path byte.
      {"/a#b", {.Path = "/a#b"}, "/a%23b", "/a%23b"},
      {"/%2e%2e/etc/passwd",
       {.Path = "/../etc/passwd", .RawPath = "/%2e%2e/etc/passwd"},
       "/%2e%2e/etc/passwd"},
      {"/a%00b", {.Path = std::string("/a\0b", 4)}, "/a%00b"},
      // "//x" is a path here, not an authority.
      {"//evil/x", {.Path = "//evil/x"}, "//evil/x"},
      {"https://h:443/p?q",
       {.Scheme = "https", .Host = "h:443", .Path = "/p", .RawQuery = "q"},
       "/p?q"},
      {"*", {.Path = "*"}, "*"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(*u, c.want) << c.in;
    EXPECT_EQ(u->RequestURI(), c.requestURI) << c.in;
  }
  // Each of these fails for its own reason: no text, a path without a leading "/", control bytes,
  // or a broken escape. "?x" counts as relative because nothing is left in front of the query once
  // it is cut off.
  for (std::string_view bad : {"", "index.html", "a/b", "?x", "/a\r\n", "/%g0"}) {
    EXPECT_FALSE(ParseRequestURI(bad).ok()) << bad;
  }
  // Emptiness is tested before the leading "/" is, so the empty text gets a reason of its own.
  EXPECT_EQ(ParseRequestURI("").error().message(), "parse \"\": empty url");
  EXPECT_EQ(ParseRequestURI("x").error().message(), "parse \"x\": invalid URI for request");
}

TEST(URL, HostnamePortAndEscaping) {
  const std::tuple<std::string_view, std::string_view, std::string_view> hosts[] = {
      {"example.com:8443", "example.com", "8443"},
      {"example.com", "example.com", ""},
      {"[::1]:443", "::1", "443"},
      {"[::1]", "::1", ""},
      {"h:", "h", ""},
  };
  for (const auto& [host, name, port] : hosts) {
    // Host is set directly, so only the splitting is tested. In "[::1]" the last colon lies before
    // the "]" and therefore starts no port; "h:" and "h" both give an empty port.
    URL u{.Host = std::string(host)};
    EXPECT_EQ(u.Hostname(), name) << host;
    EXPECT_EQ(u.Port(), port) << host;
  }

  // A path set by hand (the follow-up request takes a response body as its path) is encoded
  // when it goes out.
  URL u = *ParseURL("https://h:443/first");
  u.Path = "/next file\n";
  u.RawPath.clear();
  // The parser would refuse a raw line feed, but a path set by hand can hold one. Encoding it as
  // %0A keeps it from breaking a request line.
  EXPECT_EQ(u.RequestURI(), "/next%20file%0A");
  EXPECT_EQ(u.String(), "https://h:443/next%20file%0A");
  // A stale RawPath that no longer encodes Path is ignored.
  u = *ParseURL("https://h/a%2Fb");
  // RawPath is still "/a%2Fb", which decodes to "/a/b". EscapedPath() compares that with Path,
  // finds a difference and encodes "/c" instead.
  u.Path = "/c";
  EXPECT_EQ(u.EscapedPath(), "/c");

  // "%" becomes "%25", so text that already looks encoded is encoded once more and decodes back to
  // exactly what was passed in. Non-ASCII characters are encoded byte by byte.
  EXPECT_EQ(PathEscape("a/b c%\xc3\xa9"), "a%2Fb%20c%25%C3%A9");
  EXPECT_EQ(PathEscape("ok-._~!$&'()*+,;=:@"), "ok-._~!$&'()*+,;=:@");
}

}  // namespace
}  // namespace platform::http
