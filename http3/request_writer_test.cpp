/*
 * Checks the request encoder by decoding what it produced, and the authority key by a table of
 * inputs and results. Expected fields are compared through encode, which builds a frame with a
 * fresh writer, has sectionOf check and strip the frame header, and hands the rest to a QPACK
 * decoder. One test looks at raw bytes instead, and the refusal test reuses a writer after an
 * error to see that no state carries over. Another compares the bytes written to a stream with a
 * directly built frame.
 */
#include "http3/request_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http3/client_fakes_test.h"
#include "platform/base/reader.h"
#include "platform/qpack/decoder.h"
#include "quicvarint/varint.h"

namespace quic::http3 {
namespace {

using platform::http::Request;
using platform::http::URL;
using platform::qpack::HeaderField;
using Fields = std::vector<HeaderField>;

// A body that is never read here: requests only need to have one.
struct emptyBody final : platform::http::ReadCloser {
  IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  Error Close() override { return nullptr; }
};

// The HEADERS frame's field section, checked to be the whole frame.
Bytes sectionOf(const Bytes& frame) {
  platform::base::Reader r(frame);
  EXPECT_EQ(*quicvarint::Read(r), 0x1u);
  const uint64_t len = *quicvarint::Read(r);
  // Once type and length have been read, what remains must equal the stated length, so trailing or
  // missing bytes fail here.
  EXPECT_EQ(len, r.Len());
  return Bytes(r.Remaining().begin(), r.Remaining().end());
}

Result<Fields> encode(const Request& req, bool gzip) {
  requestWriter w;
  Bytes out;
  if (Error err = w.writeHeaders(out, req, gzip)) return err;
  return platform::qpack::Decoder().DecodeFull(sectionOf(out));
}

TEST(RequestWriter, KnownEncodingOfAPlainGet) {
  requestWriter w;
  Bytes out;
  ASSERT_FALSE(w.writeHeaders(out, get("https://h/"), false));
  const Bytes section = sectionOf(out);
  // Prefix 00 00, then :authority (static name 0, literal value), then GET (d1), "/" (c1) and
  // https (d7) as indexed static entries.
  ASSERT_GE(section.size(), 6u);
  EXPECT_EQ(section[0], 0x00);
  EXPECT_EQ(section[1], 0x00);
  // 0x50 is 0101 0000: 01 marks a literal with a name reference, the next bit leaves the
  // never-index flag clear, and the last 1 selects the static table.
  EXPECT_EQ(section[2] & 0xf0, 0x50);  // literal with a static name reference, index 0
  const Bytes indexed = {0xd1, 0xc1, 0xd7};
  // The three bytes follow the authority value, whose encoded length is not fixed here, so they
  // are searched for as a run and not at an offset. The run also pins the order of the three
  // fields.
  EXPECT_NE(std::search(section.begin(), section.end(), indexed.begin(), indexed.end()),
            section.end());
}

TEST(RequestWriter, FieldsInOrder) {
  auto withHeader = [](Request r, platform::http::Header h) {
    r.Header = std::move(h);
    return r;
  };
  // Length 0 together with a body stands for an unknown length, which the PUT row relies on.
  auto withBody = [](Request r, std::string method, int64_t length) {
    r.Method = std::move(method);
    r.Body = std::make_shared<emptyBody>();
    r.ContentLength = length;
    return r;
  };
  Request post = get("https://h/");
  post.Method = "POST";
  Request hostOverride = get("https://h/x");
  hostOverride.Host = "other.example:8443";
  Request connect = get("https://h:443/");
  connect.Method = "CONNECT";
  // Copied after Method became CONNECT, so Proto alone makes the difference between the plain and
  // the extended row.
  Request extended = connect;
  extended.Proto = "websocket";
  Request noMethod = get("https://h/");
  noMethod.Method = "";
  Request opaque = get("https://h/");
  opaque.URL->Opaque = "//h/x";

  // Comes last in the rows that name no user agent, since the default is written after every other
  // field.
  const HeaderField ua{"user-agent", "corvane HTTP/3"};
  struct row {
    const char* name;
    Request req;
    bool gzip;
    Fields want;
  };
  // The content-length rows cover three outcomes: a POST without a body sends 0, a body of unknown
  // length sends no field, and a body of 5 bytes sends 5. The user agent rows show that the key's
  // presence alone suppresses the default, even with an empty value or no values. In the
  // dropped-fields row x-b comes before accept, so the lines follow the map's order and not the
  // alphabet.
  const row rows[] = {
      {"get with query and gzip",
       get("https://h/a?b=1"),
       true,
       {{":authority", "h"},
        {":method", "GET"},
        {":path", "/a?b=1"},
        {":scheme", "https"},
        {"accept-encoding", "gzip"},
        ua}},
      {"post without body",
       post,
       false,
       {{":authority", "h"},
        {":method", "POST"},
        {":path", "/"},
        {":scheme", "https"},
        {"content-length", "0"},
        ua}},
      {"put with a body of unknown length",
       withBody(get("https://h/"), "PUT", 0),
       false,
       {{":authority", "h"}, {":method", "PUT"}, {":path", "/"}, {":scheme", "https"}, ua}},
      {"post with a body of 5 bytes",
       withBody(get("https://h/"), "POST", 5),
       false,
       {{":authority", "h"},
        {":method", "POST"},
        {":path", "/"},
        {":scheme", "https"},
        {"content-length", "5"},
        ua}},
      {"empty user agent",
       withHeader(get("https://h/"), {{"User-Agent", {""}}}),
       false,
       {{":authority", "h"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}}},
      {"user agent key without values",
       withHeader(get("https://h/"), {{"User-Agent", {}}}),
       false,
       {{":authority", "h"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}}},
      {"only the first user agent",
       withHeader(get("https://h/"), {{"User-Agent", {"a", "b"}}}),
       false,
       {{":authority", "h"},
        {":method", "GET"},
        {":path", "/"},
        {":scheme", "https"},
        {"user-agent", "a"}}},
      {"hop-by-hop and host fields dropped, the rest in map order",
       withHeader(get("https://h/"), {{"X-B", {"1", "2"}},
                                      {"Connection", {"close"}},
                                      {"Keep-Alive", {"5"}},
                                      {"Host", {"evil"}},
                                      {"Proxy-Connection", {"x"}},
                                      {"Transfer-Encoding", {"chunked"}},
                                      {"Upgrade", {"h2c"}},
                                      {"Content-Length", {"9"}},
                                      {"Accept", {"*/*"}}}),
       false,
       {{":authority", "h"},
        {":method", "GET"},
        {":path", "/"},
        {":scheme", "https"},
        {"x-b", "1"},
        {"x-b", "2"},
        {"accept", "*/*"},
        ua}},
      {"Host overrides the URL",
       hostOverride,
       false,
       {{":authority", "other.example:8443"},
        {":method", "GET"},
        {":path", "/x"},
        {":scheme", "https"},
        ua}},
      {"non-ASCII host in ASCII form with its port",
       get("https://b\xc3\xbc"
           "cher.example:8443/"),
       false,
       {{":authority", "xn--bcher-kva.example:8443"},
        {":method", "GET"},
        {":path", "/"},
        {":scheme", "https"},
        ua}},
      {"plain CONNECT has no path and scheme",
       connect,
       false,
       {{":authority", "h:443"}, {":method", "CONNECT"}, ua}},
      {"extended CONNECT",
       extended,
       false,
       {{":authority", "h:443"},
        {":method", "CONNECT"},
        {":path", "/"},
        {":scheme", "https"},
        {":protocol", "websocket"},
        ua}},
      {"empty method is GET",
       noMethod,
       false,
       {{":authority", "h"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}, ua}},
      {"scheme and host taken off an opaque path",
       opaque,
       false,
       {{":authority", "h"}, {":method", "GET"}, {":path", "/x"}, {":scheme", "https"}, ua}},
  };
  for (const row& r : rows) {
    auto fields = encode(r.req, r.gzip);
    ASSERT_TRUE(fields.ok()) << r.name << ": " << fields.error().message();
    EXPECT_EQ(*fields, r.want) << r.name;
  }
}

TEST(RequestWriter, Refusals) {
  auto withHeader = [](platform::http::Header h) {
    Request r = get("https://h/");
    r.Header = std::move(h);
    return r;
  };
  Request badHost = get("https://h/");
  badHost.Host = "h h";
  Request opaque = get("https://h/");
  opaque.URL->Opaque = "foo";
  Request relative = get("https://h/");
  relative.URL->Path = "a";
  Request badIDN = get("https://h/");
  // These bytes are not valid UTF-8, so the IDNA conversion fails before the host byte check is
  // reached, and its own error comes back.
  badIDN.Host = "\xff\xfe";

  const std::pair<Request, const char*> rows[] = {
      {badHost, "http3: invalid Host header"},
      {opaque, "invalid request :path \"foo\" from URL.Opaque = \"foo\""},
      {relative, "invalid request :path \"a\""},
      {withHeader({{"X-A", {"a\nb"}}}), "invalid HTTP header value \"a\\nb\" for header \"X-A\""},
      {withHeader({{"X A", {"v"}}}), "invalid HTTP header name \"X A\""},
  };
  for (const auto& [req, want] : rows) {
    // The same writer serves the refused request and the good one below, which is what would make
    // leftover state visible.
    requestWriter w;
    Bytes out;
    Error err = w.writeHeaders(out, req, false);
    ASSERT_TRUE(err) << want;
    EXPECT_EQ(err.message(), want);
    EXPECT_TRUE(out.empty()) << want;
    // A refused request leaves nothing behind for the next one.
    Bytes next;
    ASSERT_FALSE(w.writeHeaders(next, get("https://h/"), false));
    EXPECT_EQ(*platform::qpack::Decoder().DecodeFull(sectionOf(next)),
              (Fields{{":authority", "h"},
                      {":method", "GET"},
                      {":path", "/"},
                      {":scheme", "https"},
                      {"user-agent", "corvane HTTP/3"}}))
        << want;
  }
  requestWriter w;
  Bytes out;
  Error err = w.writeHeaders(out, badIDN, false);
  ASSERT_TRUE(err);
  // Only the prefix is compared, since the rest of the text comes from the IDNA conversion.
  EXPECT_TRUE(err.message().starts_with("idna: ")) << err.message();
}

TEST(RequestWriter, OneWriteOfTheWholeFrame) {
  requestWriter w;
  fakeSendStream s;
  ASSERT_FALSE(w.WriteRequestHeader(s, get("https://h/"), true));
  EXPECT_EQ(s.writes, 1u);
  Bytes again;
  ASSERT_FALSE(w.writeHeaders(again, get("https://h/"), true));
  // Equal bytes from a second call on the same writer show that the encoding does not depend on
  // the request before it.
  EXPECT_EQ(s.written, again);
}

TEST(AuthorityAddr, Table) {
  // "h:" has an empty port and gets the default. "::1" and "[::1]" cannot be split into host and
  // port, so the whole text is the host, and only the first needs brackets added. "[::1]:8443"
  // splits into a bare host that gets its brackets back.
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"https", "h", "h:443"},
      {"http", "h", "h:80"},
      {"https", "h:8443", "h:8443"},
      {"https", "h:", "h:443"},
      {"https", "::1", "[::1]:443"},
      {"https", "[::1]", "[::1]:443"},
      {"https", "[::1]:8443", "[::1]:8443"},
      {"https", "192.0.2.1", "192.0.2.1:443"},
      {"https", "", ":443"},
      {"https",
       "b\xc3\xbc"
       "cher.example:1",
       "xn--bcher-kva.example:1"},
      // A name IDNA refuses stays as it is.
      {"https", "\xff:1", "\xff:1"},
  };
  for (const auto& [scheme, authority, want] : rows) {
    EXPECT_EQ(authorityAddr(scheme, authority), want) << scheme << " " << authority;
  }
}

}  // namespace
}  // namespace quic::http3
