#include "quic/send_conn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "quic/socket_test_helpers.h"
#include "quic/sys_conn_oob.h"

namespace quic {
namespace {

using namespace quic::testing;
using Bytes = std::vector<uint8_t>;

// A sender and a receiver on loopback, the sender's socket wrapped with fault injection.
struct pair {
  std::shared_ptr<faultyConn> txSock;
  std::shared_ptr<rawConn> tx;
  std::shared_ptr<rawConn> rx;
  int gsoAttempts = 0;

  explicit pair(const char* txAddr = "127.0.0.1:0", const char* rxAddr = "127.0.0.1:0")
      : txSock(std::make_shared<faultyConn>(listen(txAddr))) {
    tx = *wrapConn(txSock);
    rx = *wrapConn(listen(rxAddr));
  }
  // Makes every GSO send fail as a device without segmentation offload does.
  void failGSO() {
    txSock->beforeWrite = [this](std::span<const uint8_t>, std::span<const uint8_t> oob) -> Error {
      if (!hasSegmentSize(oob)) return nullptr;
      gsoAttempts++;
      return SyscallError{"sendmsg", EIO};
    };
  }
  std::vector<size_t> receive(size_t n) {
    std::vector<size_t> sizes;
    while (sizes.size() < n) {
      auto p = rx->ReadPacket();
      if (!p) {
        ADD_FAILURE() << p.error().message();
        break;
      }
      sizes.push_back(p->data.size());
    }
    return sizes;
  }
};

// Three packets of 1200 bytes and one of 500 in one buffer.
Bytes batch() { return pattern(3 * 1200 + 500, 1); }
const std::vector<size_t> batchSizes = {1200, 1200, 1200, 500};

TEST(SendConnTest, AGSOBatchArrivesAsDatagramsOfTheSegmentSize) {
  pair p;
  if (!p.tx->capabilities().GSO) GTEST_SKIP() << "no UDP segmentation offload here";
  auto c = newSendConn(p.tx, p.rx->LocalAddr(), packetInfo{}, utils::Logger());
  EXPECT_TRUE(c->capabilities().GSO);
  int writes = 0;
  p.txSock->beforeWrite = [&](std::span<const uint8_t>, std::span<const uint8_t> oob) -> Error {
    writes++;
    EXPECT_TRUE(hasSegmentSize(oob));
    return nullptr;
  };
  ASSERT_FALSE(c->Write(batch(), 1200));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(p.receive(4), batchSizes);
  // A single packet goes the same way.
  ASSERT_FALSE(c->Write(pattern(700, 2), 1200));
  EXPECT_EQ(p.receive(1), std::vector<size_t>{700});
}

TEST(SendConnTest, WithoutGSOABatchLeavesOneDatagramPerPacket) {
  scopedEnv env("CORVANE_DISABLE_GSO", "true");
  pair p;
  auto c = newSendConn(p.tx, p.rx->LocalAddr(), packetInfo{}, utils::Logger());
  EXPECT_FALSE(c->capabilities().GSO);
  int writes = 0;
  p.txSock->beforeWrite = [&](std::span<const uint8_t>, std::span<const uint8_t> oob) -> Error {
    writes++;
    EXPECT_FALSE(hasSegmentSize(oob));
    return nullptr;
  };
  ASSERT_FALSE(c->Write(batch(), 1200));
  EXPECT_EQ(writes, 4);
  EXPECT_EQ(p.receive(4), batchSizes);
  ASSERT_FALSE(c->Write(pattern(1200, 2), 1200));
  EXPECT_EQ(p.receive(1), std::vector<size_t>{1200});
}

// A device that refuses segmentation offload: the batch is sent again packet by packet, and
// this connection stops using GSO, also for batches packed before it knew.
TEST(SendConnTest, AfterEIOTheBatchAndLaterBatchesLeavePacketByPacket) {
  pair p;
  if (!p.tx->capabilities().GSO) GTEST_SKIP() << "no UDP segmentation offload here";
  p.failGSO();
  auto c = newSendConn(p.tx, p.rx->LocalAddr(), packetInfo{}, utils::Logger());
  ASSERT_FALSE(c->Write(batch(), 1200));
  EXPECT_EQ(p.receive(4), batchSizes);
  EXPECT_FALSE(c->capabilities().GSO);
  EXPECT_TRUE(c->capabilities().DF);
  ASSERT_FALSE(c->Write(batch(), 1200));
  EXPECT_EQ(p.receive(4), batchSizes);
  EXPECT_EQ(p.gsoAttempts, 1);
  // Another connection on the same socket finds out for itself.
  auto other = newSendConn(p.tx, p.rx->LocalAddr(), packetInfo{}, utils::Logger());
  EXPECT_TRUE(other->capabilities().GSO);
}

TEST(SendConnTest, OtherWriteErrorsGoToTheCaller) {
  pair p;
  auto c = newSendConn(p.tx, p.rx->LocalAddr(), packetInfo{}, utils::Logger());
  p.txSock->beforeWrite = [](std::span<const uint8_t>, std::span<const uint8_t>) -> Error {
    return SyscallError{"sendmsg", EPERM};
  };
  Error err = c->Write(batch(), 1200);
  EXPECT_EQ(err.message(), "sendmsg: Operation not permitted");
  EXPECT_EQ(c->capabilities().GSO, p.tx->capabilities().GSO);
}

// On a wildcard socket a reply leaves from the address the client wrote to.
TEST(SendConnTest, RepliesLeaveFromThePacketInfoAddress) {
  struct row {
    const char* serverBind;
    const char* client;
    const char* serverIP;  // where the client sends to
  };
  std::vector<row> rows = {{"0.0.0.0:0", "127.0.0.1:0", "127.0.0.2"}};
  if (haveIPv6()) {
    rows.push_back({"[::]:0", "[::1]:0", "::1"});
    rows.push_back({"[::]:0", "127.0.0.1:0", "127.0.0.3"});  // IPv4 on a dual-stack socket
  }
  for (const auto& r : rows) {
    auto server = *wrapConn(listen(r.serverBind));
    auto client = *wrapConn(listen(r.client));
    platform::net::Addr serverAddr = withPort(r.serverIP, server->LocalAddr().Port());
    ASSERT_TRUE(client->WritePacket(pattern(100, 1), serverAddr, {}).ok());
    auto first = server->ReadPacket();
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->info.addr, withPort(r.serverIP, 0)) << r.serverBind << " " << r.serverIP;

    auto c = newSendConn(server, first->remoteAddr, first->info, utils::Logger());
    EXPECT_EQ(c->LocalAddr(), serverAddr);
    EXPECT_EQ(c->RemoteAddr(), client->LocalAddr());
    ASSERT_FALSE(c->Write(pattern(1200, 2), 1200));
    auto reply = client->ReadPacket();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->remoteAddr, serverAddr) << r.serverBind << " " << r.serverIP;
    EXPECT_EQ(reply->data.size(), 1200u);
  }
}

// A socket bound to one address needs no packet information: none is read, none is sent.
TEST(SendConnTest, ASpecificAddressKeepsTheSocketsOwn) {
  auto server = *wrapConn(listen("127.0.0.1:0"));
  auto client = *wrapConn(listen("127.0.0.1:0"));
  ASSERT_TRUE(client->WritePacket(pattern(100, 1), server->LocalAddr(), {}).ok());
  auto first = server->ReadPacket();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->info.addr.IsValid());
  auto c = newSendConn(server, first->remoteAddr, first->info, utils::Logger());
  EXPECT_EQ(c->LocalAddr(), server->LocalAddr());
  EXPECT_FALSE(c->info().addr.IsValid());
  EXPECT_EQ(OOB(c->info()).n, 0u);
  ASSERT_FALSE(c->Write(pattern(300, 2), 300));
  auto reply = client->ReadPacket();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->remoteAddr, server->LocalAddr());
}

}  // namespace
}  // namespace quic
