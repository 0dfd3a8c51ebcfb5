// The server's threads: bounded by the handler pool however many connections and requests a
// client opens, and the races between loop threads, handler threads and closing connections.

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http3/server.h"
#include "http3/server_fakes_test.h"
#include "http3/server_frames_test.h"
#include "platform/http/errors.h"

namespace quic::http3 {
namespace {

namespace http = platform::http;
using Bytes = std::vector<uint8_t>;

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
  }
  return n;
}

Bytes request(const std::string& path, const std::string& body = "") {
  std::vector<platform::qpack::HeaderField> f{{":method", body.empty() ? "GET" : "POST"},
                                              {":scheme", "https"},
                                              {":authority", "example.com"},
                                              {":path", path}};
  if (!body.empty()) f.push_back({"content-length", std::to_string(body.size())});
  Bytes b = headersFrameOf(f);
  if (!body.empty()) {
    Bytes d = dataFrameOf(body);
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

// A gate the handlers wait at until the test opens it.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lock(mu);
    waiting++;
    cv.wait(lock, [&] { return open; });
    waiting--;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
};

// 1,000 connections, each with a request open: first waiting for the rest of its HEADERS (all
// on the loop thread), then all in handlers that block (at most MaxHandlers threads, the rest
// queued). The server's threads stay within the pool plus its listener's.
TEST(ServerThreads, AThousandConnectionsStayWithinThePool) {
  constexpr int conns = 1000;
  constexpr int handlers = 8;
  fakeLoop loop;
  gate g;
  Server srv;
  srv.logger = utils::Logger();
  srv.MaxHandlers = handlers;
  srv.Handler = std::make_shared<http::HandlerFunc>([&](http::ResponseWriter& w, http::Request&) {
    g.pass();
    (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ok"), 2));
  });
  const size_t baseline = threadCount();
  auto ln = std::make_shared<fakeListener>();
  Error served;
  std::thread serving([&] { served = srv.ServeListener(ln); });

  std::vector<std::shared_ptr<fakeServerConn>> cs;
  std::vector<std::shared_ptr<fakePeerStream>> streams;
  const Bytes req = request("/");
  const size_t half = req.size() / 2;
  for (int i = 0; i < conns; i++) {
    auto c = std::make_shared<fakeServerConn>(loop);
    cs.push_back(c);
    ln->Push(c);
  }
  ASSERT_TRUE(eventually([&] { return cs.back()->Control() != nullptr; }));
  for (auto& c : cs) {
    auto s = c->OpenStream2();
    s->Send(Bytes(req.begin(), req.begin() + ptrdiff_t(half)));
    streams.push_back(s);
  }
  loop.Sync();
  EXPECT_LE(threadCount(), baseline + 1) << "waiting for headers takes no thread";
  EXPECT_EQ(srv.handlerThreads(), 0u);

  for (auto& s : streams) {
    s->Send(Bytes(req.begin() + ptrdiff_t(half), req.end()));
    s->Fin();
  }
  ASSERT_TRUE(eventually([&] { return g.Waiting() == handlers; }));
  loop.Sync();
  EXPECT_EQ(srv.handlerThreads(), size_t(handlers));
  EXPECT_LE(threadCount(), baseline + 1 + handlers);

  g.release();
  for (auto& s : streams)
    ASSERT_TRUE(eventually([&] { return s->FinWritten(); }, 20000ms));
  EXPECT_EQ(srv.handlerThreads(), size_t(handlers));
  EXPECT_EQ(bodyOf(sentFrames(streams.front()->Written())), "ok");

  EXPECT_FALSE(srv.Close());
  serving.join();
  EXPECT_EQ(served, http::ErrServerClosed);
  for (auto& c : cs)
    c->PeerClose(0x100);
  loop.Sync();
}

// Many connections and requests at once from several peer threads, bytes in random pieces,
// some connections closed by the peer while their requests are under way: every request that
// completes carries its own answer, and nothing races (ThreadSanitizer).
TEST(ServerThreads, ConcurrentPeersRequestsAndCloses) {
  constexpr int conns = 24;
  constexpr int perConn = 12;
  constexpr int peers = 4;
  fakeLoop loop;
  Server srv;
  srv.logger = utils::Logger();
  srv.MaxHandlers = 6;
  srv.Handler = std::make_shared<http::HandlerFunc>([](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    std::vector<uint8_t> buf(5);
    for (;;) {
      IOResult res = r.Body->Read(buf);
      body.append(buf.begin(), buf.begin() + ptrdiff_t(res.n));
      if (res.err) break;
    }
    const std::string answer = r.URL->Path + ":" + body;
    (void)w.Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  });
  std::vector<std::shared_ptr<fakeServerConn>> cs;
  for (int i = 0; i < conns; i++) {
    cs.push_back(std::make_shared<fakeServerConn>(loop));
    ASSERT_FALSE(srv.handleConn(cs.back()));
  }

  struct sent {
    std::shared_ptr<fakePeerStream> s;
    std::string want;
    int conn;
  };
  std::vector<std::vector<sent>> byPeer(peers);
  std::vector<std::thread> ts;
  for (int p = 0; p < peers; p++) {
    ts.emplace_back([&, p] {
      std::mt19937 rng(uint32_t(p) + 1);
      for (int c = p; c < conns; c += peers) {
        // The control stream, in two pieces.
        auto ctl = cs[size_t(c)]->OpenUni();
        ctl->Send(Bytes{0x00, 0x04});
        std::vector<sent> open;
        for (int i = 0; i < perConn; i++) {
          const std::string path = "/c" + std::to_string(c) + "r" + std::to_string(i);
          const std::string body = std::string(size_t(rng() % 3000), char('a' + i % 26));
          open.push_back({cs[size_t(c)]->OpenStream2(), path + ":" + body, c});
          const Bytes b = request(path, body);
          for (size_t at = 0; at < b.size();) {
            const size_t n = std::min(b.size() - at, size_t(1 + rng() % 700));
            open.back().s->Send(Bytes(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n)));
            at += n;
          }
          open.back().s->Fin();
        }
        ctl->Send(Bytes{0x00});
        if (c % 5 == 4) cs[size_t(c)]->PeerClose(0x10c);  // gone with its requests in flight
        for (auto& o : open)
          byPeer[size_t(p)].push_back(std::move(o));
      }
    });
  }
  for (auto& t : ts)
    t.join();
  int completed = 0;
  for (auto& list : byPeer) {
    for (auto& r : list) {
      ASSERT_TRUE(
          eventually([&] { return r.s->Finished() || cs[size_t(r.conn)]->Closed(); }, 20000ms));
      if (r.s->FinWritten()) {
        EXPECT_EQ(bodyOf(sentFrames(r.s->Written())), r.want);
        completed++;
      }
    }
  }
  EXPECT_GE(completed, (conns - conns / 5) * perConn);
  for (auto& c : cs) {
    EXPECT_FALSE(c->LocalClose()) << "the server closed a connection";
    c->PeerClose(0x100);
  }
  loop.Sync();
}

}  // namespace
}  // namespace quic::http3
