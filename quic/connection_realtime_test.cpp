// A client and a server connection in real time: loop threads, socket writers and send queues,
// application threads on both sides. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/handshake/updatable_aead.h"
#include "internal/qerr/errors.h"
#include "quic/connection_testing.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;

class RealTimeTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(unbalanced(pools), ""); }
  static pairOptions realTime(pairOptions o = {}) {
    o.virtualTime = false;
    return o;
  }
  poolCounts pools = poolCounts::Now();
};

TEST_F(RealTimeTest, HandshakeInBothVersions) {
  for (protocol::VersionNumber v : {protocol::Version1, protocol::Version2}) {
    SCOPED_TRACE(v.String());
    pairOptions o = realTime();
    o.version = v;
    connPair p(o);
    p.Dial();
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    EXPECT_EQ(p.Client()->ConnectionState().Version, v);
  }
}

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// Windows far smaller than the data, so that flow control paces every transfer: a sender that
// went past a window would make its peer close the connection with FLOW_CONTROL_ERROR.
void smallWindows(pairOptions& o) {
  for (Config* c : {&o.client, &o.server}) {
    c->InitialStreamReceiveWindow = 64 * KiB;
    c->MaxStreamReceiveWindow = 256 * KiB;
    c->InitialConnectionReceiveWindow = 96 * KiB;
    c->MaxConnectionReceiveWindow = 512 * KiB;
  }
}

// nUp bytes from the client to the server on a bidirectional stream and nDown bytes from the
// server to the client on a unidirectional one, at the same time, by four application threads.
void exchange(connPair& p, size_t nUp, size_t nDown) {
  auto client = p.Client();
  auto server = p.Server();
  const std::vector<uint8_t> up = pattern(nUp, 1), down = pattern(nDown, 2);
  auto [ctx, cancel] = platform::task::WithTimeout(platform::task::Background(), 60s);
  std::vector<uint8_t> gotUp, gotDown;
  Error errs[4];
  {
    std::jthread cw([&] {
      auto s = client->OpenStreamSync(ctx);
      errs[0] = s.ok() ? writeAll(**s, up) : s.error();
    });
    std::jthread sr([&] {
      auto s = server->AcceptStream(ctx);
      if (!s.ok()) {
        errs[1] = s.error();
        return;
      }
      std::tie(gotUp, errs[1]) = readAll(**s);
    });
    std::jthread sw([&] {
      auto s = server->OpenUniStreamSync(ctx);
      errs[2] = s.ok() ? writeAll(**s, down) : s.error();
    });
    std::jthread cr([&] {
      auto s = client->AcceptUniStream(ctx);
      if (!s.ok()) {
        errs[3] = s.error();
        return;
      }
      std::tie(gotDown, errs[3]) = readAll(**s);
    });
  }
  for (const Error& e : errs)
    EXPECT_EQ(e, nullptr) << e.message();
  EXPECT_TRUE(gotUp == up) << "client to server: " << gotUp.size() << " of " << nUp << " bytes";
  EXPECT_TRUE(gotDown == down) << "server to client: " << gotDown.size() << " of " << nDown
                               << " bytes";
  cancel();
}

void exchange(connPair& p, size_t n) { exchange(p, n, n); }

TEST_F(RealTimeTest, TenMegabytesEachWayIntact) {
  pairOptions o = realTime();
  smallWindows(o);
  connPair p(o);
  p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  exchange(p, 10 * MiB);
  EXPECT_EQ(p.Client()->Context().Err(), nullptr) << p.Client()->Context().Err().message();

  // The end: the client closes, the server learns it from the peer.
  EXPECT_EQ(p.Client()->CloseWithError(0, ""), nullptr);
  ASSERT_TRUE(p.RunUntilClosed());
  const Error serverErr = p.Server()->Context().Err();
  const auto* appErr = As<qerr::ApplicationError>(serverErr);
  ASSERT_NE(appErr, nullptr) << serverErr.message();
  EXPECT_TRUE(appErr->Remote);
  EXPECT_EQ(appErr->ErrorCode, 0u);
}

