// The client and round tripper under concurrent use (also run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "http3/client.h"
#include "http3/client_fakes_test.h"
#include "http3/roundtrip.h"
#include "platform/base/reader.h"
#include "platform/qpack/decoder.h"
#include "quicvarint/varint.h"

namespace quic::http3 {
namespace {

using platform::http::Request;

std::string readBody(platform::http::ReadCloser& b) {
  std::string out;
  Bytes buf(1000);
  for (;;) {
    // Bytes are appended before the error is looked at, because a read may hand over the last
    // bytes together with ErrEOF. Other errors end the loop as well, so a broken body shows up as
    // a string that is too short.
    IOResult r = b.Read(buf);
    out.append(buf.begin(), buf.begin() + ptrdiff_t(r.n));
    if (r.err) return out;
  }
}

TEST(ClientConcurrency, ParallelRequestsShareOneDialAndNeverMixTheirHeaders) {
  constexpr int threads = 8, perThread = 40;
  auto conn = std::make_shared<fakeConn>();
  const Bytes response = cat({headersOf({{":status", "200"}}), dataOf(str2b("body"))});
  // fakeConn runs this with its lock held, and response is not changed after this point, so the
  // threads can share it by reference.
  conn->newStream = [&] { return answered(response); };
  std::atomic<int> dials{0};
  dialFunc dial = [&](const platform::task::Context&, const std::string&,
                      std::shared_ptr<const platform::tls::Config>,
                      std::shared_ptr<const Config>) -> Result<std::shared_ptr<EarlyConnection>> {
    dials++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others pile up
    return std::shared_ptr<EarlyConnection>(conn);
  };
  auto c = *newClient("h:443", nullptr, {}, nullptr, dial);
  {
    // The block ends by joining the threads, so the checks after it see finished requests.
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < perThread; i++) {
          Request req = get("https://h/t" + std::to_string(t) + "/" + std::to_string(i));
          req.Header.Set("X-Thread", std::to_string(t));
          auto rsp = c->RoundTripOpt(req, {});
          // A failed ASSERT returns from this lambda alone: one thread stops early, the others go
          // on, and the path count below then falls short.
          ASSERT_TRUE(rsp.ok()) << rsp.error().message();
          EXPECT_EQ(readBody(*rsp->Body), "body");
          (void)rsp->Body->Close();
        }
      });
    }
  }
  EXPECT_EQ(dials, 1);
  std::set<std::string> paths;
  for (const auto& s : conn->streams()) {
    const Bytes w = s->written();
    platform::base::Reader r(w);
    ASSERT_EQ(*quicvarint::Read(r), 0x1u);
    const uint64_t len = *quicvarint::Read(r);
    // The length must cover all the bytes left, which proves that the request wrote one HEADERS
    // frame and nothing after it.
    ASSERT_EQ(len, r.Len());
    auto fields = platform::qpack::Decoder().DecodeFull(r.Remaining());
    ASSERT_TRUE(fields.ok());
    // Four pseudo-headers come first, with the path at index 2, so X-Thread is at index 4.
    ASSERT_EQ(fields->size(), 7u);  // pseudo-headers, X-Thread, accept-encoding, user-agent
    const std::string& path = (*fields)[2].Value;
    // For path "/t3/17" the text up to the last slash is "/t3/", which must match X-Thread "3".
    // Fields mixed between two requests would break the match.
    EXPECT_EQ("/t" + (*fields)[4].Value + "/", path.substr(0, path.rfind('/') + 1));
    paths.insert(path);
  }
  // 8 threads with 40 requests give 320 distinct paths, so no request was lost or sent with
  // another's path.
  EXPECT_EQ(paths.size(), size_t(threads * perThread));
  EXPECT_FALSE(c->Close());
}

