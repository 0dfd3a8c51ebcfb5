/*
 * Drives the client's RoundTripOpt over a fake connection whose streams replay prepared server
 * bytes, then checks both what the caller gets and what the peer would see. The fixture ties the
 * pieces together: a test fills in the server bytes, sends a request, and reads the response,
 * while the fake stream and connection record the frames written, the resets in each direction and
 * the closes. The bytes must be set before the request is sent, because the stream takes them as
 * it is opened. Some failures show in RoundTripOpt's own result and others only when the response
 * body is read, so the tests for each are separate. Threads appear only where a request has to
 * wait or be cancelled from outside.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http3/client.h"
#include "http3/client_fakes_test.h"
#include "platform/base/reader.h"
#include "platform/http/gzip.h"
#include "quicvarint/varint.h"

namespace quic::http3 {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::qpack::HeaderField;

// A request body: data handed out in reads of at most chunk bytes, then end.
struct testBody final : platform::http::ReadCloser {
  explicit testBody(Bytes d, Error end = ErrEOF) : data(std::move(d)), end(std::move(end)) {}
  IOResult Read(std::span<uint8_t> p) override {
    const size_t n = std::min({p.size(), data.size() - pos, chunk});
    std::copy_n(data.begin() + ptrdiff_t(pos), n, p.begin());
    pos += n;
    // The last bytes and the end come from the same read: ten bytes read with a large buffer give
    // {10, end}, not {10, nullptr} and then {0, end}. Callers must therefore use the bytes before
    // they look at the error. Reads after that keep giving {0, end}.
    if (pos == data.size()) return {n, end};
    return {n, nullptr};
  }
  Error Close() override {
    closed = true;
    return nullptr;
  }
  Bytes data;
  Error end;
  size_t pos = 0;
  size_t chunk = SIZE_MAX;
  // Atomic because the client's body task calls Close while the test's own thread looks at the
  // flag.
  std::atomic<bool> closed{false};
};

// Everything a body gives until its end: the bytes and the final error.
std::pair<std::string, Error> readAll(platform::http::ReadCloser& b, size_t bufSize = 4096) {
  std::string out;
  Bytes buf(bufSize);
  // The bound turns a body that keeps returning without an error into a failed test with "no end"
  // instead of an endless loop.
  for (int i = 0; i < 1000000; i++) {
    IOResult r = b.Read(buf);
    // The bytes are taken before the error is looked at, since a read may return both.
    out.append(buf.begin(), buf.begin() + ptrdiff_t(r.n));
    if (r.err) return {out, r.err};
  }
  return {out, NewError("no end")};
}

Bytes gzipOf(std::string_view s) {
  z_stream z{};
  // For zlib, adding 16 to the window bits of 15 asks for a gzip header and trailer in place of
  // the zlib ones, which is the format the content-encoding names.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  Bytes out(s.size() + 128);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = uInt(s.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  // One call has to finish the whole stream. If the output buffer were too small for it, deflate
  // would not return Z_STREAM_END and the expectation would fail.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The frames the client wrote: (type, payload) in order.
std::vector<std::pair<uint64_t, Bytes>> framesOf(const Bytes& b) {
  std::vector<std::pair<uint64_t, Bytes>> out;
  platform::base::Reader r(b);
  while (r.Len() > 0) {
    // Type and length are dereferenced without a check, so the input has to end on a frame
    // boundary. Call this only once the client has finished writing the frames of interest.
    const uint64_t t = *quicvarint::Read(r);
    const uint64_t len = *quicvarint::Read(r);
    auto p = r.Next(size_t(len));
    out.push_back({t, Bytes(p.begin(), p.end())});
  }
  return out;
}

// The decoded fields of the client's HEADERS frame.
std::vector<HeaderField> requestFields(const pipeStream& s) {
  // Tests index into the returned list, so the order in which the client writes its fields is part
  // of what they check: for a GET they expect :method at 1, :path at 2 and the client's own
  // accept-encoding at 4.
  auto frames = framesOf(s.written());
  EXPECT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].first, 0x1u);
  return *platform::qpack::Decoder().DecodeFull(frames[0].second);
}

// A client over a fake connection whose request streams carry the given server bytes.
struct fixture {
  // Declared before the client, so it is destroyed after it: the client is built with the function
  // this dialer hands out.
  fakeDialer dialer;
  std::shared_ptr<client> c;
  Bytes serverBytes;
  bool serverFin = true;

  explicit fixture(roundTripperOpts opts = {}) {
    // The callback captures this and reads serverBytes and serverFin only when a stream is opened.
    // Tests can therefore set both after construction, but before RoundTripOpt, and the fixture
    // must stay at its address.
    dialer.conn->newStream = [this] {
      auto p = std::make_shared<pipeStream>();
      p->serverWrite(serverBytes);
      if (serverFin) p->serverFin();
      return p;
    };
    c = *newClient("h:443", nullptr, std::move(opts), nullptr, dialer.func());
  }
  // Streams are numbered in the order they were opened. at() throws when the request never got as
  // far as opening one.
  std::shared_ptr<pipeStream> stream(size_t i = 0) { return dialer.conn->streams().at(i); }
};

TEST(ClientRequest, ResponseMapping) {
  fixture f;
  f.serverBytes = cat({headersOf({{":status", "200"}, {"content-length", "5"}, {"x-a", "1"}}),
                       dataOf(str2b("hello"))});
  Request req = get("https://h/a?b=1");
  auto rsp = f.c->RoundTripOpt(req, {});
  ASSERT_TRUE(rsp.ok()) << rsp.error().message();
  EXPECT_EQ(rsp->Status, "200 OK");
  EXPECT_EQ(rsp->StatusCode, 200);
  EXPECT_EQ(rsp->Proto, "HTTP/3.0");
  EXPECT_EQ(rsp->ProtoMajor, 3);
  EXPECT_EQ(rsp->ProtoMinor, 0);
  EXPECT_EQ(rsp->ContentLength, 5);
  EXPECT_EQ(rsp->Header.Get("X-A"), "1");
  EXPECT_EQ(rsp->Header.Get("Content-Length"), "5");
  // The response holds the address of the caller's request, not a copy, so the request has to
  // outlive the response.
  EXPECT_EQ(rsp->Request, &req);
  ASSERT_TRUE(rsp->TLS);
  EXPECT_EQ(rsp->TLS->negotiatedProtocol, "h3");
  EXPECT_FALSE(rsp->Uncompressed);
  auto [body, err] = readAll(*rsp->Body);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(err, ErrEOF);
  EXPECT_FALSE(rsp->Body->Close());

  // A GET without body: the HEADERS frame, then the FIN, and no DATA frame.
  auto s = f.stream();
  auto frames = framesOf(s->written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x1u);
  // With no body and without DontCloseRequestStream, the send side is closed right after the
  // header, before the response is read.
  EXPECT_TRUE(s->finSent());
  EXPECT_EQ(requestFields(*s)[2], (HeaderField{":path", "/a?b=1"}));
  // Closing after the end sends nothing more than the read side's stop.
  EXPECT_TRUE(s->writeCancels().empty());
}

TEST(ClientRequest, ContentLengths) {
  struct row {
    std::vector<HeaderField> fields;
    Bytes body;
    int64_t want;
  };
  // The expected lengths follow two paths. Normally doRequest sets -1 and then takes the value of
  // a single Content-Length field; the repeated equal lengths still give 3, so they must reach it
  // as one value. For a 204, or when Transfer-Encoding is present, it leaves the parser's result
  // alone: 0 without a Content-Length, 3 with one. That is why the last row wants 0, not -1,
  // although its body has three bytes.
  const row rows[] = {
      {{{":status", "204"}}, {}, 0},
      {{{":status", "200"}}, str2b("abc"), -1},
      {{{":status", "200"}, {"content-length", "3"}}, str2b("abc"), 3},
      {{{":status", "200"}, {"content-length", "3"}, {"content-length", "3"}}, str2b("abc"), 3},
      {{{":status", "200"}, {"content-length", "3"}, {"transfer-encoding", "x"}}, str2b("abc"), 3},
      {{{":status", "200"}, {"transfer-encoding", "x"}}, str2b("abc"), 0},
  };
  for (const row& r : rows) {
    fixture f;
    f.serverBytes = cat({headersOf(r.fields), r.body.empty() ? Bytes{} : dataOf(r.body)});
    Request req = get();
    auto rsp = f.c->RoundTripOpt(req, {});
    ASSERT_TRUE(rsp.ok()) << rsp.error().message();
    EXPECT_EQ(rsp->ContentLength, r.want) << r.fields.size();
    auto [body, err] = readAll(*rsp->Body);
    EXPECT_EQ(body, std::string(r.body.begin(), r.body.end()));
    EXPECT_EQ(err, ErrEOF);
  }
}

TEST(ClientRequest, FailuresAndTheirCodes) {
  // A field section the decoder refuses: a reference to the dynamic table.
  Bytes dynamic;
  // The declared length matches the three bytes appended next, so the section is read whole and
  // the failure comes from the decoder, not from a short read.
  headersFrame{.Length = 3}.Append(dynamic);
  dynamic.insert(dynamic.end(), {0x01, 0x00, 0x80});
  struct row {
    const char* name;
    Bytes in;
    // Zero selects the client's default limit, since only a positive option is used.
    int64_t maxHeaderBytes;
    std::string wantErr;  // a prefix
    // No row sets both this and wantClose. The one left empty is checked too: that action must not
    // have happened.
    std::optional<ErrCode> wantStreamReset;
    std::optional<ErrCode> wantClose;
    // "*" stands for the returned error's own message, for the decoder failure whose text the test
    // leaves open. Its empty wantErr prefix likewise accepts any message.
    std::string wantReason;
  };
  // Where the bytes stop decides the error. Nothing at all gives a plain EOF, a type without a
  // length ends inside a frame, and a header announcing five bytes followed by two fails in
  // readFull, which turns the end into "unexpected EOF" and the code into H3_REQUEST_INCOMPLETE.
  // In the last row the 103 is accepted and the loop asks for another frame, so it ends with the
  // same EOF and code as the first row.
  const row rows[] = {
      {"no frame at all", {}, 0, "EOF", ErrCodeFrameError, {}, ""},
      {"first frame cut short",
       {0x01},
       0,
       "stream ended inside a frame",
       ErrCodeFrameError,
       {},
       ""},
      {"DATA first",
       dataOf(str2b("x")),
       0,
       "expected first frame to be a HEADERS frame",
       {},
       ErrCodeFrameUnexpected,
       "expected first frame to be a HEADERS frame"},
      {"SETTINGS on a request stream",
       {0x04, 0x00},
       0,
       "expected first frame to be a HEADERS frame",
       {},
       ErrCodeFrameUnexpected,
       "expected first frame to be a HEADERS frame"},
      {"HEADERS above the limit",
       headersOf({{":status", "200"}, {"x", "0123456789"}}),
       10,
       "HEADERS frame too large: ",
       ErrCodeFrameError,
       {},
       ""},
      {"field section cut short",
       {0x01, 0x05, 0x00, 0x00},
       0,
       "unexpected EOF",
       ErrCodeRequestIncomplete,
       {},
       ""},
      {"QPACK refuses the section", dynamic, 0, "", {}, ErrCodeGeneralProtocolError, "*"},
      {"no status",
       headersOf({{"x-a", "1"}}),
       0,
       "missing status field",
       ErrCodeMessageError,
       {},
       ""},
      {"request pseudo-header",
       headersOf({{":status", "200"}, {":path", "/"}}),
       0,
       "invalid response pseudo header: :path",
       ErrCodeMessageError,
       {},
       ""},
      {"pseudo-header after a field",
       headersOf({{"x-a", "1"}, {":status", "200"}}),
       0,
       "received pseudo header :status after a regular header field",
       ErrCodeMessageError,
       {},
       ""},
      {"upper-case name",
       headersOf({{":status", "200"}, {"X-A", "1"}}),
       0,
       "header field is not lower-case: X-A",
       ErrCodeMessageError,
       {},
       ""},
      {"repeated status",
       headersOf({{":status", "200"}, {":status", "404"}}),
       0,
       "duplicate pseudo header: :status",
       ErrCodeMessageError,
       {},
       ""},
      {"status not a number",
       headersOf({{":status", "2x0"}}),
       0,
       "invalid status code: parsing \"2x0\": invalid syntax",
       ErrCodeMessageError,
       {},
       ""},
      {"contradicting lengths",
       headersOf({{":status", "200"}, {"content-length", "1"}, {"content-length", "2"}}),
       0,
       "contradicting content lengths (1 and 2)",
       ErrCodeMessageError,
       {},
       ""},
      {"negative length",
       headersOf({{":status", "200"}, {"content-length", "-1"}}),
       0,
       "invalid content length: parsing \"-1\": invalid syntax",
       ErrCodeMessageError,
       {},
       ""},
      {"final status missing after an interim one",
       headersOf({{":status", "103"}}),
       0,
       "EOF",
       ErrCodeFrameError,
       {},
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f({.MaxHeaderBytes = r.maxHeaderBytes});
    f.serverBytes = r.in;
    Request req = get();
    auto rsp = f.c->RoundTripOpt(req, {});
    ASSERT_FALSE(rsp.ok());
    EXPECT_TRUE(rsp.error().message().starts_with(r.wantErr)) << rsp.error().message();
    auto s = f.stream();
    if (r.wantStreamReset) {
      // Comparing the whole list also proves that the stream was reset once, not repeatedly.
      EXPECT_EQ(s->writeCancels(), std::vector<StreamErrorCode>{*r.wantStreamReset});
    } else {
      EXPECT_TRUE(s->writeCancels().empty());
    }
    auto closes = f.dialer.conn->closes();
    if (r.wantClose) {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].code, *r.wantClose);
      EXPECT_EQ(closes[0].reason, r.wantReason == "*" ? rsp.error().message() : r.wantReason);
    } else {
      EXPECT_TRUE(closes.empty());
    }
    // The watcher is gone with the failed request.
    EXPECT_TRUE(s->readCancels().empty());
  }
}

TEST(ClientRequest, BodyFailures) {
  struct row {
    const char* name;
    Bytes in;
    std::string wantErr;
    // 0x10e is H3_MESSAGE_ERROR. The same list is expected on the send side and, before Close adds
    // its own entry, on the read side.
    std::vector<StreamErrorCode> wantResets;  // each direction once
    std::optional<ErrCode> wantClose;
  };
  const Bytes ok5 = headersOf({{":status", "200"}, {"content-length", "5"}});
  const Bytes ok = headersOf({{":status", "200"}});
  const row rows[] = {
      {"longer than its length",
       cat({ok5, dataOf(str2b("abcdef"))}),
       "peer sent too much data",
       {0x10e},
       {}},
      {"longer in a second frame",
       cat({ok5, dataOf(str2b("abcde")), dataOf(str2b("f"))}),
       "peer sent too much data",
       {0x10e},
       {}},
      {"shorter than its length",
       cat({ok5, dataOf(str2b("abc"))}),
       "peer sent too little data",
       {0x10e},
       {}},
      {"SETTINGS inside the body",
       cat({ok, dataOf(str2b("a")), Bytes{0x04, 0x00}}),
       "peer sent an unexpected frame: settingsFrame",
       {},
       ErrCodeFrameUnexpected},
      {"end inside a DATA frame",
       cat({ok, Bytes{0x00, 0x05, 'a'}}),
       "stream ended inside a frame",
       {},
       ErrCodeFrameError},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    f.serverBytes = r.in;
    Request req = get();
    auto rsp = f.c->RoundTripOpt(req, {});
    // The header section is good in every row, so the request itself succeeds; the fault appears
    // only when the body is read.
    ASSERT_TRUE(rsp.ok()) << rsp.error().message();
    // A two-byte buffer spreads the longer bodies over several reads: six bytes against a length
    // of five need at least three, so the excess is met after good data has already been handed
    // out.
    auto [body, err] = readAll(*rsp->Body, 2);
    EXPECT_EQ(err.message(), r.wantErr);
    auto s = f.stream();
    EXPECT_EQ(s->writeCancels(), r.wantResets);
    // Reading ended the request: closing only stops reading, and the watcher is gone.
    auto readCancels = r.wantResets;
    // Close stops reading with 0x10c, H3_REQUEST_CANCELLED. After a length failure the read side
    // therefore shows 0x10e and then 0x10c; after a connection close it shows 0x10c alone.
    readCancels.push_back(0x10c);
    (void)rsp->Body->Close();
    EXPECT_EQ(s->readCancels(), readCancels);
    auto closes = f.dialer.conn->closes();
    if (r.wantClose) {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].code, *r.wantClose);
      // Body failures close the connection through the callback given to newStream, which passes
      // an empty text. Failures inside doRequest send the error's message instead.
      EXPECT_EQ(closes[0].reason, "");
    } else {
      EXPECT_TRUE(closes.empty());
    }
  }
}

TEST(ClientRequest, Gzip) {
  // The text is far larger than readAll's 4096-byte buffer, so the decompressed body takes at
  // least 25 reads, although the packed data is small.
  const std::string text(100000, 'z');
  const Bytes packed = gzipOf(text);
  // The Content-Length counts packed bytes. The length check sits below the gzip reader and sees
  // the data as it arrived, so it must be satisfied by packed.size(), not by the 100000 bytes the
  // caller reads.
  const Bytes response = cat({headersOf({{":status", "200"},
                                         {"content-encoding", "gzip"},
                                         {"content-length", std::to_string(packed.size())}}),
                              dataOf(packed)});
  {
    // Asked for by the client: decompressed, the encoding and length fields removed.
    fixture f;
    f.serverBytes = response;
    Request req = get();
    auto rsp = f.c->RoundTripOpt(req, {});
    ASSERT_TRUE(rsp.ok()) << rsp.error().message();
    EXPECT_TRUE(rsp->Uncompressed);
    EXPECT_EQ(rsp->ContentLength, -1);
    EXPECT_FALSE(rsp->Header.Has("Content-Encoding"));
    EXPECT_FALSE(rsp->Header.Has("Content-Length"));
    auto [body, err] = readAll(*rsp->Body);
    EXPECT_EQ(body, text);
    EXPECT_EQ(err, ErrEOF);
    EXPECT_EQ(requestFields(*f.stream())[4], (HeaderField{"accept-encoding", "gzip"}));
  }
  {
    // Asked for by the caller: the body stays as it came.
    fixture f;
    f.serverBytes = response;
    Request req = get();
    // Any Accept-Encoding set by the caller turns the client's own gzip request off, and with it
    // the decompression, even though the response is encoded in the same way.
    req.Header.Set("Accept-Encoding", "gzip");
    auto rsp = f.c->RoundTripOpt(req, {});
    ASSERT_TRUE(rsp.ok());
    EXPECT_FALSE(rsp->Uncompressed);
    EXPECT_EQ(rsp->Header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(rsp->ContentLength, int64_t(packed.size()));
    auto [body, err] = readAll(*rsp->Body);
    EXPECT_EQ(body, std::string(packed.begin(), packed.end()));
  }
  // Never asked for with DisableCompression, a Range, or HEAD.
  for (int i = 0; i < 3; i++) {
    // Each round sets one of the three conditions: the option for 0, a Range field for 1, the HEAD
    // method for 2.
    fixture f({.DisableCompression = i == 0});
    f.serverBytes = headersOf({{":status", "200"}});
    Request req = get();
    if (i == 1) req.Header.Set("Range", "bytes=0-1");
    if (i == 2) req.Method = "HEAD";
    auto rsp = f.c->RoundTripOpt(req, {});
    ASSERT_TRUE(rsp.ok());
    for (const HeaderField& hf : requestFields(*f.stream()))
      EXPECT_NE(hf.Name, "accept-encoding") << i;
  }
  {
    // A body that is not gzip after all fails on its first read, and keeps failing.
    fixture f;
    f.serverBytes = cat(
        {headersOf({{":status", "200"}, {"content-encoding", "gzip"}}), dataOf(str2b("plain"))});
    Request req = get();
    auto rsp = f.c->RoundTripOpt(req, {});
    ASSERT_TRUE(rsp.ok());
    Bytes buf(100);
    // RoundTripOpt succeeded because it only wraps the body in the gzip reader; the data is first
    // examined by this read.
    IOResult r = rsp->Body->Read(buf);
    EXPECT_EQ(r.err, platform::http::ErrGzipHeader);
    EXPECT_EQ(rsp->Body->Read(buf).err, platform::http::ErrGzipHeader);
  }
}

TEST(ClientRequest, InterimResponsesAreReadPast) {
  fixture f;
  f.serverBytes =
      cat({headersOf({{":status", "100"}}),
           headersOf({{":status", "103"}, {"link", "</s.css>; rel=preload"}}),
           headersOf({{":status", "200"}, {"content-length", "2"}}), dataOf(str2b("ok"))});
  Request req = get();
  auto rsp = f.c->RoundTripOpt(req, {});
  ASSERT_TRUE(rsp.ok()) << rsp.error().message();
  EXPECT_EQ(rsp->StatusCode, 200);
  // Each parsed field section replaces the whole response, so nothing from the 103 may remain in
  // the final one.
  EXPECT_FALSE(rsp->Header.Has("Link"));
  auto [body, err] = readAll(*rsp->Body);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(err, ErrEOF);
}

TEST(ClientRequest, ResponsesWithoutContentIgnoreTheirLength) {
  // A HEAD's Content-Length, and a 304's, describe the response a GET would get.
  for (const auto& [method, status] :
       {std::pair{"HEAD", "200"}, std::pair{"GET", "304"}, std::pair{"GET", "204"}}) {
    fixture f;
    // The server declares 1000 bytes and ends the stream without sending any. If the length were
    // enforced here, the first read would report too little data and reset the stream; doRequest
    // leaves the limit out for HEAD, 204 and 304.
    f.serverBytes = headersOf({{":status", status}, {"content-length", "1000"}});
    Request req = get();
    req.Method = method;
    auto rsp = f.c->RoundTripOpt(req, {});
    ASSERT_TRUE(rsp.ok()) << rsp.error().message();
    auto [body, err] = readAll(*rsp->Body);
    EXPECT_EQ(body, "") << method << " " << status;
    EXPECT_EQ(err, ErrEOF) << method << " " << status;
    EXPECT_TRUE(f.stream()->writeCancels().empty());
  }
}

TEST(ClientRequest, ZeroRTTGoesOutBeforeTheHandshake) {
  fixture f;
  // The connection can still be replaced here because the client dials in its first request, not
  // when it is built. The fixture's callback belongs to the old connection, so the new one needs
  // its own. Passing false leaves the handshake open.
  f.dialer.conn = std::make_shared<fakeConn>(false);
  f.dialer.conn->newStream = [] { return answered(headersOf({{":status", "200"}})); };
  Request req = get();
  req.Method = std::string(MethodGet0RTT);
  auto rsp = f.c->RoundTripOpt(req, {});
  ASSERT_TRUE(rsp.ok()) << rsp.error().message();
  // RoundTripOpt rewrites the method in the caller's own request. Sending the same object again
  // would be a plain GET that waits for the handshake.
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(requestFields(*f.stream())[1], (HeaderField{":method", "GET"}));

  // A plain GET waits for the handshake.
  Request second = get();
  std::atomic<bool> done{false};
  std::jthread t([&] {
    auto r = f.c->RoundTripOpt(second, {});
    EXPECT_TRUE(r.ok());
    done = true;
  });
  // Gives the thread time to get past the wait if it wrongly could. A slow thread cannot make the
  // next two checks fail, since it would not have opened a stream either.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_EQ(f.dialer.conn->opened(), 1);
  // Ends the context RoundTripOpt is waiting on, which lets the thread go on and open the second
  // stream.
  f.dialer.conn->completeHandshake();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(f.dialer.conn->opened(), 2);

  // A request whose context ends while it waits fails with the context's error.
  fixture g;
  // Needs no stream callback, because this request must fail before a stream is opened. The
  // handshake never completes here, so only the cancellation can end the wait.
  g.dialer.conn = std::make_shared<fakeConn>(false);
  auto [ctx, cancel] = platform::task::WithCancel(platform::task::Background());
  Request third = get();
  third.Context = ctx;
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto r = g.c->RoundTripOpt(third, {});
  ASSERT_FALSE(r.ok());
  // When the wait is over and the handshake is still open, the request's context must have ended
  // it, so its error is returned.
  EXPECT_EQ(r.error(), platform::task::ErrCanceled);
  EXPECT_EQ(g.dialer.conn->opened(), 0);
}

TEST(ClientRequest, CancellingTheContextResetsTheStream) {
  fixture f;
  f.serverBytes = cat({headersOf({{":status", "200"}}), dataOf(str2b("part"))});
  // Without the FIN the body stays open after "part", so the request is still running when the
  // context ends.
  f.serverFin = false;
  auto [ctx, cancel] = platform::task::WithCancel(platform::task::Background());
  Request req = get();
  req.Context = ctx;
  auto rsp = f.c->RoundTripOpt(req, {});
  ASSERT_TRUE(rsp.ok());
  Bytes buf(100);
  EXPECT_EQ(rsp->Body->Read(buf).n, 4u);
  cancel();
  auto s = f.stream();
  // There is no wait between cancel() and these checks: both directions have to be reset by the
  // time cancel() returns.
  EXPECT_EQ(s->writeCancels(), std::vector<StreamErrorCode>{0x10c});
  EXPECT_EQ(s->readCancels(), std::vector<StreamErrorCode>{0x10c});
  IOResult r = rsp->Body->Read(buf);
  ASSERT_TRUE(r.err);
  // The reader sees the reset of the stream, not the context's error.
  EXPECT_NE(As<StreamError>(r.err), nullptr);

  // Once the body ended, the context's end no longer touches the stream.
  fixture g;
  g.serverBytes = headersOf({{":status", "200"}});
  auto [ctx2, cancel2] = platform::task::WithCancel(platform::task::Background());
  Request req2 = get();
  req2.Context = ctx2;
  auto rsp2 = g.c->RoundTripOpt(req2, {});
  ASSERT_TRUE(rsp2.ok());
  // Reading to the end is what releases the watcher. Without this step cancel2() would find the
  // request still open and reset the stream.
  EXPECT_EQ(readAll(*rsp2->Body).second, ErrEOF);
  cancel2();
  EXPECT_TRUE(g.stream()->writeCancels().empty());
  EXPECT_TRUE(g.stream()->readCancels().empty());

  // A context that ended before the stream opened fails the request at once.
  fixture h;
  auto [ctx3, cancel3] = platform::task::WithCancel(platform::task::Background());
  cancel3();
  Request req3 = get();
  req3.Context = ctx3;
  // Dialing, the handshake wait and opening the stream all depend on the context; whichever
  // notices first, the caller must get the context's own error.
  auto rsp3 = h.c->RoundTripOpt(req3, {});
  ASSERT_FALSE(rsp3.ok());
  EXPECT_EQ(rsp3.error(), platform::task::ErrCanceled);
}

TEST(ClientRequest, DontCloseRequestStream) {
  fixture f;
  f.serverBytes = headersOf({{":status", "200"}});
  auto [ctx, cancel] = platform::task::WithCancel(platform::task::Background());
  Request req = get();
  req.Context = ctx;
  // With this option the response body is not given the watcher. RoundTripOpt drops it before
  // returning, and the send side is left open for the caller.
  auto rsp = f.c->RoundTripOpt(req, {.DontCloseRequestStream = true});
  ASSERT_TRUE(rsp.ok());
  auto s = f.stream();
  EXPECT_FALSE(s->finSent());
  cancel();  // the request was finished when the response header came
  EXPECT_TRUE(s->writeCancels().empty());
  EXPECT_TRUE(s->readCancels().empty());
}

// Request bodies go out from a task of their own; the stream's send side ends after them.
TEST(ClientRequest, RequestBodies) {
  struct row {
    const char* name;
    Bytes body;
    int64_t contentLength;
    Error end;
    std::vector<size_t> wantFrames;  // DATA payload sizes
    bool wantFin;
    std::vector<StreamErrorCode> wantResets;
  };
  // A ContentLength of 0 with a body counts as unknown, so everything is copied in pieces of at
  // most 8192 bytes: 20000 is 8192 + 8192 + 3616. With 5 declared and 10 present, five bytes go
  // out, the other five are only counted, and 10 != 5 resets the stream. With 10 declared and 5
  // present, the sum of 5 does the same. Neither may end in a FIN, which would make the request
  // look complete.
  const row rows[] = {
      {"unknown length", Bytes(20000, 'a'), 0, ErrEOF, {8192, 8192, 3616}, true, {}},
      {"declared length", Bytes(10, 'a'), 10, ErrEOF, {10}, true, {}},
      {"longer than declared", Bytes(10, 'a'), 5, ErrEOF, {5}, false, {0x10c}},
      {"shorter than declared", Bytes(5, 'a'), 10, ErrEOF, {5}, false, {0x10c}},
      // The reset comes first: the bytes that came with the error are not sent.
      {"read error", Bytes(3, 'a'), 0, NewError("disk on fire"), {}, false, {0x10c}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    f.serverBytes = headersOf({{":status", "200"}});
    Request req = get();
    req.Method = "POST";
    auto body = std::make_shared<testBody>(r.body, r.end);
    req.Body = body;
    req.ContentLength = r.contentLength;
    auto rsp = f.c->RoundTripOpt(req, {});
    ASSERT_TRUE(rsp.ok()) << rsp.error().message();
    auto s = f.stream();
    // The body goes out in its own task, so RoundTripOpt may return before it is done. Waiting
    // here has to come before Close, because closing the connection would fail writes still under
    // way.
    ASSERT_TRUE(s->waitSendDone());
    (void)f.c->Close();  // joins the body task
    // The body is closed when sendRequestBody returns, on success and on failure alike. The join
    // just before makes sure that has happened.
    EXPECT_TRUE(body->closed);
    EXPECT_EQ(s->finSent(), r.wantFin);
    EXPECT_EQ(s->writeCancels(), r.wantResets);
    auto frames = framesOf(s->written());
    std::vector<size_t> sizes;
    // Frame 0 is the HEADERS frame; the rest must be DATA, one for each write of the copy loop.
    for (size_t i = 1; i < frames.size(); i++) {
      EXPECT_EQ(frames[i].first, 0x0u);
      sizes.push_back(frames[i].second.size());
    }
    EXPECT_EQ(sizes, r.wantFrames);
  }
}

TEST(ClientRequest, ABlockedBodyEndsWithTheClient) {
  fixture f;
  f.serverBytes = headersOf({{":status", "200"}});
  // Replaces the fixture's callback, because the stream must stop accepting writes. It sends no
  // FIN either: RoundTripOpt needs only the response header to return.
  f.dialer.conn->newStream = [&f] {
    auto p = std::make_shared<pipeStream>();
    p->serverWrite(f.serverBytes);
    p->blockWritesAfter(1);  // the header, then no credit
    return p;
  };
  Request req = get();
  req.Method = "PUT";
  auto body = std::make_shared<testBody>(Bytes(100, 'a'));
  req.Body = body;
  auto rsp = f.c->RoundTripOpt(req, {});
  ASSERT_TRUE(rsp.ok()) << rsp.error().message();
  // Close joins the body task, which is stuck in Write. It can return only if the connection is
  // closed before the join; in the other order this line would hang.
  EXPECT_FALSE(f.c->Close());  // returns: the closed connection fails the blocked write
  // The failed write makes sendRequestBody return early, and the body is still closed on that
  // path.
  EXPECT_TRUE(body->closed);
}

}  // namespace
}  // namespace quic::http3