TEST_F(RealTimeTest, TenMegabytesEachWayThroughALossyPipe) {
  for (bool gso : {false, true}) {
    SCOPED_TRACE(gso ? "GSO" : "one datagram per send");
    pairOptions o = realTime();
    smallWindows(o);
    o.gso = gso;
    o.link = {.loss = 0.05, .duplicate = 0.05, .reorder = 0.05, .seed = gso ? 7u : 3u};
    connPair p(o);
    p.Dial();
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    exchange(p, 10 * MiB);
    EXPECT_EQ(p.Client()->Context().Err(), nullptr) << p.Client()->Context().Err().message();
    EXPECT_EQ(p.Server()->Context().Err(), nullptr) << p.Server()->Context().Err().message();
  }
}

// A GSO batch is one send, which the kernel refuses (EINVAL, EMSGSIZE) beyond 64 segments or
// the largest UDP payload (65507 bytes). Batches of full-size packets fill up to that limit,
// whatever the packet size: 1236-byte packets make 52 a batch, as 53 would be 65508 bytes.
TEST_F(RealTimeTest, GSOBatchesFillTheKernelsLimitAndStayWithinIt) {
  for (protocol::ByteCount peerMax :
       {protocol::ByteCount(0), protocol::ByteCount(1236), protocol::ByteCount(1200)}) {
    SCOPED_TRACE(peerMax);
    pairOptions o = realTime();
    o.gso = true;
    o.df = false;  // the packet size stays the initial one (or the peer's limit)
    o.peerTransportParameters = [peerMax](side s, wire::TransportParameters& tp) {
      if (s == side::server && peerMax > 0) tp.MaxUDPPayloadSize = peerMax;
    };
    connPair p(o);
    p.Dial();
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    exchange(p, 0, 4 * MiB);
    const batchSize b = p.LargestBatch(side::server);
    ASSERT_GT(b.segments, 1u);
    EXPECT_LE(b.segments, 64u);
    EXPECT_LE(b.bytes, 65507u);
    ASSERT_EQ(b.bytes % b.segments, 0u) << b.bytes << " bytes in " << b.segments;
    const size_t size = b.bytes / b.segments;
    if (peerMax > 0) {
      EXPECT_LE(size, size_t(peerMax));
    }
    EXPECT_GT(b.bytes + size, 65507u) << "room for one more " << size << "-byte packet";
  }
}

// Both sides start key updates while data flows (an update every 2000 packets). A sender's
// count of sent packets runs ahead of its peer's count of received ones, so the side that sends
// the data starts the updates: first the client sends, then the server.
TEST_F(RealTimeTest, KeyUpdatesByEachSideDuringATransfer) {
  const uint64_t saved = handshake::KeyUpdateInterval;
  handshake::KeyUpdateInterval = 2000;
  auto clientTrace = std::make_shared<eventTracer>();
  auto serverTrace = std::make_shared<eventTracer>();
  auto localUpdates = [](const eventTracer& t) {
    int n = 0;
    for (const std::string& e : t.Matching("updated key")) {
      if (e.ends_with("local")) n++;
    }
    return n;
  };
  int clientLocalAfterUpload = 0;
  {
    pairOptions o = realTime();
    o.tracer = [&](side s) { return s == side::client ? clientTrace : serverTrace; };
    connPair p(o);
    p.Dial();
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    exchange(p, 8 * MiB, 0);
    clientLocalAfterUpload = localUpdates(*clientTrace);
    const int serverLocalBeforeDownload = localUpdates(*serverTrace);
    exchange(p, 0, 8 * MiB);
    EXPECT_GT(localUpdates(*serverTrace), serverLocalBeforeDownload) << "the server started one";
    EXPECT_EQ(p.Client()->Context().Err(), nullptr) << p.Client()->Context().Err().message();
  }
  handshake::KeyUpdateInterval = saved;
  EXPECT_GT(clientLocalAfterUpload, 0) << "the client started one";
  EXPECT_GE(clientTrace->Matching("updated key").size(), 3u);
  EXPECT_GE(serverTrace->Matching("updated key").size(), 3u);
}

