/*
 * Exercises RoundTripper from request checks to connection teardown, at two depths. Most tests use
 * fixture, whose newClient hook hands out fakeClient objects that play back scripted outcomes, so
 * the caching, retry and closing rules show in how many clients were made and closed. The last two
 * tests keep the client code and replace the layer below it, through newTransport or Dial, with
 * fake connections that answer 200. A script is taken when a client is made, so it has to be in
 * place before the fetch that makes the client.
 */
#include "http3/roundtrip.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "http3/client_fakes_test.h"
#include "internal/qerr/errors.h"

namespace quic::http3 {
namespace {

using platform::http::Request;
using platform::http::Response;

struct trackedBody final : platform::http::ReadCloser {
  IOResult Read(std::span<uint8_t>) override { return {0, ErrEOF}; }
  Error Close() override {
    closed++;
    return nullptr;
  }
  std::atomic<int> closed{0};
};

// A client whose requests get the next scripted outcome (an error, or a response whose body is
// kept in bodies).
struct fakeClient final : roundTripCloser {
  std::string authority;
  std::deque<Error> outcomes;  // null: a response
  // Reported by HandshakeComplete; false makes a time-out on a reused client final instead of
  // retried.
  bool handshake = true;
  std::atomic<int> closes{0};
  std::vector<std::shared_ptr<trackedBody>> bodies;

  Error Close() override {
    closes++;
    return nullptr;
  }
  bool HandshakeComplete() override { return handshake; }
  Result<Response> RoundTripOpt(Request& req, http3::RoundTripOpt) override {
    Error err;
    if (!outcomes.empty()) {
      err = outcomes.front();
      outcomes.pop_front();
    }
    if (err) return err;
    Response rsp;
    rsp.StatusCode = 200;
    auto b = std::make_shared<trackedBody>();
    bodies.push_back(b);
    rsp.Body = b;
    rsp.Request = &req;
    return rsp;
  }
};

// A round tripper whose clients are fakeClients, each made with the outcomes of the next script.
struct fixture {
  RoundTripper rt;
  std::vector<std::shared_ptr<fakeClient>> made;
  std::deque<std::deque<Error>> scripts;
  std::vector<bool> handshakes;  // per client, default true

