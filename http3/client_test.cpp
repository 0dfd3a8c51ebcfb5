/*
 * Exercises the HTTP/3 client against a fake dialer, connection and streams. One group goes
 * through clientFixture: its fetch runs a request, the first of which dials, and the test then
 * reads what the dialer and connection recorded. The other group leaves the client out and calls
 * handleUnidirectionalStreams directly, feeding bytes into fake server streams and checking
 * closes, read cancels and whether the read callback is still installed. The fakes have to be set
 * up before the request or delivery that uses them.
 */
#include "http3/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http3/client_fakes_test.h"

namespace quic::http3 {
namespace {

using platform::http::Request;

std::function<std::shared_ptr<pipeStream>()> answer200() {
  return [] { return answered(headersOf({{":status", "200"}})); };
}

// A client with the fake dialer behind it. Members are destroyed in reverse order, so the dialer
// outlives the fixture's reference to the client, which dials through the function got from it.
struct clientFixture {
  fakeDialer dialer;
  std::shared_ptr<client> c;

  explicit clientFixture(std::string host = "h:443", roundTripperOpts opts = {},
                         const Config* conf = nullptr,
                         std::shared_ptr<const platform::tls::Config> tls = nullptr) {
    dialer.conn->newStream = answer200();
    auto made = newClient(host, std::move(tls), std::move(opts), conf, dialer.func());
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (made.ok()) c = *made;
  }
  // An empty Error means success, hence the ASSERT_FALSE(f.fetch()) in the tests. The body is
  // closed unread, so the result covers both the round trip and Close.
  Error fetch(std::string_view url = "https://h/") {
    Request r = get(url);
    auto rsp = c->RoundTripOpt(r, {});
    if (!rsp.ok()) return rsp.error();
    return rsp->Body->Close();
  }
};

TEST(Client, ConfigurationsAreCopiedAndCompleted) {
  // No configuration: version 1, no server bidirectional streams, keep-alive.
  {
    clientFixture f;
    // The dialer sees the configurations only when a request dials, so they are checked after a
    // fetch.
    ASSERT_FALSE(f.fetch());
    ASSERT_TRUE(f.dialer.lastConf);
    EXPECT_EQ(f.dialer.lastConf->Versions, std::vector{protocol::Version1});
    EXPECT_EQ(f.dialer.lastConf->MaxIncomingStreams, -1);
    EXPECT_EQ(f.dialer.lastConf->KeepAlivePeriod, std::chrono::seconds(10));
    EXPECT_EQ(f.dialer.lastTLS->nextProtos, std::vector<std::string>{"h3"});
    EXPECT_EQ(f.dialer.lastTLS->serverName, "h");
    EXPECT_EQ(f.dialer.lastAddr, "h:443");
  }
  // The caller's record, with versions or without, is never changed.
  for (const auto& versions :
       {std::vector<protocol::VersionNumber>{}, std::vector{protocol::Version2}}) {
    Config mine;
    mine.Versions = versions;
    mine.MaxIncomingStreams = 0;
    const Config before = mine;
    clientFixture f("h:443", {.EnableDatagram = true}, &mine);
    ASSERT_FALSE(f.fetch());
    EXPECT_EQ(mine.Versions, before.Versions);
    EXPECT_EQ(mine.MaxIncomingStreams, 0);
    EXPECT_FALSE(mine.EnableDatagrams);
    // Only an empty version list is filled in: {} becomes {Version1}, while {Version2} is kept.
    EXPECT_EQ(f.dialer.lastConf->Versions,
              versions.empty() ? std::vector{protocol::Version1} : versions);
    EXPECT_EQ(f.dialer.lastConf->MaxIncomingStreams, -1);
    EXPECT_TRUE(f.dialer.lastConf->EnableDatagrams);
    // The ten-second keep-alive belongs to the case without a configuration; a caller's record
    // keeps its own period, here the unset 0.
    EXPECT_EQ(f.dialer.lastConf->KeepAlivePeriod, std::chrono::nanoseconds(0));
    EXPECT_EQ(f.dialer.lastTLS->nextProtos, std::vector<std::string>{"h3"});
  }
  Config two;
  two.Versions = {protocol::Version1, protocol::Version2};
  auto refused = newClient("h:443", nullptr, {}, &two, fakeDialer().func());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "can only use a single QUIC version for dialing a HTTP/3 connection");
}

TEST(Client, TLSServerNameAndALPN) {
  auto named = std::make_shared<platform::tls::Config>();
  named->serverName = "other.example";
  named->nextProtos = {"h2", "http/1.1"};
  struct row {
    std::string host;
    std::shared_ptr<const platform::tls::Config> tls;
    std::string wantName;
    std::string wantAddr;
  };
  // A missing port becomes 443, so h dials h:443. An IPv6 literal keeps its brackets in the
  // address but loses them in the server name: [::1]:8443 gives ::1. A configured serverName wins
  // over the host.
  const row rows[] = {
      {"h:443", nullptr, "h", "h:443"},
      {"h", nullptr, "h", "h:443"},
      {"[::1]:8443", nullptr, "::1", "[::1]:8443"},
      {"h:443", named, "other.example", "h:443"},
  };
  for (const row& r : rows) {
    clientFixture f(r.host, {}, nullptr, r.tls);
    EXPECT_EQ(f.c->authority(), r.wantAddr);
    ASSERT_FALSE(f.fetch("https://" + r.host + "/")) << r.host;
    EXPECT_EQ(f.dialer.lastTLS->serverName, r.wantName) << r.host;
    EXPECT_EQ(f.dialer.lastTLS->nextProtos, std::vector<std::string>{"h3"}) << r.host;
    EXPECT_EQ(f.dialer.lastAddr, r.wantAddr);
  }
  // The caller's TLS configuration is a template, never changed.
  EXPECT_EQ(named->nextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST(Client, ControlStreamCarriesTheSettings) {
  {
    clientFixture f;
    ASSERT_FALSE(f.fetch());
    EXPECT_EQ(f.dialer.conn->control->written, (Bytes{0x00, 0x04, 0x00}));
    // Stream type and SETTINGS frame go out in one write, and the stream stays open: in HTTP/3,
    // closing a control stream is a connection error.
    EXPECT_EQ(f.dialer.conn->control->writes, 1u);
    EXPECT_FALSE(f.dialer.conn->control->closed);
  }
  {
    clientFixture f("h:443", {.EnableDatagram = true, .AdditionalSettings = {{0x21, 5}}});
    ASSERT_FALSE(f.fetch());
    // Stream type 0x00, frame type 0x04, length 4, then two settings of two bytes each: 0x33
    // (datagrams) = 1 and the additional 0x21 = 5.
    EXPECT_EQ(f.dialer.conn->control->written, (Bytes{0x00, 0x04, 0x04, 0x33, 0x01, 0x21, 0x05}));
  }
  {
    // A control stream that cannot be opened ends the connection with H3_INTERNAL_ERROR.
    clientFixture f;
    f.dialer.conn->openUniErr = NewError("too many open streams");
    Error err = f.fetch();
    ASSERT_TRUE(err);
    ASSERT_EQ(f.dialer.conn->closes().size(), 1u);
    EXPECT_EQ(f.dialer.conn->closes()[0].code, ErrCodeInternalError);
    EXPECT_EQ(f.dialer.conn->closes()[0].reason, "");
  }
}

TEST(Client, DialsOnceAndKeepsItsFailure) {
  clientFixture f;
  ASSERT_FALSE(f.fetch());
  ASSERT_FALSE(f.fetch());
  EXPECT_EQ(f.dialer.dials, 1);
  EXPECT_EQ(f.dialer.conn->opened(), 2);

  clientFixture failing;
  failing.dialer.err = NewError("no route");
  EXPECT_EQ(failing.fetch().message(), "no route");
  // The second fetch returns the stored failure without another attempt, so the dial count below
  // stays at 1.
  EXPECT_EQ(failing.fetch().message(), "no route");
  EXPECT_EQ(failing.dialer.dials, 1);
  EXPECT_FALSE(failing.c->HandshakeComplete());
  EXPECT_FALSE(failing.c->Close());
}

TEST(Client, WrongAuthorityIsRefused) {
  clientFixture f("h:443");
  Request r = get("https://other/");
  r.Host = "other";
  auto rsp = f.c->RoundTripOpt(r, {});
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.error().message(),
            "http3 client BUG: RoundTripOpt called for the wrong client (expected h:443, got "
            "other)");
  // The authority is compared before dialing, so a misdirected request opens no connection.
  EXPECT_EQ(f.dialer.dials, 0);
}

TEST(Client, CloseAndHandshakeComplete) {
  clientFixture f;
  EXPECT_FALSE(f.c->HandshakeComplete());
  EXPECT_FALSE(f.c->Close());  // nothing dialed: nothing to close
  EXPECT_TRUE(f.dialer.conn->closes().empty());
  ASSERT_FALSE(f.fetch());
  EXPECT_TRUE(f.c->HandshakeComplete());
  EXPECT_FALSE(f.c->Close());
  ASSERT_EQ(f.dialer.conn->closes().size(), 1u);
  EXPECT_EQ(f.dialer.conn->closes()[0].code, ErrCodeNoError);
  EXPECT_EQ(f.dialer.conn->closes()[0].reason, "");

  // A connection that closed before its handshake completed never completed it.
  clientFixture early;
  // The stream factory was set on the connection being replaced, so the new one needs it again.
  // The swap takes effect because nothing has been dialed yet.
  early.dialer.conn = std::make_shared<fakeConn>(false);
  early.dialer.conn->newStream = answer200();
  Request r = get("https://h/");
  // The 0-RTT method lets the request go out before the handshake completes, so it succeeds while
  // HandshakeComplete is still false.
  r.Method = std::string(MethodGet0RTT);
  auto rsp = early.c->RoundTripOpt(r, {});
  ASSERT_TRUE(rsp.ok()) << rsp.error().message();
  (void)rsp->Body->Close();
  EXPECT_FALSE(early.c->HandshakeComplete());
  (void)early.dialer.conn->CloseWithError(0x100, "");
  EXPECT_FALSE(early.c->HandshakeComplete());
}

// The server's unidirectional streams, over the accept and read callbacks.
struct uniRow {
  const char* name;
  Bytes in;
  Error end;  // with the last bytes
  bool enableDatagram = false;
  bool supportsDatagrams = false;
  std::optional<ErrCode> wantClose;  // the connection's close code
  std::string wantReason;
  std::vector<StreamErrorCode> wantCancels;
  bool wantDone = true;  // the stream is no longer read (its callback removed)
};

// Gives the whole frame, type and length included, so it can directly follow the stream type byte;
// empty settings give 0x04 0x00.
Bytes settingsBytes(const settingsFrame& s) {
  Bytes b;
  s.Append(b);
  return b;
}

TEST(Client, ServerUnidirectionalStreams) {
  const Error reset = StreamError{.StreamID = 3, .ErrorCode = 0x42, .Remote = true};
  const Bytes control = {0x00};
  const Bytes settings = settingsBytes({});
  const Bytes datagramSettings = settingsBytes({.Datagram = true});
  // A varint's top two bits give its size: 0x40 0x21 is 0x21 in two bytes, and 0xc0 starts one of
  // eight. The reserved row thus skips a frame of three bytes and then an empty one. The too-long
  // length 0x80 0x00 0x20 0x01 is 8193, one above the limit, and is refused before any payload
  // arrives. DATA is refused once its length is read. The last row has one of two payload bytes
  // and no end, so its reader keeps waiting.
  const uniRow rows[] = {
      {.name = "control with empty SETTINGS", .in = cat({control, settings})},
      {.name = "SETTINGS then more frames: nothing more is read",
       .in = cat({control, settings, Bytes{0x07, 0x01, 0x00}}),
       .end = ErrEOF},
      {.name = "datagram SETTINGS, datagrams not enabled by the client",
       .in = cat({control, datagramSettings})},
      {.name = "datagram SETTINGS over a connection without QUIC datagrams",
       .in = cat({control, datagramSettings}),
       .enableDatagram = true,
       .wantClose = ErrCodeSettingsError,
       .wantReason = "missing QUIC Datagram support"},
      {.name = "datagram SETTINGS with QUIC datagrams",
       .in = cat({control, datagramSettings}),
       .enableDatagram = true,
       .supportsDatagrams = true},
      {.name = "reserved frame skipped before SETTINGS",
       .in = cat({control, Bytes{0x21, 0x03, 'x', 'y', 'z', 0x40, 0x21, 0x00}, settings})},
      {.name = "DATA first",
       .in = cat({control, Bytes{0x00, 0x01, 0xaa}}),
       .wantClose = ErrCodeMissingSettings},
      {.name = "HEADERS first",
       .in = cat({control, Bytes{0x01, 0x00}}),
       .wantClose = ErrCodeMissingSettings},
      {.name = "SETTINGS cut short by the end",
       .in = cat({control, Bytes{0x04, 0x05, 0x33}}),
       .end = ErrEOF,
       .wantClose = ErrCodeFrameError},
      {.name = "SETTINGS too long",
       .in = cat({control, Bytes{0x04, 0x80, 0x00, 0x20, 0x01}}),
       .wantClose = ErrCodeFrameError},
      {.name = "duplicate setting",
       .in = cat({control, Bytes{0x04, 0x04, 0x21, 0x01, 0x21, 0x02}}),
       .wantClose = ErrCodeFrameError},
      {.name = "control stream reset before SETTINGS",
       .in = control,
       .end = reset,
       .wantClose = ErrCodeFrameError},
      {.name = "push stream", .in = {0x01}, .wantClose = ErrCodeIDError},
      {.name = "QPACK encoder stream left unread", .in = {0x02, 0x3f, 0xe1}},
      {.name = "QPACK decoder stream left unread", .in = {0x03, 0x00}},
      {.name = "unknown type", .in = {0x21, 0xff}, .wantCancels = {0x103}},
      {.name = "unknown type in two bytes", .in = {0x40, 0x21}, .wantCancels = {0x103}},
      {.name = "reserved type in eight bytes",
       .in = {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21},
       .wantCancels = {0x103}},
      {.name = "ends before its type", .in = {}, .end = ErrEOF},
      {.name = "ends inside its type", .in = {0x40}, .end = ErrEOF},
      {.name = "control stream waiting for its SETTINGS",
       .in = cat({control, Bytes{0x04, 0x02, 0x33}}),
       .wantDone = false},
  };
  // Both deliveries must give the same result: byte by byte, varints and payloads are cut at every
  // point, so the reader has to keep its state between callbacks.
  for (const uniRow& r : rows) {
    // Whole, and byte by byte.
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (split ? " (byte by byte)" : ""));
      auto conn = std::make_shared<fakeConn>();
      conn->supportsDatagrams = r.supportsDatagrams;
      handleUnidirectionalStreams(conn, r.enableDatagram, utils::Logger());
      auto s = std::make_shared<fakeUniStream>();
      conn->openUni(s);
      if (!split) {
        s->deliver(r.in, r.end);
      } else {
        // The end comes with the last byte only. Once the reader has finished and removed its
        // callback, later bytes no longer reach it, so a row still yields at most one close or
        // cancel.
        for (size_t i = 0; i < r.in.size(); i++)
          s->deliver({r.in[i]}, i + 1 == r.in.size() ? r.end : nullptr);
        if (r.in.empty()) s->deliver({}, r.end);
      }
      auto closes = conn->closes();
      if (r.wantClose) {
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].code, *r.wantClose);
        EXPECT_EQ(closes[0].reason, r.wantReason);
      } else {
        EXPECT_TRUE(closes.empty());
      }
      EXPECT_EQ(s->readCancels(), r.wantCancels);
      EXPECT_EQ(s->hasCallback(), !r.wantDone);
      // The connection's close is the last notification of a stream still read.
      if (s->hasCallback()) s->deliver({}, ErrClosed);
    }
  }
}