TEST(ClientConcurrency, RoundTripperMakesOneClientPerAuthority) {
  RoundTripper rt;
  std::mutex mu;
  std::map<std::string, int> dials;
  rt.Dial = [&](const platform::task::Context&, const std::string& addr,
                std::shared_ptr<const platform::tls::Config>,
                std::shared_ptr<const Config>) -> Result<std::shared_ptr<EarlyConnection>> {
    {
      // Guards the map in case dials for different ports overlap.
      std::lock_guard lock(mu);
      dials[addr]++;
    }
    auto conn = std::make_shared<fakeConn>();
    conn->newStream = [] { return answered(headersOf({{":status", "200"}})); };
    return std::shared_ptr<EarlyConnection>(conn);
  };
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 30; i++) {
          // Thread 0 starts at port 4433, thread 1 at 4434 and thread 2 at 4435, so the ports are
          // first asked for in different orders. Each port gets 80 of the 240 requests.
          Request req = get("https://h:" + std::to_string(4433 + (t + i) % 3) + "/");
          auto rsp = rt.RoundTrip(req);
          ASSERT_TRUE(rsp.ok()) << rsp.error().message();
          (void)rsp->Body->Close();
        }
      });
    }
  }
  EXPECT_EQ(dials, (std::map<std::string, int>{{"h:4433", 1}, {"h:4434", 1}, {"h:4435", 1}}));
  EXPECT_FALSE(rt.Close());
}

TEST(ClientConcurrency, CancelWhileTheBodyIsRead) {
  for (int round = 0; round < 50; round++) {
    auto conn = std::make_shared<fakeConn>();
    conn->newStream = [] {
      auto p = std::make_shared<pipeStream>();
      // There is no FIN after the headers, so a body read waits until something cancels it.
      p->serverWrite(headersOf({{":status", "200"}}));
      return p;  // the body never comes
    };
    fakeDialer d;
    d.conn = conn;
    auto c = *newClient("h:443", nullptr, {}, nullptr, d.func());
    auto [ctx, cancel] = platform::task::WithCancel(platform::task::Background());
    Request req = get("https://h/");
    req.Context = ctx;
    auto rsp = c->RoundTripOpt(req, {});
    ASSERT_TRUE(rsp.ok());
    std::jthread reader([&] {
      Bytes buf(100);
      IOResult r = rsp->Body->Read(buf);
      EXPECT_NE(As<StreamError>(r.err), nullptr);
      (void)rsp->Body->Close();
    });
    // The read and the cancel start in no fixed order; the 50 rounds give both orders a chance.
    std::jthread canceller([cancel = cancel] { cancel(); });
    reader.join();
    canceller.join();
    auto s = conn->streams().at(0);
    // The cancelled context and the body's Close may both try to end the stream, yet exactly one
    // write cancel must be recorded.
    EXPECT_EQ(s->writeCancels(), std::vector<StreamErrorCode>{0x10c});
  }
}

TEST(ClientConcurrency, CloseEndsRequestsUnderWay) {
  auto conn = std::make_shared<fakeConn>();
  conn->newStream = [] { return std::make_shared<pipeStream>(); };  // no response
  fakeDialer d;
  d.conn = conn;
  auto c = *newClient("h:443", nullptr, {}, nullptr, d.func());
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 6; t++) {
      ts.emplace_back([&] {
        Request req = get("https://h/");
        if (!c->RoundTripOpt(req, {}).ok()) failed++;
      });
    }
    // Waits until all six streams are open, so that Close meets requests in progress and not ones
    // still to start.
    while (conn->opened() < 6)
      std::this_thread::yield();
    // Must come before the block ends: no stream is ever answered, so the joins would otherwise
    // wait forever.
    EXPECT_FALSE(c->Close());
  }
  EXPECT_EQ(failed, 6);
}

TEST(ClientConcurrency, ServerStreamsRaceTheFirstAccept) {
  for (int round = 0; round < 100; round++) {
    auto conn = std::make_shared<fakeConn>();
    std::vector<std::shared_ptr<fakeUniStream>> ss;
    for (int i = 0; i < 4; i++)
      ss.push_back(std::make_shared<fakeUniStream>(3 + 4 * i));
    // The "loop thread" opens streams and delivers their bytes while the client installs its
    // callbacks and reads what came before.
    std::jthread loop([&] {
      for (auto& s : ss) {
        conn->openUni(s);
        // The SETTINGS frame is split: its type 0x04 comes now and its zero length in the next
        // delivery, so a reader may have to stop inside the frame and resume.
        s->deliver({0x00, 0x04});
        s->deliver({0x00});
      }
    });
    handleUnidirectionalStreams(conn, false, utils::Logger());
    // Joined before the checks, since a callback may still be reading on that thread.
    loop.join();
    // Streams the accept callback missed (opened before it was installed) are picked up by
    // the first accept; each is read to its SETTINGS exactly once.
    for (auto& s : ss) {
      EXPECT_FALSE(s->hasCallback());
      EXPECT_EQ(s->unread(), 0u);
    }
    EXPECT_TRUE(conn->closes().empty());
  }
}

}  // namespace
}  // namespace quic::http3