  fixture() {
    rt.Dial = fakeDialer().func();  // never called by fake clients
    rt.newClient = [this](const std::string& authority,
                          std::shared_ptr<const platform::tls::Config>, roundTripperOpts,
                          const Config*, dialFunc) -> Result<std::shared_ptr<roundTripCloser>> {
      auto c = std::make_shared<fakeClient>();
      c->authority = authority;
      if (!scripts.empty()) {
        c->outcomes = std::move(scripts.front());
        scripts.pop_front();
      }
      // made.size() is the index of the client being built, so this lookup has to come before the
      // push_back.
      if (made.size() < handshakes.size()) c->handshake = handshakes[made.size()];
      made.push_back(c);
      return std::shared_ptr<roundTripCloser>(c);
    };
  }
  // Requests stay in reqs, each in its own allocation, because a fake response points at its
  // request and growing the vector must not move it.
  Result<Response> fetch(std::string_view url, http3::RoundTripOpt opt = {}) {
    reqs.push_back(std::make_unique<Request>(get(url)));
    return rt.RoundTripOpt(*reqs.back(), opt);
  }
  std::vector<std::unique_ptr<Request>> reqs;
};

TEST(RoundTripper, Refusals) {
  struct row {
    std::function<void(Request&)> change;
    std::string want;
  };
  const row rows[] = {
      {[](Request& r) { r.URL.reset(); }, "http3: nil Request.URL"},
      {[](Request& r) { r.URL->Scheme = "http"; }, "http3: unsupported protocol scheme: http"},
      {[](Request& r) { r.URL->Host = ""; }, "http3: no Host in request URL"},
      {[](Request& r) { r.Header.Add("Bad Name", "x"); },
       "http3: invalid http header field name \"Bad Name\""},
      {[](Request& r) { r.Header.Add("X-A", "a\rb"); },
       "http3: invalid http header field value \"a\\rb\" for key X-A"},
      {[](Request& r) { r.Method = "GE T"; }, "http3: invalid method \"GE T\""},
      {[](Request& r) { r.Method = "G\xc3\xa9T"; }, "http3: invalid method \"G\xc3\xa9T\""},
  };
  for (const row& r : rows) {
    fixture f;
    Request req = get("https://h/");
    auto body = std::make_shared<trackedBody>();
    req.Body = body;
    r.change(req);
    auto rsp = f.rt.RoundTrip(req);
    ASSERT_FALSE(rsp.ok()) << r.want;
    EXPECT_EQ(rsp.error().message(), r.want);
    // A refused request still has its body closed, exactly once, and is refused before a client is
    // made.
    EXPECT_EQ(body->closed, 1) << r.want;
    EXPECT_TRUE(f.made.empty());
  }
  // An empty method is allowed (it means GET).
  fixture f;
  Request req = get("https://h/");
  req.Method = "";
  EXPECT_TRUE(f.rt.RoundTrip(req).ok());
}

TEST(RoundTripper, OneClientPerAuthority) {
  fixture f;
  // A missing port becomes 443, so the first two URLs share a client; the host's case is kept, so
  // H gets its own. With the two hosts below, five requests make four clients.
  for (const char* url : {"https://h/a", "https://h:443/b", "https://H/c"}) {
    auto rsp = f.fetch(url);
    ASSERT_TRUE(rsp.ok()) << url;
    (void)rsp->Body->Close();
  }
  ASSERT_TRUE(f.fetch("https://h:8443/").ok());
  ASSERT_TRUE(f.fetch("https://[::1]/").ok());
  ASSERT_EQ(f.made.size(), 4u);
  EXPECT_EQ(f.made[0]->authority, "h:443");
  EXPECT_EQ(f.made[1]->authority, "H:443");
  EXPECT_EQ(f.made[2]->authority, "h:8443");
  EXPECT_EQ(f.made[3]->authority, "[::1]:443");
  EXPECT_EQ(f.made[0]->closes, 0);

  auto none = f.fetch("https://other/", {.OnlyCachedConn = true});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrNoCachedConn);
  EXPECT_TRUE(f.fetch("https://h/", {.OnlyCachedConn = true}).ok());
}

// Each row sends two requests to one authority: the first makes client 0 and succeeds, the second
// meets that cached client's next outcome. In the first row client 0 answers null and then the
// idle time-out, so client 1 is made and its null gives the response: two clients. In the last row
// client 1 times out too, and the error is returned without a third client.
TEST(RoundTripper, OneRetryAfterATimeOutOfACachedConnection) {
  const Error idle = qerr::IdleTimeoutError{};
  const Error other = NewError("stream reset");
  struct row {
    const char* name;
    std::deque<std::deque<Error>> scripts;  // per client
    bool firstHandshakeDone;
    bool wantOK;
    size_t wantClients;
  };
  const row rows[] = {
      {"idle time-out on the cached client: retried on a new one",
       {{nullptr, idle}, {nullptr}},
       true,
       true,
       2},
      {"wrapped time-out: retried", {{nullptr, Wrap(idle, "reading")}, {nullptr}}, true, true, 2},
      {"other failure: not retried", {{nullptr, other}}, true, false, 1},
      {"cached, handshake not complete: not retried", {{nullptr, idle}}, false, false, 1},
      {"time-out again on the new client: returned", {{nullptr, idle}, {idle}}, true, false, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    f.scripts = r.scripts;
    // Sets client 0 only; a client made for the retry keeps the default, a complete handshake.
    f.handshakes = {r.firstHandshakeDone};
    // This response's body is closed before the second request, so nothing holds client 0 when it
    // fails and it can be closed at once.
    auto first = f.fetch("https://h/");
    ASSERT_TRUE(first.ok());
    (void)first->Body->Close();
    auto second = f.fetch("https://h/");
    EXPECT_EQ(second.ok(), r.wantOK);
    EXPECT_EQ(f.made.size(), r.wantClients);
    // The failed client was dropped and, with nothing using it any more, closed.
    EXPECT_EQ(f.made[0]->closes, 1);
    if (second.ok()) (void)second->Body->Close();
  }
  // A first request on a new client that times out is not retried.
  fixture f;
  f.scripts = {{idle}};
  EXPECT_FALSE(f.fetch("https://h/").ok());
  EXPECT_EQ(f.made.size(), 1u);
}

// Separates leaving the cache from closing: a failed client takes no new requests, yet its
// connection has to live until the responses still open on it are done.
TEST(RoundTripper, AFailedClientClosesOnceItsLastBodyIsClosed) {
  fixture f;
  f.scripts = {{nullptr, NewError("boom")}};
  // Uses up the null in client 0's script and keeps the body open; the next fetch gets boom from
  // the same client.
  auto held = f.fetch("https://h/");
  ASSERT_TRUE(held.ok());
  ASSERT_FALSE(f.fetch("https://h/").ok());
  // Dropped from the cache, but a response body still reads over its connection.
  EXPECT_EQ(f.made[0]->closes, 0);
  ASSERT_TRUE(f.fetch("https://h/").ok());
  EXPECT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.made[0]->bodies[0]->closed, 0);
  (void)held->Body->Close();
  EXPECT_EQ(f.made[0]->bodies[0]->closed, 1);
  // Closing the body gave up the last use of the client, which then closes; the second Close below
  // must not give it up twice.
  EXPECT_EQ(f.made[0]->closes, 1);
  (void)held->Body->Close();
  EXPECT_EQ(f.made[0]->closes, 1);
  EXPECT_EQ(f.made[1]->closes, 0);

  // A body dropped without Close also lets its dropped client go.
  fixture g;
  g.scripts = {{nullptr, NewError("boom")}};
  {
    // The fake's bodies list keeps the inner body alive, so the client's close after this scope
    // has to come from the returned response being destroyed.
    auto dropped = g.fetch("https://h/");
    ASSERT_TRUE(dropped.ok());
    ASSERT_FALSE(g.fetch("https://h/").ok());
    EXPECT_EQ(g.made[0]->closes, 0);
  }
  EXPECT_EQ(g.made[0]->closes, 1);
}

// A transport over its own socket, counted.
struct fakeTransport final : quicTransport {
  std::vector<platform::net::Addr> dialed;
  std::vector<std::shared_ptr<fakeConn>> conns;
  int closes = 0;
  Result<std::shared_ptr<EarlyConnection>> DialEarly(const platform::task::Context&,
                                                     const platform::net::Addr& addr,
                                                     std::shared_ptr<const platform::tls::Config>,
                                                     std::shared_ptr<const Config>) override {
    dialed.push_back(addr);
    auto c = std::make_shared<fakeConn>();
    c->newStream = [] { return answered(headersOf({{":status", "200"}})); };
    conns.push_back(c);
    return std::shared_ptr<EarlyConnection>(c);
  }
  Error Close() override {
    closes++;
    return nullptr;
  }
};

TEST(RoundTripper, SharedTransportAndClose) {
  RoundTripper rt;
  std::vector<std::shared_ptr<fakeTransport>> transports;
  rt.newTransport = [&]() -> Result<std::shared_ptr<quicTransport>> {
    transports.push_back(std::make_shared<fakeTransport>());
    return std::shared_ptr<quicTransport>(transports.back());
  };
  // A failed ASSERT in here returns from the lambda only; the test itself goes on.
  auto fetch = [&](std::string_view url) {
    Request req = get(url);
    auto rsp = rt.RoundTrip(req);
    ASSERT_TRUE(rsp.ok()) << rsp.error().message();
    (void)rsp->Body->Close();
  };
  fetch("https://127.0.0.1:4433/");
  fetch("https://127.0.0.1:4433/x");
  fetch("https://127.0.0.1:4434/");
  // Three requests to two ports: /x reuses the connection to 4433, and 4434 dials a second one
  // over the same transport.
  ASSERT_EQ(transports.size(), 1u);
  ASSERT_EQ(transports[0]->dialed.size(), 2u);
  EXPECT_EQ(transports[0]->dialed[0].String(), "127.0.0.1:4433");
  EXPECT_EQ(transports[0]->dialed[1].String(), "127.0.0.1:4434");

  EXPECT_FALSE(rt.Close());
  EXPECT_EQ(transports[0]->closes, 1);
  for (const auto& c : transports[0]->conns) {
    ASSERT_EQ(c->closes().size(), 1u);
    EXPECT_EQ(c->closes()[0].code, ErrCodeNoError);
  }
  // Usable after Close: a new transport and a new connection.
  fetch("https://127.0.0.1:4433/");
  ASSERT_EQ(transports.size(), 2u);
  EXPECT_EQ(transports[1]->dialed.size(), 1u);

  RoundTripper bare;
  bare.newTransport = nullptr;
  Request req = get("https://h/");
  auto rsp = bare.RoundTrip(req);
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.error().message(), "http3: no QUIC transport");
}

