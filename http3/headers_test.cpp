/*
 * Exercises the field rules, the request record and the number parser, mostly through tables of
 * input and expected result. The ParseHeaders tests feed field lines straight to parseHeaders, so
 * they may leave out pseudo-header fields that a real request needs. The RequestFromHeaders tests
 * go one level up, where such fields are required according to the method. Errors are compared by
 * their full text, so changing a message in the code means changing the row here too.
 */
#include "http3/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/url.h"

namespace quic::http3 {
namespace {

using platform::qpack::HeaderField;
using Fields = std::vector<HeaderField>;

// Builds a GET that passes the checks without a :scheme. The additional fields go after the
// pseudo-header ones, because the parser refuses the opposite order.
Fields get(std::string path = "/index.html", Fields more = {}) {
  Fields f{{":method", "GET"}, {":path", std::move(path)}, {":authority", "example.com:443"}};
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

// The field rules, each broken once, and the texts that name the culprit.
TEST(ParseHeaders, RulesAndTheirErrors) {
  struct row {
    const char* name;
    Fields fields;
    bool request;
    std::string err;  // "" accepted
  };
  // Rows with a single field are enough, since parseHeaders does not ask whether :method or :path
  // is present. The two content-length rows around 2^63 pin the limit: 9223372036854775807 is
  // accepted, and one more is out of range. The repeated :method row shows that even an equal
  // value is refused for a pseudo-header field, while equal content lengths pass.
  const std::vector<row> rows = {
      {"pseudo headers in any order, then a field",
       {{":path", "/"}, {":method", "GET"}, {"accept", "*/*"}},
       true,
       ""},
      {"pseudo header after a field",
       {{":method", "GET"}, {"accept", "*/*"}, {":path", "/"}},
       true,
       "received pseudo header :path after a regular header field"},
      {"upper-case name", {{"Accept", "*/*"}}, true, "header field is not lower-case: Accept"},
      {"upper-case pseudo header", {{":Path", "/"}}, true, "header field is not lower-case: :Path"},
      {"space in a name", {{"bad name", "x"}}, true, "invalid header field name: \"bad name\""},
      {"empty name", {{"", "x"}}, true, "invalid header field name: \"\""},
      {"line feed in a value",
       {{"x-a", "a\nb"}},
       true,
       "invalid header field value for x-a: \"a\\nb\""},
      {"NUL in a pseudo header value",
       {{":path", std::string("/\0", 2)}},
       true,
       "invalid header field value for :path: \"/\\x00\""},
      {"DEL in a value", {{"x-a", "\x7f"}}, true, "invalid header field value for x-a: \"\\x7f\""},
      {"tab and UTF-8 in a value", {{"x-a", "a\tb \xc3\xa9"}}, true, ""},
      {"status in a request", {{":status", "200"}}, true, "invalid request pseudo header: :status"},
      {"path in a response",
       {{":status", "200"}, {":path", "/"}},
       false,
       "invalid response pseudo header: :path"},
      {"unknown pseudo header (request)", {{":foo", "x"}}, true, "unknown pseudo header: :foo"},
      {"unknown pseudo header (response)", {{":foo", "x"}}, false, "unknown pseudo header: :foo"},
      {"repeated :path",
       {{":path", "/a"}, {":path", "/b"}},
       true,
       "duplicate pseudo header: :path"},
      {"repeated :method, same value",
       {{":method", "GET"}, {":method", "GET"}},
       true,
       "duplicate pseudo header: :method"},
      {"repeated :status",
       {{":status", "200"}, {":status", "404"}},
       false,
       "duplicate pseudo header: :status"},
      {"equal content lengths", {{"content-length", "10"}, {"content-length", "10"}}, true, ""},
      {"contradicting content lengths",
       {{"content-length", "10"}, {"content-length", "11"}},
       true,
       "contradicting content lengths (10 and 11)"},
      {"negative content length",
       {{"content-length", "-1"}},
       true,
       "invalid content length: parsing \"-1\": invalid syntax"},
      {"content length abc",
       {{"content-length", "abc"}},
       true,
       "invalid content length: parsing \"abc\": invalid syntax"},
      {"content length of 2^63",
       {{"content-length", "9223372036854775808"}},
       true,
       "invalid content length: parsing \"9223372036854775808\": value out of range"},
      {"content length of 2^63-1", {{"content-length", "9223372036854775807"}}, true, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    header h;
    // A value left from earlier use must be gone after a failure, which proves that *out is reset
    // and not merely left untouched.
    h.Method = "stale";
    Error err = parseHeaders(r.fields, r.request, &h);
    // A null error maps to the empty string, so accepted and refused rows share one comparison.
    EXPECT_EQ(err ? err.message() : "", r.err);
    if (err) {
      EXPECT_EQ(h.Method, "");
      EXPECT_TRUE(h.Headers.empty());
    }
  }
}

TEST(ParseHeaders, SortsFieldsAndKeepsContentLengthApart) {
  header h;
  // The two content-length lines are mixed in with the x-multi ones to show that they collapse
  // into one value, while x-multi keeps both of its values in order.
  ASSERT_FALSE(parseHeaders({{":status", "204"},
                             {"content-length", "10"},
                             {"x-multi", "a"},
                             {"content-length", "10"},
                             {"x-multi", "b"}},
                            false, &h));
  EXPECT_EQ(h.Status, "204");
  EXPECT_EQ(h.ContentLength, 10);
  // The names were sent in lower case and are looked up here in canonical form.
  EXPECT_EQ(h.Headers.Values("Content-Length"), (std::vector<std::string>{"10"}));
  EXPECT_EQ(h.Headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));

  // An empty value is dropped; no field means no entry and a length of 0.
  for (const Fields& f : {Fields{{"content-length", ""}}, Fields{}}) {
    header e;
    ASSERT_FALSE(parseHeaders(f, true, &e));
    EXPECT_EQ(e.ContentLength, 0);
    EXPECT_FALSE(e.Headers.Has("Content-Length"));
  }
}

TEST(ParseHeaders, TheNumberErrorStaysInspectable) {
  header h;
  Error err = parseHeaders({{"content-length", "abc"}}, true, &h);
  // The parser wraps the number error with a prefix. As must still find the numError beneath it,
  // so callers can inspect the type and the offending text without parsing the message.
  const auto* n = As<numError>(err);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Num, "abc");
}

TEST(RequestFromHeaders, AGetWithoutScheme) {
  // The query is part of :path, so it stays in RequestURI but is split off into RawQuery in the
  // URL. Two cookie lines check the joining with "; ".
  auto r = requestFromHeaders(get("/index.html?q=1", {{"cookie", "a=1"}, {"cookie", "b=2"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Method, "GET");
  EXPECT_EQ(r->Host, "example.com:443");
  EXPECT_EQ(r->RequestURI, "/index.html?q=1");
  EXPECT_EQ(r->Proto, "HTTP/3.0");
  EXPECT_EQ(r->ProtoMajor, 3);
  EXPECT_EQ(r->ProtoMinor, 0);
  // An ASSERT is needed here because the lines below dereference the optional URL.
  ASSERT_TRUE(r->URL.has_value());
  EXPECT_EQ(r->URL->Path, "/index.html");
  EXPECT_EQ(r->URL->RawQuery, "q=1");
  EXPECT_EQ(r->URL->Scheme, "");  // not filled in from :scheme
  EXPECT_EQ(r->URL->Host, "");
  EXPECT_EQ(r->Header.Values("Cookie"), (std::vector<std::string>{"a=1; b=2"}));
  EXPECT_EQ(r->ContentLength, 0);
  EXPECT_EQ(r->Body, nullptr);
}

TEST(RequestFromHeaders, RequiredFieldsByKindOfRequest) {
  // The columns after err describe the record that is built. Refused rows omit them, which leaves
  // them as empty strings.
  struct row {
    const char* name;
    Fields fields;
    std::string err;
    std::string requestURI, proto, urlScheme, urlHost, urlPath;
  };
  // The two CONNECT forms differ in what they fill. The plain one has "h:443" as request URI and
  // URL host, with an empty protocol and path. The extended one takes its protocol text from
  // :protocol and its URL path from :path, yet its request URI is still the authority "h".
  const std::vector<row> rows = {
      {"no :authority",
       {{":method", "GET"}, {":path", "/"}},
       ":path, :authority and :method must not be empty"},
      {"no :path",
       {{":method", "GET"}, {":authority", "h"}},
       ":path, :authority and :method must not be empty"},
      {"no :method",
       {{":path", "/"}, {":authority", "h"}},
       ":path, :authority and :method must not be empty"},
      {"nothing at all", {}, ":path, :authority and :method must not be empty"},
      {"relative :path", get("index.html"), "parse \"index.html\": invalid URI for request"},
      {"CONNECT",
       {{":method", "CONNECT"}, {":authority", "h:443"}},
       "",
       "h:443",
       "",
       "",
       "h:443",
       ""},
      {"CONNECT with :path",
       {{":method", "CONNECT"}, {":authority", "h:443"}, {":path", "/"}},
       ":path must be empty and :authority must not be empty"},
      {"CONNECT without :authority",
       {{":method", "CONNECT"}},
       ":path must be empty and :authority must not be empty"},
      {"extended CONNECT",
       {{":method", "CONNECT"},
        {":protocol", "websocket"},
        {":scheme", "https"},
        {":path", "/chat"},
        {":authority", "h"}},
       "",
       "h",
       "websocket",
       "https",
       "h",
       "/chat"},
      {"extended CONNECT without :scheme",
       {{":method", "CONNECT"},
        {":protocol", "websocket"},
        {":path", "/chat"},
        {":authority", "h"}},
       "extended CONNECT: :scheme, :path and :authority must not be empty"},
      {"field rule broken", get("/", {{"X", "y"}}), "header field is not lower-case: X"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto req = requestFromHeaders(r.fields);
    EXPECT_EQ(req.ok() ? "" : req.error().message(), r.err);
    // Refused rows have no record to look at. A row that should have failed but did not is already
    // reported by the line above, and its blank columns would only add misleading failures.
    if (!req.ok() || !r.err.empty()) continue;
    EXPECT_EQ(req->RequestURI, r.requestURI);
    EXPECT_EQ(req->Proto, r.proto);
    // A plain CONNECT carries a URL too, though no path was parsed for it.
    ASSERT_TRUE(req->URL.has_value());
    EXPECT_EQ(req->URL->Scheme, r.urlScheme);
    EXPECT_EQ(req->URL->Host, r.urlHost);
    EXPECT_EQ(req->URL->Path, r.urlPath);
  }
}

// ContentLength is 0 whether the peer declared zero or nothing at all. The map entry is what tells
// the two apart, so it has to survive into the request.
TEST(RequestFromHeaders, ADeclaredLengthOfZeroIsKept) {
  auto r = requestFromHeaders(get("/", {{"content-length", "0"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ContentLength, 0);
  EXPECT_EQ(r->Header.Get("Content-Length"), "0");
}

TEST(ParseUint63, Table) {
  struct row {
    std::string in;
    int64_t want;
    bool ok;
  };
  // Leading zeros are allowed, so "007" is 7. The two neighbours at 2^63 differ only in their last
  // digit, and the long run of nines would not fit in 64 unsigned bits either, so it checks that
  // accumulation stops once the limit is passed. The remaining rows cover an empty text, a sign, a
  // blank and a trailing letter.
  for (const row& r : std::vector<row>{{"0", 0, true},
                                       {"007", 7, true},
                                       {"9223372036854775807", INT64_MAX, true},
                                       {"9223372036854775808", 0, false},
                                       {"99999999999999999999999", 0, false},
                                       {"", 0, false},
                                       {"+1", 0, false},
                                       {" 1", 0, false},
                                       {"1a", 0, false}}) {
    SCOPED_TRACE(r.in);
    auto v = parseUint63(r.in);
    // A mismatch ends the whole test here, so the value is not read from a failed result.
    ASSERT_EQ(v.ok(), r.ok);
    if (r.ok) {
      EXPECT_EQ(*v, r.want);
    }
  }
}

}  // namespace
}  // namespace quic::http3