TEST(Client, StreamsThatArrivedBeforeTheCallbacks) {
  auto conn = std::make_shared<fakeConn>();
  auto early = std::make_shared<fakeUniStream>();
  early->deliver({0x01});  // a push stream, complete before anyone looks
  conn->openUni(early);
  // No callback fires for this stream, as it came first. The handler's own accept pass finds it,
  // and the reader's first read, made right after installing its callback, sees the push type.
  handleUnidirectionalStreams(conn, false, utils::Logger());
  ASSERT_EQ(conn->closes().size(), 1u);
  EXPECT_EQ(conn->closes()[0].code, ErrCodeIDError);
  EXPECT_FALSE(conn->hasAcceptCallback());  // dropped with the close
}

TEST(Client, SeveralServerStreamsAtOnce) {
  auto conn = std::make_shared<fakeConn>();
  handleUnidirectionalStreams(conn, false, utils::Logger());
  auto ctrl = std::make_shared<fakeUniStream>(3);
  auto enc = std::make_shared<fakeUniStream>(7);
  auto grease = std::make_shared<fakeUniStream>(11);
  conn->openUni(ctrl);
  conn->openUni(enc);
  conn->openUni(grease);
  // The control stream stops between frame type and length while the others are served. The 0x00
  // delivered last is the length of an empty SETTINGS frame and completes it, which shows that
  // each stream keeps its own state.
  ctrl->deliver({0x00, 0x04});
  enc->deliver({0x02, 0x00});
  grease->deliver({0x40, 0x21, 0x01, 0x02});
  ctrl->deliver({0x00});
  EXPECT_TRUE(conn->closes().empty());
  EXPECT_FALSE(ctrl->hasCallback());
  EXPECT_FALSE(enc->hasCallback());
  EXPECT_EQ(grease->readCancels(), std::vector<StreamErrorCode>{0x103});
  // The reader takes up to 256 bytes at a time, so the byte after the QPACK type was fetched with
  // it and dropped.
  EXPECT_EQ(enc->unread(), 0u);
}

}  // namespace
}  // namespace quic::http3
