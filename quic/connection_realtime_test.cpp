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

}  // namespace
}  // namespace quic::testing
