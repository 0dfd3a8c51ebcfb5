// State() may be called from any thread while the connection's thread runs the handshake.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/tls/testpump.h"

namespace platform::tls {
namespace {

TEST(QUICConnState, ReadFromAnotherThreadDuringTheHandshake) {
  for (int round = 0; round < 20; round++) {
    testing::Endpoint c, s;
    QUICConfig cq, sq;
    cq.tlsConfig = testing::ClientConfig();
    sq.tlsConfig = testing::ServerConfig();
    c.conn = QUICClient(cq);
    s.conn = QUICServer(sq);
    c.params = {1};
    s.params = {2};
    std::atomic<int> completeSeen = 0;
    {
      // Declared after the endpoints, in a block of its own: the jthread destructor requests a
      // stop and joins, so the reader is gone before done is checked and before c and s are
      // destroyed.
      std::jthread reader([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          for (auto* ep : {&c, &s}) {
            ConnectionState st = ep->conn->State();
            if (st.handshakeComplete) {
              EXPECT_EQ(st.version, 0x0304);
              EXPECT_EQ(st.negotiatedProtocol, "h3");
              completeSeen++;
            }
          }
        }
      });
      testing::Handshake(c, s);
      // Holds the block open until the reader has seen a completed state; otherwise the stop could
      // come before its checks had run once.
      while (completeSeen == 0)
        std::this_thread::yield();
    }
    ASSERT_TRUE(c.done && s.done);
  }
}

}  // namespace
}  // namespace platform::tls