// The peer's max_udp_payload_size caps our datagrams, also below the size we start with.
TEST_F(RealTimeTest, ThePeersMaxUDPPayloadSizeOf1200Holds) {
  pairOptions o = realTime();
  o.peerTransportParameters = [](side s, wire::TransportParameters& t) {
    if (s == side::client) t.MaxUDPPayloadSize = 1200;
  };
  connPair p(o);
  p.Dial();
  ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
  p.ClearSent();
  exchange(p, 1 * MiB);
  size_t largest = 0, count = 0;
  for (const datagram& d : p.Sent()) {
    if (d.from != side::client) continue;
    largest = std::max(largest, d.bytes.size());
    count++;
  }
  EXPECT_GT(count, 700u);
  EXPECT_EQ(largest, 1200u);
}

// CloseWithError, shutdown and destroy called on the connection's own loop thread (here from
// the accept-readiness callback) request the end and return: waiting there would deadlock.
TEST_F(RealTimeTest, ClosingFromTheLoopThreadDoesNotWait) {
  for (int how = 0; how < 3; how++) {
    SCOPED_TRACE(how);
    connPair p(realTime());
    p.Dial();
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    auto server = p.Server();
    std::atomic<bool> returned{false};
    connection* raw = server.get();
    server->SetAcceptStreamReadyCallback([raw, how, &returned] {
      if (how == 0) (void)raw->CloseWithError(0x42, "from the loop");
      if (how == 1) raw->shutdown();
      if (how == 2) raw->destroy(NewError("from the loop"));
      returned = true;
    });
    auto s = p.Client()->OpenStream();
    ASSERT_TRUE(s.ok());
    ASSERT_EQ((*s)->Write(pattern(100, 1)).err, nullptr);
    ASSERT_TRUE(p.Run([&] { return server->Context().Err() != nullptr; }, 5s));
    EXPECT_TRUE(returned);
    if (how == 0) {
      ASSERT_TRUE(p.Run([&] { return p.Client()->Context().Err() != nullptr; }, 5s));
      const auto* ae = As<qerr::ApplicationError>(p.Client()->Context().Err());
      ASSERT_NE(ae, nullptr);
      EXPECT_EQ(ae->ErrorCode, 0x42u);
    }
  }
}

// Application threads reading, writing, cancelling and closing streams while the connection
// runs and then closes under them: every call returns, nothing is touched after the end.
TEST_F(RealTimeTest, ApplicationThreadsRaceTheLoopAndTheClose) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    pairOptions o = realTime();
    smallWindows(o);
    connPair p(o);
    p.Dial();
    ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
    auto client = p.Client();
    auto server = p.Server();
    auto [ctx, cancel] = platform::task::WithTimeout(platform::task::Background(), 20s);
    std::atomic<bool> stop{false};
    std::mutex readersMu;
    std::vector<std::jthread> readers;
    std::vector<std::jthread> threads;
    // Server: accepts and reads everything, cancelling some reads.
    threads.emplace_back([&, server] {
      for (int i = 0; !stop; i++) {
        auto s = server->AcceptStream(ctx);
        if (!s.ok()) return;
        std::lock_guard lock(readersMu);
        readers.emplace_back([str = *s, i] {
          std::vector<uint8_t> buf(16 * 1024);
          for (int n = 0;; n++) {
            if (i % 3 == 0 && n == 5) str->CancelRead(3);
            IOResult r = str->Read(buf);
            if (r.err) return;
          }
        });
      }
    });
    // Client: writers on streams of their own, some resetting theirs.
    for (int w = 0; w < 4; w++) {
      threads.emplace_back([&, client, w] {
        const std::vector<uint8_t> data = pattern(64 * 1024, w);
        while (!stop) {
          auto s = client->OpenStreamSync(ctx);
          if (!s.ok()) return;
          for (int k = 0; k < 8 && !stop; k++) {
            if (k == 4 && w % 2 == 1) (*s)->CancelWrite(9);
            if ((*s)->Write(data).err) break;
          }
          (void)(*s)->Close();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * round));
    // The close comes from a third thread while all of the above runs.
    if (round % 2 == 0) {
      EXPECT_EQ(client->CloseWithError(0x77, "enough"), nullptr);
    } else {
      server->destroy(NewError("gone"));
    }
    stop = true;
    cancel();
    threads.clear();  // joins
    {
      std::lock_guard lock(readersMu);
      readers.clear();  // every read has failed with the close error by now, or ends now
    }
    ASSERT_TRUE(p.RunUntilClosed());
  }
}

}  // namespace
}  // namespace quic::testing