TEST(RoundTripper, ClientsGetTheOptionsAndConfigurations) {
  RoundTripper rt;
  auto tls = std::make_shared<platform::tls::Config>();
  tls->insecureSkipVerify = true;
  auto conf = std::make_shared<Config>();
  conf->MaxIdleTimeout = std::chrono::seconds(7);
  rt.TLSClientConfig = tls;
  rt.QuicConfig = conf;
  rt.DisableCompression = true;
  rt.EnableDatagrams = true;
  rt.MaxResponseHeaderBytes = 77;
  rt.AdditionalSettings = {{0x21, 1}};
  fakeDialer dialer;
  dialer.conn->newStream = [] { return answered(headersOf({{":status", "200"}})); };
  rt.Dial = dialer.func();
  Request req = get("https://h/");
  auto rsp = rt.RoundTrip(req);
  ASSERT_TRUE(rsp.ok()) << rsp.error().message();
  // Dialing gets the default port added, while the TLS server name is the bare host, filled in
  // although the given configuration sets none.
  EXPECT_EQ(dialer.lastAddr, "h:443");
  EXPECT_TRUE(dialer.lastTLS->insecureSkipVerify);
  EXPECT_EQ(dialer.lastTLS->serverName, "h");
  EXPECT_EQ(dialer.lastConf->MaxIdleTimeout, std::chrono::seconds(7));
  // Datagrams are switched on in a copy: the caller's conf, which may be shared, keeps its false.
  EXPECT_TRUE(dialer.lastConf->EnableDatagrams);
  EXPECT_FALSE(conf->EnableDatagrams);
  // Stream type 0x00, then a SETTINGS frame (0x04) with a 4-byte payload: H3_DATAGRAM (0x33) set
  // to 1 by EnableDatagrams, and the additional pair 0x21 = 1. Each value is below 64 and so a
  // one-byte varint.
  EXPECT_EQ(dialer.conn->control->written, (Bytes{0x00, 0x04, 0x04, 0x33, 0x01, 0x21, 0x01}));
}

}  // namespace
}  // namespace quic::http3
