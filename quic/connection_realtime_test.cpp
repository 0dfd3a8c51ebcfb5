// A client and a server connection in real time: loop threads, socket writers and send queues,
// application threads on both sides. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

// n bytes from the client to the server on a bidirectional stream and n bytes from the server
// to the client on a unidirectional one, at the same time, by four application threads.
void exchange(connPair& p, size_t n) {
  auto client = p.Client();
  auto server = p.Server();
  const std::vector<uint8_t> up = pattern(n, 1), down = pattern(n, 2);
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
  EXPECT_TRUE(gotUp == up) << "client to server: " << gotUp.size() << " of " << n << " bytes";
  EXPECT_TRUE(gotDown == down) << "server to client: " << gotDown.size() << " of " << n << " bytes";
  cancel();
}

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

}  // namespace
}  // namespace quic::testing
