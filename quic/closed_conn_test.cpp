/*
 * Feeds both closed-connection records datagrams directly, without a handler map or socket, and
 * checks which ones are answered, where the answers go and that no packet buffer stays
 * outstanding.
 */
#include "quic/closed_conn.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/packet_handler_test_helpers.h"

namespace quic {
namespace {

using platform::net::Addr;
using testing::datagram;
using testing::smallPoolBalance;

TEST(ClosedLocalConn, RepeatsTheCloseForPowersOfTwoFromTheDatagramsAddresses) {
  smallPoolBalance balance;
  struct sent {
    Addr to;
    packetInfo from;
  };
  std::vector<sent> sends;
  std::vector<int> answered;  // the numbers of the datagrams that got an answer
  closedLocalConn c(
      [&](const Addr& to, const packetInfo& from) {
        sends.push_back({to, from});
      },
      protocol::PerspectiveServer, utils::Logger());
  const packetInfo local{.addr = Addr::IPv4({192, 0, 2, 1}, 0), .ifIndex = 3};
  // Seventy datagrams run just past 64 and stop short of 128, so exactly seven counts are powers
  // of two. Each datagram has its own source port, which ties an answer to its trigger.
  for (int i = 1; i <= 70; i++) {
    size_t before = sends.size();
    c.handlePacket(datagram(100, Addr::IPv4({198, 51, 100, 7}, uint16_t(1000 + i)), local));
    if (sends.size() > before) answered.push_back(i);
  }
  EXPECT_EQ(answered, (std::vector<int>{1, 2, 4, 8, 16, 32, 64}));
  ASSERT_EQ(sends.size(), 7u);
  // Index 3 is the fourth answer, given to datagram 8, whose source port was 1000 + 8.
  EXPECT_EQ(sends[3].to, Addr::IPv4({198, 51, 100, 7}, 1008));
  EXPECT_EQ(sends[3].from.addr, local.addr);
  EXPECT_EQ(sends[3].from.ifIndex, 3u);
  EXPECT_EQ(c.getPerspective(), protocol::PerspectiveServer);
  c.shutdown();
  c.destroy(Error());
  // The 63 unanswered datagrams must have released their buffers too.
  EXPECT_EQ(balance.outstanding(), 0);
}

TEST(ClosedRemoteConn, ReleasesEveryDatagram) {
  smallPoolBalance balance;
  closedRemoteConn c(protocol::PerspectiveClient);
  for (int i = 0; i < 10; i++)
    c.handlePacket(datagram(50));
  EXPECT_EQ(c.getPerspective(), protocol::PerspectiveClient);
  EXPECT_EQ(balance.outstanding(), 0);
}

}  // namespace
}  // namespace quic
