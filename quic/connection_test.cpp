// A client and a server connection over the in-memory network under a virtual clock: the
// handshake, streams, closing, time-outs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/qerr/errors.h"
#include "quic/connection_testing.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;

class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(unbalanced(pools), ""); }

  // Tracers for both sides, kept by the test.
  pairOptions traced(pairOptions o = {}) {
    o.tracer = [this](side s) { return s == side::client ? clientTrace : serverTrace; };
    return o;
  }

  poolCounts pools = poolCounts::Now();
  std::shared_ptr<eventTracer> clientTrace = std::make_shared<eventTracer>();
  std::shared_ptr<eventTracer> serverTrace = std::make_shared<eventTracer>();
};

TEST_F(ConnectionTest, HandshakeCompletesAndConfirmsInBothVersions) {
  for (protocol::VersionNumber v : {protocol::Version1, protocol::Version2}) {
    SCOPED_TRACE(v.String());
    clientTrace = std::make_shared<eventTracer>();
    serverTrace = std::make_shared<eventTracer>();
    {
      pairOptions o = traced();
      o.version = v;
      o.client.Versions = {v};
      o.server.Versions = {protocol::Version1, protocol::Version2};
      connPair p(o);
      p.Dial();
      ASSERT_TRUE(p.RunUntilHandshakeConfirmed());
      auto c = p.Client();
      auto s = p.Server();
      EXPECT_EQ(c->ConnectionState().Version, v);
      EXPECT_EQ(s->ConnectionState().Version, v);
      EXPECT_EQ(c->ConnectionState().TLS.negotiatedProtocol, "h3");
      EXPECT_FALSE(c->ConnectionState().Used0RTT);
      // Ready for early use on the server once the client's parameters were processed.
      EXPECT_NE(s->earlyConnReady().Err(), nullptr);
      EXPECT_EQ(s->HandshakeComplete().Err(), platform::task::ErrCanceled);
    }
    // The server drops Initial at the client's first Handshake packet, Handshake at
    // completion (its confirmation), and then sends HANDSHAKE_DONE; the client drops Initial
    // once it sent a Handshake packet and Handshake when HANDSHAKE_DONE arrives (a packet's
    // frames are reported once they were handled).
    const int sInitial = serverTrace->IndexOf("dropped level Initial");
    const int sHandshake = serverTrace->IndexOf("dropped level Handshake");
    const int sDone = serverTrace->IndexOf("sent HANDSHAKE_DONE");
    ASSERT_GE(sInitial, 0);
    EXPECT_LT(sInitial, sHandshake);
    EXPECT_LT(sHandshake, sDone);
    const int cInitial = clientTrace->IndexOf("dropped level Initial");
    const int cDone = clientTrace->IndexOf("received HANDSHAKE_DONE");
    const int cHandshake = clientTrace->IndexOf("dropped level Handshake");
    ASSERT_GE(cInitial, 0);
    EXPECT_LT(cInitial, cHandshake);
    EXPECT_EQ(cDone, cHandshake + 1);
    EXPECT_EQ(clientTrace->Count("received HANDSHAKE_DONE"), 1);
    EXPECT_EQ(clientTrace->Count("received NEW_TOKEN"), 1);
  }
}

}  // namespace
}  // namespace quic::testing
