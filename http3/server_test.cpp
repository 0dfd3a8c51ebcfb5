/*
 * Drives the HTTP/3 server over fake QUIC connections and checks what it writes, resets, cancels
 * and closes. Most tests build a fixture, which hands the server a connection; they then play the
 * peer by pushing raw bytes into streams, and let the fake loop run with Sync. Requests finish on
 * handler threads, so those tests first wait with waitDone and only then look at the stream's
 * recorded outcome or decode its frames. Work on unidirectional streams is settled by Sync alone.
 * The last tests leave streams aside and check the listener's life cycle, the QUIC configuration
 * and the TLS configuration.
 */
#include "http3/server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http3/server_fakes_test.h"
#include "http3/server_frames_test.h"
#include "platform/http/errors.h"
#include "platform/log/log_capture.h"
#include "quicvarint/varint.h"

namespace quic::http3 {
namespace {

namespace http = platform::http;
using platform::qpack::HeaderField;
using Fields = std::vector<HeaderField>;
using Bytes = std::vector<uint8_t>;

// The pseudo-header fields come first and `more` is appended behind them, so a row can add an
// ordinary field or repeat a pseudo-header. :method stays at index 0, which ResponseLengths relies
// on to replace it.
Fields get(std::string path = "/", Fields more = {}) {
  Fields f{{":method", "GET"},
           {":scheme", "https"},
           {":authority", "example.com"},
           {":path", std::move(path)}};
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Encodes the numbers as QUIC variable-length integers, back to back. Values below 64 take one
// byte, so {0x21, 3} gives 21 03; 8193 takes two (60 01) and 1 << 20 takes four.
Bytes varints(std::initializer_list<uint64_t> vs) {
  Bytes b;
  for (uint64_t v : vs)
    quicvarint::Append(b, v);
  return b;
}

// Reads the whole body, then answers "ok".
void readAllThenOK(http::ResponseWriter& w, http::Request& r) {
  // Seven bytes is small on purpose of coverage: a longer body needs several reads.
  std::vector<uint8_t> buf(7);
  for (;;) {
    IOResult res = r.Body->Read(buf);
    // EOF and a broken body end the loop alike, and "ok" is written in both cases. What a row with
    // a bad body observes is therefore the server's reaction, not the handler's.
    if (res.err) break;
  }
  (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ok"), 2));
}

// A server over one fake connection. The connection is closed (by the peer) before the fakes
// go, so that the callbacks it holds let go of the server's state.
struct fixture {
  // Members are destroyed in reverse order: conn goes first, then srv, and the loop that conn was
  // built on goes last. Keep this order when adding members.
  fakeLoop loop;
  Server srv;
  std::shared_ptr<fakeServerConn> conn;

  explicit fixture(const std::function<void(Server&)>& setup = {}) {
    srv.logger = utils::Logger();
    srv.MaxHandlers = 4;
    srv.Handler = std::make_shared<http::HandlerFunc>(readAllThenOK);
    // Runs after the defaults are set and before the connection is handed over, so a test can
    // override the handler, the limits or the logger in time.
    if (setup) setup(srv);
    conn = std::make_shared<fakeServerConn>(loop);
    // handleConn returns while the connection is still in use; the requests are opened after the
    // constructor is done.
    EXPECT_FALSE(srv.handleConn(conn));
  }
  ~fixture() {
    conn->PeerClose(0x100);
    // Gives the callbacks set off by the close their turn before the members are destroyed.
    loop.Sync();
  }

  // A request stream carrying b, ended with FIN.
  std::shared_ptr<fakePeerStream> request(const Bytes& b, bool fin = true) {
    auto s = conn->OpenStream2();
    s->Send(b);
    // With fin = false the peer's side stays open, so the server has to act on the bytes it
    // already has instead of on the end of the stream.
    if (fin) s->Fin();
    return s;
  }
  // Waits for the request stream's send side to finish (or the connection to close).
  void waitDone(const std::shared_ptr<fakePeerStream>& s) {
    // A connection error may leave the request stream unfinished, so a closed connection ends the
    // wait too. The expectation doesn't stop the test; after a timeout the caller's checks still
    // run.
    EXPECT_TRUE(eventually([&] { return s->Finished() || conn->Closed(); }));
    loop.Sync();
  }
};

TEST(Server, TheControlStreamCarriesExactlyTheDefaultSettings) {
  struct row {
    const char* name;
    std::function<void(Server&)> setup;
    Bytes want;
  };
  // The wanted bytes are the stream type 0x00, the SETTINGS frame type 0x04, the payload length,
  // then pairs of identifier and value. One enabled setting gives length 2, as in 33 01.
  for (const row& r : std::vector<row>{
           {"defaults", {}, {0x00, 0x04, 0x00}},
           {"datagrams",
            [](Server& s) { s.EnableDatagrams = true; },
            {0x00, 0x04, 0x02, 0x33, 0x01}},
           {"another setting",
            [](Server& s) {
              s.AdditionalSettings = {{0x21, 7}};
            },
            {0x00, 0x04, 0x02, 0x21, 0x07}},
       }) {
    SCOPED_TRACE(r.name);
    fixture f(r.setup);
    // Must be an ASSERT, since the next lines dereference the stream.
    ASSERT_NE(f.conn->Control(), nullptr);
    EXPECT_EQ(f.conn->Control()->Written(), r.want);
    // The control stream has to stay open for as long as the connection does.
    EXPECT_FALSE(f.conn->Control()->Closed());
  }
}

TEST(Server, AControlStreamThatCannotBeOpenedFailsTheConnection) {
  fakeLoop loop;
  Server srv;
  srv.logger = utils::Logger();
  auto conn = std::make_shared<fakeServerConn>(loop);
  // The failure is set before handleConn, which opens the stream. The error it returns carries a
  // prefix in its message and still unwraps to this one.
  conn->openUniErr = NewError("too many open streams");
  Error err = srv.handleConn(conn);
  EXPECT_EQ(err.message(), "opening the control stream failed: too many open streams");
  EXPECT_EQ(err.unwrap(), conn->openUniErr);
}

// What the peer does, and what the server must answer. The subject is the stream whose fate
// the row checks: a request stream, or one of the peer's unidirectional streams.
struct errorRow {
  const char* name;
  std::function<void(Server&)> setup;
  // Plays the peer's part and returns the subject. It runs after the server has taken the
  // connection.
  std::function<std::shared_ptr<fakePeerStream>(fixture&)> peer;
  bool request;  // the subject is a request stream (its outcome comes from a handler thread)
  // Left empty, it demands that no reset happened, since the test compares the optional itself.
  // The same goes for cancel and conn.
  std::optional<uint64_t> reset;   // the subject's send side
  std::optional<uint64_t> cancel;  // the subject's read side
  bool fin = false;
  std::optional<uint64_t> conn;  // the connection, closed by the server
  // The default is compared like any other text: a row that expects a close but names no reason
  // requires an empty one.
  std::string reason = "";       // "*": any
};

// b starts with the stream type. No FIN is sent by default, so a control stream isn't ended by
// accident.
std::shared_ptr<fakePeerStream> uni(fixture& f, const Bytes& b, bool fin = false) {
  auto s = f.conn->OpenUni();
  s->Send(b);
  if (fin) s->Fin();
  return s;
}

TEST(Server, ErrorTable) {
  const Bytes req = headersFrameOf(get());
  const Bytes settings = cat({varints({0x00}), {0x04, 0x00}});  // a control stream's start
  // The values after the peer function are, in order: request, reset, cancel, fin, conn, reason.
  // Trailing ones may be left out, and {} stands for "must not happen".
  const std::vector<errorRow> rows = {
      // Request streams.
      {"complete response", {}, [&](fixture& f) { return f.request(req); }, true, {}, 0x100, true},
      {"ends before any frame", {}, [](fixture& f) { return f.request({}); }, true, 0x10d},
      {"ends inside a frame header", {}, [](fixture& f) { return f.request({0x01}); }, true, 0x10d},
      {"ends inside the field section",
       {},
       [&](fixture& f) { return f.request(Bytes(req.begin(), req.end() - 1)); },
       true,
       0x10d},
      {"reset before HEADERS",
       {},
       [](fixture& f) {
         // Only a frame type, without its length, arrives before the reset. The server answers
         // with its own code 0x10d and doesn't echo the peer's 0x10c.
         auto s = f.request({0x01}, false);
         s->Reset(0x10c);
         return s;
       },
       true,
       0x10d},
      {"first frame DATA",
       {},
       [](fixture& f) { return f.request(dataFrameOf("x")); },
       true,
       {},
       {},
       false,
       0x105,
       "expected first frame to be a HEADERS frame"},
      {"first frame SETTINGS",
       {},
       [](fixture& f) {
         // A complete, empty SETTINGS frame: it is well formed but out of place, which costs the
         // whole connection.
         return f.request({0x04, 0x00});
       },
       true,
       {},
       {},
       false,
       0x105,
       "expected first frame to be a HEADERS frame"},
      {"first frame SETTINGS above 8192 bytes",
       {},
       [](fixture& f) {
         // The declared length is one above 8192 and no payload follows. Unlike the small SETTINGS
         // frame above, this ends in a reset of the stream, and the connection stays up.
         return f.request(varints({0x04, 8193}));
       },
       true,
       0x10d},
      {"reserved frames before HEADERS are read past",
       {},
       [&](fixture& f) {
         // Type 0x21 with length 3 and its payload 1, 2, 3 has to be skipped exactly, or the
         // HEADERS frame behind it would be read from the wrong place.
         return f.request(cat({varints({0x21, 3}), {1, 2, 3}, req}));
       },
       true,
       {},
       0x100,
       true},
      {"HEADERS above MaxHeaderBytes", [](Server& s) { s.MaxHeaderBytes = 64; },
       [](fixture& f) { return f.request(headersFrameOf(get("/" + std::string(100, 'a')))); }, true,
       0x106},
      {"HEADERS one byte above the default limit",
       {},
       [](fixture& f) {
         // Neither payload nor FIN is sent, so the reset can only come from the declared length,
         // 1048577.
         return f.request(varints({0x01, (1 << 20) + 1}), false);
       },
       true,
       0x106},
      {"HEADERS of the default limit are read",
       {},
       [](fixture& f) {
         // Exactly 1048576 zero bytes of payload. They aren't a valid request, so the connection
         // is closed with 0x101; a refusal for size would have been a stream reset with 0x106. The
         // different outcome shows that the limit itself is still allowed.
         Bytes b = varints({0x01, 1 << 20});
         b.resize(b.size() + (1 << 20), 0x00);
         return f.request(b);
       },
       true,
       {},
       {},
       false,
       0x101,
       "*"},
      {"QPACK failure",
       {},
       [](fixture& f) {
         // A HEADERS frame of length 2 whose section starts with a nonzero Required Insert Count,
         // so it depends on dynamic table entries. Decoding errors hit the connection, not just
         // the stream.
         return f.request({0x01, 0x02, 0x01, 0x00});
       },
       true,
       {},
       {},
       false,
       0x101,
       "qpack: reference to the dynamic table, whose capacity is 0"},
      {"empty field section",
       {},
       [](fixture& f) {
         // Length 0: there isn't even a section prefix. This counts against the stream only,
         // unlike the QPACK failure above.
         return f.request({0x01, 0x00});
       },
       true,
       0x10e},
      {"field rule broken",
       {},
       [](fixture& f) {
         // Field names must be lower case in HTTP/3; "X-Up" breaks that although it decodes
         // without trouble.
         return f.request(headersFrameOf(get("/", {{"X-Up", "1"}})));
       },
       true,
       0x10e},
      {"repeated :path",
       {},
       [](fixture& f) {
         // get already supplies :path "/", so this one is the second.
         return f.request(headersFrameOf(get("/", {{":path", "/b"}})));
       },
       true,
       0x10e},
      {"SETTINGS in the body",
       {},
       [&](fixture& f) {
         // The request itself is whole; the misplaced frame comes where only the body may
         // continue. It closes the connection, as a misplaced first frame does, but with an empty
         // reason.
         return f.request(cat({req, {0x04, 0x00}}));
       },
       true,
       {},
       {},
       false,
       0x105,
       ""},
      {"body ends inside a DATA frame",
       {},
       [&](fixture& f) {
         // The DATA frame announces 5 bytes, and the stream ends after 2.
         return f.request(cat({req, {0x00, 0x05, 'a', 'b'}}));
       },
       true,
       {},
       {},
       false,
       0x106,
       ""},
      {"body longer than its Content-Length",
       {},
       [](fixture& f) {
         // Three bytes against a declared two. Both directions of the stream are given up with
         // 0x10e, and the connection survives.
         return f.request(
             cat({headersFrameOf(get("/", {{"content-length", "2"}})), dataFrameOf("abc")}));
       },
       true,
       0x10e,
       0x10e},
      {"body shorter than its Content-Length",
       {},
       [](fixture& f) {
         // Three bytes against a declared four: the shortage shows only once the stream has ended.
         return f.request(
             cat({headersFrameOf(get("/", {{"content-length", "4"}})), dataFrameOf("abc")}));
       },
       true,
       0x10e,
       0x10e},
      {"handler closes the body",
       [](Server& s) {
         // The request has no FIN here, so closing the body must tell the peer to stop sending.
         // The code is 0x10c, not the 0x100 used once a response is complete, and the response
         // still ends normally.
         s.Handler = std::make_shared<http::HandlerFunc>(
             [](http::ResponseWriter&, http::Request& r) { (void)r.Body->Close(); });
       },
       [&](fixture& f) { return f.request(req, false); },
       true,
       {},
       0x10c,
       true},
      {"handler fault",
       [](Server& s) {
         s.Handler = std::make_shared<http::HandlerFunc>([](http::ResponseWriter&, http::Request&) {
           throw http::HandlerFault(http::ErrAbortHandler);
         });
       },
       [&](fixture& f) { return f.request(req); }, true, 0x102, 0x100},
      {"handler writes less than it declared",
       [](Server& s) {
         s.Handler =
             std::make_shared<http::HandlerFunc>([](http::ResponseWriter& w, http::Request&) {
               // Ten bytes are promised and three written. The stream is reset instead of ended,
               // so the client can't take the short body for a complete one.
               w.Header().Set("Content-Length", "10");
               (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
             });
       },
       [&](fixture& f) { return f.request(req); }, true, 0x102, 0x100},
      // The peer's unidirectional streams.
      {"control: DATA first",
       {},
       [](fixture& f) {
         // The first 0x00 is the stream type; the other two are a DATA frame of length 0. Being
         // empty doesn't excuse it from coming before SETTINGS.
         return uni(f, {0x00, 0x00, 0x00});
       },
       false,
       {},
       {},
       false,
       0x10a},
      {"control: HEADERS first",
       {},
       [](fixture& f) {
         return uni(f, {0x00, 0x01, 0x00});
       },
       false,
       {},
       {},
       false,
       0x10a},
      {"control: ends before a frame",
       {},
       [](fixture& f) { return uni(f, {0x00}, true); },
       false,
       {},
       {},
       false,
       0x106},
      {"control: ends inside SETTINGS",
       {},
       [](fixture& f) {
         // SETTINGS announces 2 bytes; the identifier 0x21 arrives, its value doesn't.
         return uni(f, {0x00, 0x04, 0x02, 0x21}, true);
       },
       false,
       {},
       {},
       false,
       0x106},
      {"control: a duplicate setting",
       {},
       [](fixture& f) {
         // Identifier 0x21 appears twice, with the values 1 and 2.
         return uni(f, {0x00, 0x04, 0x04, 0x21, 0x01, 0x21, 0x02});
       },
       false,
       {},
       {},
       false,
       0x106},
      {"control: SETTINGS above 8192 bytes",
       {},
       [](fixture& f) {
         // The declared length alone is enough: no payload and no FIN are sent.
         return uni(f, cat({{0x00}, varints({0x04, 8193})}));
       },
       false,
       {},
       {},
       false,
       0x106},
      {"control: reset before a frame",
       {},
       [](fixture& f) {
         auto s = uni(f, {0x00});
         // Without this pause the reset could arrive before the server knows that this is a
         // control stream, and the row would test something else.
         f.loop.Sync();  // the type is read
         s->Reset(0x101);
         return s;
       },
       false,
       {},
       {},
       false,
       0x106},
      {"control: reserved frame, then SETTINGS",
       {},
       [&](fixture& f) {
         // The reserved frame is skipped and doesn't count as the first frame, so the SETTINGS
         // frame behind it is accepted.
         return uni(f, cat({{0x00}, varints({0x21, 2}), {9, 9}, {0x04, 0x00}}));
       },
       false},
      {"control: H3_DATAGRAM without QUIC datagram support",
       [](Server& s) { s.EnableDatagrams = true; },
       [](fixture& f) {
         // The peer announces H3_DATAGRAM (33 01) and the server wants datagrams too, but the QUIC
         // connection below doesn't offer them. The next row sends the same bytes to a server that
         // has them disabled, where the mismatch has no effect.
         return uni(f, {0x00, 0x04, 0x02, 0x33, 0x01});
       },
       false,
       {},
       {},
       false,
       0x109,
       "missing QUIC Datagram support"},
      {"control: H3_DATAGRAM while datagrams are not enabled",
       {},
       [](fixture& f) {
         return uni(f, {0x00, 0x04, 0x02, 0x33, 0x01});
       },
       false},
      {"second control stream",
       {},
       [&](fixture& f) {
         (void)uni(f, settings);
         // Lets the server register the first control stream, so that the returned one is
         // certainly the second.
         f.loop.Sync();
         return uni(f, settings);
       },
       false,
       {},
       {},
       false,
       0x103},
      {"push stream", {}, [](fixture& f) { return uni(f, {0x01}); }, false, {}, {}, false, 0x103},
      {"reserved stream type", {}, [](fixture& f) { return uni(f, {0x21}); }, false, {}, 0x103},
      {"QPACK encoder stream",
       {},
       [](fixture& f) {
         // A byte after the stream type must lead neither to a cancelled read nor to a closed
         // connection.
         return uni(f, {0x02, 0x3f});
       },
       false},
      {"QPACK decoder stream", {}, [](fixture& f) { return uni(f, {0x03}); }, false},
      {"stream type unreadable", {}, [](fixture& f) { return uni(f, {0x40}, true); }, false},
  };
  for (const errorRow& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own server and connection, since many rows end with the connection closed.
    fixture f(r.setup);
    auto s = r.peer(f);
    // Enough for the unidirectional streams. A request also needs its handler thread, hence the
    // extra wait.
    f.loop.Sync();
    if (r.request) f.waitDone(s);
    EXPECT_EQ(s->WriteReset(), r.reset);
    EXPECT_EQ(s->ReadCancel(), r.cancel);
    EXPECT_EQ(s->FinWritten(), r.fin);
    auto closed = f.conn->LocalClose();
    // Turned into an optional so that "still open" is compared as well: a row without a code fails
    // if the server closes the connection.
    EXPECT_EQ(closed ? std::optional<uint64_t>(closed->first) : std::nullopt, r.conn);
    if (closed && r.reason != "*") {
      EXPECT_EQ(closed->second, r.reason);
    }
  }
}

TEST(Server, TheDefaultHeaderLimitRefusesBeforeReadingThePayload) {
  fixture f;
  // The frame header is followed by 100 bytes of the payload it announces. All 100 must still be
  // unread after the reset, which proves that the length was judged first.
  auto s = f.request(cat({varints({0x01, (1 << 20) + 1}), Bytes(100, 0)}), false);
  f.waitDone(s);
  EXPECT_EQ(s->WriteReset(), 0x106u);
  EXPECT_EQ(s->Unread(), 100u);
}

TEST(Server, ARequestStreamWithoutFramesLeavesTheConnectionUp) {
  fixture f;
  auto bad = f.request({});
  f.waitDone(bad);
  EXPECT_EQ(bad->WriteReset(), 0x10du);
  // Sent on the same connection: the reset of the first stream must not affect its neighbours.
  auto good = f.request(headersFrameOf(get()));
  f.waitDone(good);
  EXPECT_TRUE(good->FinWritten());
  EXPECT_FALSE(f.conn->Closed());
}

// Bytes that trickle in one at a time are collected across notifications.
TEST(Server, ARequestArrivingByteByByte) {
  fixture f;
  auto s = f.conn->OpenStream2();
  // A reserved frame, HEADERS and DATA, so the splits fall inside frame headers, a skipped
  // payload, the field section and the body.
  const Bytes b = cat({varints({0x21, 2}), {7, 7}, headersFrameOf(get("/x")), dataFrameOf("body")});
  for (uint8_t c : b) {
    s->Send(Bytes{c});
    // Makes each byte a notification of its own; otherwise several could be waiting and be read
    // together.
    f.loop.Sync();
  }
  s->Fin();
  f.waitDone(s);
  EXPECT_TRUE(s->FinWritten());
  EXPECT_EQ(bodyOf(sentFrames(s->Written())), "ok");
}

// Sends one request and decodes the response. Only for handlers that end normally: it expects a
// FIN, so a reset stream fails the test here.
void serve(fixture& f, const Fields& fields, std::vector<sentFrame>* out) {
  auto s = f.request(headersFrameOf(fields));
  f.waitDone(s);
  EXPECT_TRUE(s->FinWritten());
  *out = sentFrames(s->Written());
}

TEST(Server, ResponseLengths) {
  struct row {
    const char* name;
    http::HandlerFunc::Func handler;
    std::string method;
    std::string status;
    std::string contentLength;  // "-" absent
    std::string body;
  };
  // The returned handler holds its own copy of the text, because it runs long after this call has
  // returned.
  auto writes = [](std::string s) {
    return [s](http::ResponseWriter& w, http::Request&) {
      (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
  };
  // With a small body the server can fill in Content-Length when the handler returns. At 5000
  // bytes the buffer overflows and HEADERS leaves before the total is known, so the field is
  // absent. HEAD counts what was written (5) without sending it; if nothing was written it makes
  // no claim, where GET says 0.
  for (const row& r : std::vector<row>{
           {"hello", writes("hello"), "GET", "200", "5", "hello"},
           {"nothing", [](http::ResponseWriter&, http::Request&) {}, "GET", "200", "0", ""},
           {"declared by the handler",
            [](http::ResponseWriter&w, http::Request&) {
              w.Header().Set("Content-Length", "3");
              (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
            },
            "GET", "200", "3", "abc"},
           {"larger than the buffer", writes(std::string(5000, 'z')), "GET", "200", "-",
            std::string(5000, 'z')},
           // RFC 9110 section 8.6: no Content-Length in a 204, none but the 200's in a 304.
           {"204", [](http::ResponseWriter&w, http::Request&) { w.WriteHeader(204); }, "GET", "204",
            "-", ""},
           {"304", [](http::ResponseWriter&w, http::Request&) { w.WriteHeader(304); }, "GET", "304",
            "-", ""},
           {"404 without body", [](http::ResponseWriter&w, http::Request&) { w.WriteHeader(404); },
            "GET", "404", "0", ""},
           {"HEAD, body written", writes("hello"), "HEAD", "200", "5", ""},
           {"HEAD, nothing written", [](http::ResponseWriter&, http::Request&) {}, "HEAD", "200",
            "-", ""},
       }) {
    SCOPED_TRACE(r.name);
    fixture f([&](Server& s) { s.Handler = std::make_shared<http::HandlerFunc>(r.handler); });
    std::vector<sentFrame> fr;
    Fields fields = get();
    // Index 0 is :method, by the order in which get builds the list.
    fields[0].Value = r.method;
    serve(f, fields, &fr);
    ASSERT_FALSE(fr.empty());
    EXPECT_EQ(fr[0].field(":status"), r.status);
    bool missing = false;
    const std::string cl = fr[0].field("content-length", &missing);
    // "-" keeps an absent field apart from one with an empty value.
    EXPECT_EQ(missing ? "-" : cl, r.contentLength);
    EXPECT_EQ(bodyOf(fr), r.body);
  }
}

// The whole response of a handler that sets nothing (but suppresses Date): 200 is d9 and
// "content-length: 0" is c4 in the static table.
TEST(Server, TheEmptyResponseOnTheWire) {
  fixture f([](Server& s) {
    s.Handler = std::make_shared<http::HandlerFunc>(
        [](http::ResponseWriter& w, http::Request&) { w.Header().SetValues("Date", {}); });
  });
  auto s = f.request(headersFrameOf(get()));
  f.waitDone(s);
  // A HEADERS frame of length 4: two zero bytes of section prefix, then one byte for each field.
  // No DATA frame follows, not even an empty one.
  EXPECT_EQ(s->Written(), (Bytes{0x01, 0x04, 0x00, 0x00, 0xd9, 0xc4}));
}

TEST(Server, TheRequestAsTheHandlerSeesIt) {
  http::Request seen;
  const Server* server = nullptr;
  fixture f([&](Server& s) {
    s.Handler = std::make_shared<http::HandlerFunc>([&](http::ResponseWriter&, http::Request& r) {
      // Copied because the request is examined after the handler is done. serve waits for the end
      // of the response, so the checks below don't race with this write.
      seen = r;
      // The context stores a Server*, so Value yields a pointer to that pointer, or null if the
      // key is absent.
      const auto* p = r.Context.Value<Server*>(&ServerContextKey);
      server = p ? *p : nullptr;
    });
  });
  std::vector<sentFrame> fr;
  serve(f, get("/a/b.txt?x=1", {{"user-agent", "t"}}), &fr);
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Host, "example.com");
  EXPECT_EQ(seen.RequestURI, "/a/b.txt?x=1");
  ASSERT_TRUE(seen.URL);
  EXPECT_EQ(seen.URL->Path, "/a/b.txt");
  EXPECT_EQ(seen.Proto, "HTTP/3.0");
  EXPECT_EQ(seen.Header.Get("User-Agent"), "t");
  EXPECT_EQ(seen.RemoteAddr, "192.0.2.1:4433");
  ASSERT_TRUE(seen.TLS);
  EXPECT_EQ(seen.TLS->negotiatedProtocol, "h3");
  EXPECT_EQ(server, &f.srv);
  const auto* local = seen.Context.Value<platform::net::Addr>(&http::LocalAddrContextKey);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->String(), "127.0.0.1:443");
  EXPECT_EQ(ServerContextKey.String(), "corvane/http3 context value http3-server");
}

// After a fault nothing more is sent: what sat in the buffer never goes out, and the stream
// is reset rather than ended, so the client cannot take the start for the whole response.
TEST(Server, HandlerFaults) {
  struct row {
    const char* name;
    // Decides whether anything can have left: up to 4096 bytes stay in the buffer, more forces
    // HEADERS and body out.
    size_t before;  // body bytes written before the fault
    std::function<void()> raise;
    bool logged;
    std::string text;
  };
  for (const row& r : std::vector<row>{
           {"abort, buffered", 10, [] { throw http::HandlerFault(http::ErrAbortHandler); }, false,
            ""},
           {"fault, partly sent", 6000, [] { throw http::HandlerFault(NewError("boom")); }, true,
            "boom"},
           {"other exception", 0, [] { throw std::runtime_error("bad"); }, true, "bad"},
           {"anything", 0, [] { throw 42; }, true, "unknown exception"},
       }) {
    SCOPED_TRACE(r.name);
    // Declared before the fixture, so it still captures while the fixture shuts the connection
    // down.
    platform::log::LogCapture capture;
    fixture f([&](Server& s) {
      // The prefix is part of the text searched for below.
      s.logger = utils::DefaultLogger.WithPrefix("server");
      s.logger->SetLogLevel(utils::LogLevelError);
      s.Handler = std::make_shared<http::HandlerFunc>([&](http::ResponseWriter& w, http::Request&) {
        const std::string b(r.before, 'b');
        (void)w.Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
        // Comes after the write, so the response has already begun from the handler's point of
        // view.
        r.raise();
      });
    });
    auto s = f.request(headersFrameOf(get()));
    f.waitDone(s);
    EXPECT_EQ(s->WriteReset(), 0x102u);
    EXPECT_EQ(s->ReadCancel(), 0x100u);
    EXPECT_FALSE(s->FinWritten());
    auto fr = sentFrames(s->Written());
    if (r.before <= 4096) {
      EXPECT_TRUE(fr.empty());  // not even the HEADERS frame left
    } else {
      // The 6000 bytes went out in full before the fault, not just the part beyond the buffer.
      // Only the missing FIN and the reset tell the client that the response failed.
      EXPECT_EQ(bodyOf(fr).size(), r.before);
    }
    bool found = false;
    for (const auto& l : capture.Lines()) {
      // For the abort row r.text is empty, so the bare prefix is searched for and a panic line
      // with whatever text would be found. That row therefore requires that no such line was
      // logged at all.
      if (l.find("server http: panic serving: " + r.text) != std::string::npos) found = true;
    }
    EXPECT_EQ(found, r.logged);
  }
}

TEST(Server, TheServerStopsReadingAfterTheResponse) {
  fixture f([](Server& s) {
    s.Handler = std::make_shared<http::HandlerFunc>([](http::ResponseWriter&, http::Request&) {});
  });
  // The peer hasn't finished its body and the handler never reads it. Once the response is
  // complete the server cancels the read with 0x100, and the response keeps its FIN.
  auto s = f.request(cat({headersFrameOf(get()), dataFrameOf("more to come")}), false);
  f.waitDone(s);
  EXPECT_EQ(s->ReadCancel(), 0x100u);
  EXPECT_TRUE(s->FinWritten());
}

TEST(Server, AStreamHijackerTakesStreamsOfUnknownFrameTypes) {
  std::vector<std::pair<FrameType, std::string>> offered;
  fixture f([&](Server& s) {
    s.StreamHijacker = [&](FrameType t, const std::shared_ptr<Connection>&,
                           const std::shared_ptr<quic::Stream>&, Error err) {
      offered.emplace_back(t, err ? err.message() : "");
      // Only 0x41 is taken over. For the others the server carries on as if there were no
      // hijacker.
      return frameHookResult{.Hijacked = t == 0x41};
    };
  });
  auto taken = f.request(varints({0x41, 0}), false);
  // The declined frame has length 1 and is skipped with its payload; the HEADERS frame behind it
  // is then served normally.
  auto left = f.request(cat({varints({0x42, 1}), {0}, headersFrameOf(get())}));
  // No frame type can be read here. The hijacker is still called, with type 0 and the read error,
  // and the stream is then reset as usual.
  auto failed = f.request({});
  f.waitDone(left);
  f.waitDone(failed);
  // A hijacked stream belongs to the hijacker: the server neither ends nor cancels it. This is
  // also why there is no waitDone for it.
  EXPECT_FALSE(taken->Finished());
  EXPECT_FALSE(taken->ReadCancel());
  EXPECT_TRUE(left->FinWritten());
  EXPECT_EQ(failed->WriteReset(), 0x10du);
  EXPECT_EQ(offered,
            (std::vector<std::pair<FrameType, std::string>>{{0x41, ""}, {0x42, ""}, {0, "EOF"}}));
}

TEST(Server, AUniStreamHijackerTakesStreamsOfUnknownTypes) {
  std::vector<StreamType> offered;
  fixture f([&](Server& s) {
    s.UniStreamHijacker = [&](StreamType t, const std::shared_ptr<Connection>&,
                              const std::shared_ptr<ReceiveStream>&, Error) {
      offered.push_back(t);
      return t == 0x54;
    };
  });
  // 0x54 is above 63 and needs the two-byte form 40 54; the hijacker sees the decoded value.
  auto taken = uni(f, {0x40, 0x54});
  auto refused = uni(f, {0x21});
  f.loop.Sync();
  EXPECT_EQ(taken->ReadCancel(), std::nullopt);
  // The same code as for a reserved type without a hijacker.
  EXPECT_EQ(refused->ReadCancel(), 0x103u);
  EXPECT_EQ(offered, (std::vector<StreamType>{0x54, 0x21}));
}

TEST(Server, ServeListenerUntilClose) {
  fakeLoop loop;
  Server srv;
  srv.logger = utils::Logger();
  srv.Handler = std::make_shared<http::HandlerFunc>(readAllThenOK);
  auto ln = std::make_shared<fakeListener>();
  auto conn = std::make_shared<fakeServerConn>(loop);
  // Queued before the serving thread starts, so there is a connection to accept at once.
  ln->Push(conn);
  Error served;
  std::thread t([&] { served = srv.ServeListener(ln); });
  auto s = conn->OpenStream2();
  s->Send(headersFrameOf(get()));
  s->Fin();
  EXPECT_TRUE(eventually([&] { return s->FinWritten(); }));
  // Close makes the blocked ServeListener return, without which the join below would hang.
  EXPECT_FALSE(srv.Close());
  t.join();
  // `served` is written by the other thread and may be read only after the join.
  EXPECT_EQ(served, http::ErrServerClosed);
  EXPECT_EQ(ln->Closes(), 1);
  // Closed for good.
  EXPECT_EQ(srv.ServeListener(std::make_shared<fakeListener>()), http::ErrServerClosed);
  // The missing TLS configuration is reported even though the server is already closed.
  EXPECT_EQ(srv.ListenAndServe(), errServerWithoutTLSConfig);
  // There is no fixture here, so the test ends the connection itself before the loop and the
  // server go out of scope.
  conn->PeerClose(0x100);
  loop.Sync();
}

TEST(Server, ServeConnBuildsTheListenerConfiguration) {
  struct row {
    const char* name;
    std::function<void(Server&)> setup;
    // Without a configuration of its own the server turns 0-RTT on. A supplied one is taken at its
    // word, so its unset Allow0RTT stays false.
    bool allow0RTT, datagrams;
    uint64_t window;
    std::string addr;
  };
  auto tlsConf = std::make_shared<const platform::tls::Config>();
  for (const row& r : std::vector<row>{
           {"defaults", {}, true, false, 0, ":https"},
           {"own config",
            [](Server& s) {
              auto c = std::make_shared<quic::Config>();
              c->InitialStreamReceiveWindow = 1234;
              s.QuicConfig = c;
              s.Addr = "127.0.0.1:4433";
            },
            false, false, 1234, "127.0.0.1:4433"},
           {"datagrams", [](Server& s) { s.EnableDatagrams = true; }, true, true, 0, ":https"},
       }) {
    SCOPED_TRACE(r.name);
    Server srv;
    srv.logger = utils::Logger();
    if (r.setup) r.setup(srv);
    quic::Config got;
    std::string addr;
    std::shared_ptr<const platform::tls::Config> conf;
    // quicListenAddr is shared by the whole program. The replacement refers to locals of this
    // iteration, so it must be put back before they go; no ASSERT may come between.
    const auto saved = quicListenAddr;
    quicListenAddr = [&](const std::string& a, std::shared_ptr<const platform::tls::Config> t,
                         const quic::Config& c) -> Result<std::shared_ptr<QUICEarlyListener>> {
      addr = a;
      got = c;
      conf = t;
      // Failing here ends serveConn once the arguments are recorded, and no socket is opened.
      return NewError("listen failed");
    };
    Error err = srv.serveConn(tlsConf, nullptr);
    quicListenAddr = saved;
    EXPECT_EQ(err.message(), "listen failed");
    EXPECT_EQ(addr, r.addr);
    EXPECT_EQ(got.Allow0RTT, r.allow0RTT);
    EXPECT_EQ(got.EnableDatagrams, r.datagrams);
    EXPECT_EQ(got.InitialStreamReceiveWindow, r.window);
    ASSERT_TRUE(conf);
    // The listener gets a configuration with a per-client hook, which the plain tlsConf lacks.
    EXPECT_TRUE(conf->getConfigForClient);
  }
}

TEST(ConfigureTLSConfig, ALPNByVersionAndTheBaseHook) {
  auto base = std::make_shared<platform::tls::Config>();
  // Neither of these may survive in the result: the hook replaces the list with the HTTP/3
  // protocol.
  base->nextProtos = {"h2", "http/1.1"};
  base->serverName = "base";
  auto conf = ConfigureTLSConfig(base);
  ASSERT_TRUE(conf->getConfigForClient);
  // The outer configuration carries no certificate; what a client gets comes from the hook.
  EXPECT_FALSE(conf->certificate);
  struct row {
    std::optional<uint32_t> version;
    std::string alpn;
  };
  // Without a known QUIC version the answer is h3. For the last version no protocol name fits, and
  // the list then holds one empty string instead of being empty.
  for (const row& r : std::vector<row>{
           {std::nullopt, "h3"}, {0x00000001, "h3"}, {0x6b3343cf, "h3"}, {0xff00001d, ""}}) {
    platform::tls::ClientHelloInfo hello;
    hello.context.quicVersion = r.version;
    auto c = conf->getConfigForClient(hello);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(*c);
    EXPECT_EQ((*c)->nextProtos, std::vector<std::string>{r.alpn});
    EXPECT_EQ((*c)->serverName, "base");
    EXPECT_EQ((*c)->ticketKey, base->ticketKey);  // tickets stay the base's
  }

  // The base's own hook: its error fails, its configuration replaces the base.
  auto replacement = std::make_shared<platform::tls::Config>();
  replacement->serverName = "replacement";
  bool fail = false;
  // Set on base after conf was made and still honoured, so the hook looks at base at each
  // handshake and not at a copy taken earlier.
  base->getConfigForClient = [&](const platform::tls::ClientHelloInfo&)
      -> Result<std::shared_ptr<const platform::tls::Config>> {
    if (fail) return NewError("refused");
    return std::shared_ptr<const platform::tls::Config>(replacement);
  };
  auto c = conf->getConfigForClient({});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->serverName, "replacement");
  // The replacement names no protocols itself; h3 is applied on top of whatever the base's hook
  // returns.
  EXPECT_EQ((*c)->nextProtos, std::vector<std::string>{"h3"});
  fail = true;
  // The error comes through with its message unchanged.
  EXPECT_EQ(conf->getConfigForClient({}).error().message(), "refused");
}

}  // namespace
}  // namespace quic::http3
