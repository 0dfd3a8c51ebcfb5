// ConnectionState is read from application tasks while the connection's task drives the
// handshake: the readers must always see a consistent state and never race with the writer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/handshake/crypto_setup.h"
#include "internal/handshake/testpump.h"
#include "platform/tls/session_cache.h"

namespace quic::handshake {
namespace {

TEST(CryptoSetupConcurrency, ConnectionStateFromAnotherTaskDuringTheHandshake) {
  std::shared_ptr<platform::tls::Config> clientConf, serverConf;
  for (int round = 0; round < 2; round++) {  // a full handshake, then a 0-RTT resumption
    testing::Pair p;
    if (round == 0) {
      p.clientConf->clientSessionCache = platform::tls::NewLRUClientSessionCache(1);
      clientConf = p.clientConf;
      serverConf = p.serverConf;
    } else {
      p.clientConf = clientConf;
      p.serverConf = serverConf;
    }
    p.allow0RTT = true;
    p.Create();

    std::atomic<bool> clientDone{false}, serverDone{false};
    std::atomic<bool> inconsistent{false};
    {
      std::jthread reader([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          for (auto [side, done] :
               {std::pair{&p.client, &clientDone}, std::pair{&p.server, &serverDone}}) {
            ConnectionState st = side->cs->ConnectionState();
            // Once complete, the state names the negotiated version and protocol.
            if (st.handshakeComplete && (st.version != 0x0304 || st.negotiatedProtocol != "h3")) {
              inconsistent = true;
            }
            if (st.handshakeComplete) *done = true;
          }
        }
      });
      p.Start();
      p.Exchange();
      p.Confirm();
      (void)p.Ticket();
      // The reader has seen both completed states before it stops.
      while (p.client.complete && p.server.complete && (!clientDone || !serverDone))
        std::this_thread::yield();
    }
    ASSERT_FALSE(p.client.err) << p.client.err.message();
    ASSERT_FALSE(p.server.err) << p.server.err.message();
    EXPECT_FALSE(inconsistent);
    EXPECT_EQ(p.client.cs->ConnectionState().Used0RTT, round == 1);
    EXPECT_EQ(p.server.cs->ConnectionState().Used0RTT, round == 1);
  }
}

}  // namespace
}  // namespace quic::handshake
