/*
 * Tests the UDP raw connection over real loopback sockets, and the control-message functions over
 * buffers laid out by hand. Most socket tests bind a receiver to a port the kernel picks, send
 * from a second socket and read afterwards on the same thread, so the datagrams are already queued
 * when the read starts. The faulty socket under the connection counts batch reads and can alter a
 * batch before it is parsed, while pool balances show whether buffers went back. The expected
 * bytes assume 64-bit little-endian Linux: a 16-byte message header and padding to 8.
 */
#include "quic/sys_conn_oob.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/log/log_capture.h"
#include "quic/socket_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using namespace quic::testing;
using Bytes = std::vector<uint8_t>;

// A receiver: the optimised raw connection over a (possibly fault-injecting) UDP socket.
struct receiver {
  // Kept beside conn, which reads through the same object, so that tests can count its batches and
  // alter them.
  std::shared_ptr<faultyConn> sock;
  std::shared_ptr<rawConn> conn;

  // A constructor cannot use ASSERT, so a failed wrap is only recorded here and conn stays null.
  explicit receiver(const char* a) : sock(std::make_shared<faultyConn>(listen(a))) {
    auto c = wrapConn(sock);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c) conn = *c;
  }
  // The address asks for port 0, so the real port is known only from the bound socket.
  uint16_t port() const { return sock->LocalAddr().Port(); }
};

// A failed ASSERT leaves this helper, not the test that called it; the test goes on to its read.
void sendTo(UDPConn& from, const platform::net::Addr& to, const Bytes& b) {
  auto r = from.WriteTo(b, to);
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST(OOBConnTest, ReadsABatchOfDatagramsInOneSystemCall) {
  receiver rx("127.0.0.1:0");
  auto tx = listen("127.0.0.1:0");
  std::vector<Bytes> sent;
  // Both length (100 to 104) and seed differ per datagram, so swapped slots or lengths would show
  // in the comparison.
  for (int i = 0; i < 5; i++) {
    sent.push_back(pattern(100 + i, uint8_t(i)));
    sendTo(*tx, rx.sock->LocalAddr(), sent.back());
  }
  // Room for 8 with 5 waiting: the call must return the partial batch and not wait for more.
  std::array<receivedPacket, batchSize> got;
  auto n = rx.conn->ReadPackets(got);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, 5u);
  EXPECT_EQ(rx.sock->batches(), 1);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(Bytes(got[i].data.begin(), got[i].data.end()), sent[i]);
    EXPECT_EQ(got[i].remoteAddr, tx->LocalAddr());
    EXPECT_EQ(got[i].buffer.RefCount(), 1);
    // The small buffer's capacity shows that a short datagram was handed on where it was read, not
    // moved to a batch buffer.
    EXPECT_EQ(got[i].buffer->Cap(), size_t(protocol::MaxPacketBufferSize));
    EXPECT_FALSE(IsZero(got[i].rcvTime));
    EXPECT_FALSE(got[i].info.addr.IsValid()) << "bound to a specific address: no packet info";
  }
}

TEST(OOBConnTest, HandsOutABatchOneByOneAndRefillsOnlyTheSlotsHandedOut) {
  receiver rx("127.0.0.1:0");
  auto tx = listen("127.0.0.1:0");
  for (int i = 0; i < 3; i++)
    sendTo(*tx, rx.sock->LocalAddr(), pattern(10, uint8_t(i)));
  // Holding the packets keeps their buffers out of the pool, and the three slots they came from
  // stay empty until the next batch read.
  std::vector<receivedPacket> got;
  for (int i = 0; i < 3; i++) {
    auto p = rx.conn->ReadPacket();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->data[0], uint8_t(i));
    got.push_back(std::move(*p));
  }
  EXPECT_EQ(rx.sock->batches(), 1);
  sendTo(*tx, rx.sock->LocalAddr(), pattern(10, 9));
  // Taken just before the read that needs a new batch. The first batch filled all 8 slots; this
  // one must fetch 3 small buffers, not 8.
  uint64_t gets = packetBuffer::SmallPoolStats().Gets;
  auto p = rx.conn->ReadPacket();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->data[0], 9);
  EXPECT_EQ(packetBuffer::SmallPoolStats().Gets - gets, 3u);
  EXPECT_EQ(rx.sock->batches(), 2);
}

TEST(OOBConnTest, ReportsTheECNBitsOfEachDatagram) {
  struct row {
    const char* receiverAddr;
    int level, opt;
  };
  std::vector<row> rows = {{"127.0.0.1:0", IPPROTO_IP, IP_TOS}};
  if (haveIPv6()) rows.push_back({"[::1]:0", IPPROTO_IPV6, IPV6_TCLASS});
  for (const auto& r : rows) {
    receiver rx(r.receiverAddr);
    auto tx = listen(r.receiverAddr);
    // Not-ECT comes last, after three marked datagrams, so a mark left over from an earlier read
    // would show.
    for (protocol::ECN ecn : {protocol::ECT0, protocol::ECT1, protocol::ECNCE, protocol::ECNNon}) {
      // A DSCP value in the upper bits must not leak into the ECN bits.
      int tos = 0xb8 | int(ecn);
      // With ECT0 the byte is 0xb8 | 2 = 0xba, and the parser's mask of 3 must bring back 2.
      ASSERT_EQ(setsockopt(tx->Fd(), r.level, r.opt, &tos, sizeof(tos)), 0);
      sendTo(*tx, rx.sock->LocalAddr(), pattern(50, 1));
      auto p = rx.conn->ReadPacket();
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->ecn, ecn) << r.receiverAddr << " " << String(ecn);
    }
  }
}

TEST(OOBConnTest, PacketInfoGivesTheLocalAddressOnAWildcardSocket) {
  struct row {
    const char* bind;
    const char* sendFrom;
    const char* sendTo;  // the IP the datagram is sent to, with the receiver's port
  };
  std::vector<row> rows = {{"0.0.0.0:0", "127.0.0.1:0", "127.0.0.1"},
                           {"0.0.0.0:0", "127.0.0.1:0", "127.0.0.3"}};
  if (haveIPv6()) {
    rows.push_back({"[::]:0", "[::1]:0", "::1"});
    // IPv4 on a dual-stack socket: plain IPv4 addresses, not mapped ones.
    rows.push_back({"[::]:0", "127.0.0.1:0", "127.0.0.2"});
  }
  uint32_t lo = if_nametoindex("lo");
  for (const auto& r : rows) {
    receiver rx(r.bind);
    auto tx = listen(r.sendFrom);
    auto to = withPort(r.sendTo, rx.port());
    sendTo(*tx, to, pattern(20, 3));
    auto p = rx.conn->ReadPacket();
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->remoteAddr, tx->LocalAddr()) << r.bind << " " << r.sendTo;
    ASSERT_TRUE(p->info.addr.IsValid()) << r.bind << " " << r.sendTo;
    // Packet information carries no port, so the expected address has port 0.
    EXPECT_EQ(p->info.addr, withPort(r.sendTo, 0)) << r.bind;
    EXPECT_EQ(p->info.ifIndex, lo) << r.bind;
  }
}

TEST(OOBConnTest, LargeDatagramsArriveWholeOrNotAtAll) {
  receiver rx("127.0.0.1:0");
  auto tx = listen("127.0.0.1:0");
  // Taken before the first read, while the slots are still empty; that is why the small count may
  // later be higher by up to 8.
  poolBalance before = poolBalance::now();
  struct row {
    size_t size;
    bool handedOn;
  };
  // The sizes sit on both sides of each limit: 1452 just fits the small buffer, 1453 puts one byte
  // in the batch buffer, 20480 is the longest handed on and 20481 the first dropped.
  const row rows[] = {{1452, true},  {1453, true},   {2000, true},
                      {20480, true}, {20481, false}, {60000, false}};
  for (const auto& r : rows) {
    Bytes b = pattern(r.size, uint8_t(r.size));
    sendTo(*tx, rx.sock->LocalAddr(), b);
    // A small datagram behind each shows the read goes on after a drop.
    sendTo(*tx, rx.sock->LocalAddr(), pattern(10, 0xee));
    // For a dropped size this same call must skip on and return the 10-byte datagram; the caller
    // sees no error.
    auto p = rx.conn->ReadPacket();
    ASSERT_TRUE(p.ok());
    if (r.handedOn) {
      ASSERT_EQ(p->data.size(), r.size);
      EXPECT_TRUE(std::equal(b.begin(), b.end(), p->data.begin())) << r.size;
      EXPECT_EQ(p->buffer.RefCount(), 1);
      p = rx.conn->ReadPacket();
      ASSERT_TRUE(p.ok());
    }
    EXPECT_EQ(p->data.size(), 10u) << r.size;
    EXPECT_EQ(p->data[0], 0xee) << r.size;
  }
  // Everything handed on went back; the connection holds at most its 8 slots.
  EXPECT_LE(poolBalance::now().small, before.small + batchSize);
  EXPECT_EQ(poolBalance::now().large, before.large);
  // The slots hold buffers until the connection is destroyed, so it has to go before the exact
  // comparison.
  rx.conn.reset();
  rx.sock.reset();
  EXPECT_EQ(poolBalance::now(), before);
}

// A sender's segments (one sendmsg with UDP_SEGMENT) arrive as the datagrams they were, with
// receive offload in one read and shared buffer, without it one by one from the kernel.
TEST(OOBConnTest, SegmentsSentTogetherArriveAsTheirDatagrams) {
  struct row {
    size_t segment, total;
    bool handedOn;
  };
  // 6300 bytes in segments of 1200 put the small buffer's end, 1452, inside the second datagram,
  // which is whole only after the head is copied in front of the tail. The run of 14 is 20328
  // bytes.
  const row rows[] = {
      {1452, 14 * 1452, true},       // our own GSO batches
      {1452, 2 * 1452 + 1, true},    // a last datagram of one byte
      {1200, 5 * 1200 + 300, true},  // segments not aligned with the small buffer
      {400, 3 * 400, true},          // the whole run fits the small buffer
      {30000, 60000, false},         // segments above the largest datagram: dropped
  };
  // The variable steers only the receiver here: the sender attaches its segment size by hand in
  // both passes. Without receive offload the two 30000-byte datagrams arrive singly, and each is
  // over the limit by itself.
  for (bool offload : {true, false}) {
    scopedEnv env("CORVANE_DISABLE_GSO", offload ? nullptr : "true");
    poolBalance before = poolBalance::now();
    {
      // Lives in an inner scope so that its slots have returned their buffers before the balance
      // is compared.
      receiver rx("127.0.0.1:0");
      if (offload && !rx.conn->capabilities().GRO) {
        GTEST_SKIP() << "no receive offload on this kernel";
      }
      EXPECT_EQ(rx.conn->capabilities().GRO, offload);
      auto tx = listen("127.0.0.1:0");
      int tos = int(protocol::ECT1);
      ASSERT_EQ(setsockopt(tx->Fd(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
      for (const auto& r : rows) {
        Bytes b = pattern(r.total, uint8_t(r.segment));
        oobBytes o;
        // o starts empty, so the segment size is the only control message of this send.
        appendUDPSegmentSizeMsg(o, uint16_t(r.segment));
        auto w = tx->WriteMsgUDP(b, o.bytes(), rx.sock->LocalAddr());
        ASSERT_TRUE(w.ok()) << r.segment << ": " << w.error().message();
        // A small datagram behind each shows the read goes on after a drop.
        sendTo(*tx, rx.sock->LocalAddr(), pattern(10, 0xee));
        const int batches0 = rx.sock->batches();
        std::vector<receivedPacket> got;
        if (r.handedOn) {
          // Steps through the sent bytes as the kernel cuts them: for 6300 bytes off runs 0, 1200
          // and so on to 6000, where 300 are left.
          for (size_t off = 0; off < r.total; off += r.segment) {
            auto p = rx.conn->ReadPacket();
            ASSERT_TRUE(p.ok()) << p.error().message();
            const size_t len = std::min(r.segment, r.total - off);
            ASSERT_EQ(p->data.size(), len) << r.segment << " at " << off;
            EXPECT_TRUE(std::equal(p->data.begin(), p->data.end(), b.begin() + off))
                << r.segment << " at " << off;
            EXPECT_EQ(p->ecn, protocol::ECT1);
            EXPECT_EQ(p->remoteAddr, tx->LocalAddr());
            // Kept until the end of the row, so the reference count below covers the whole run.
            got.push_back(std::move(*p));
          }
          if (offload) {
            // One batch read must supply the whole run; further packets come from the pending run
            // without a system call.
            EXPECT_EQ(rx.sock->batches() - batches0, 1) << r.segment;
          }
          // Every datagram holds a reference; the buffer goes back with the last.
          if (offload && r.total > r.segment) {
            EXPECT_EQ(got.front().buffer.get(), got.back().buffer.get()) << r.segment;
            // The run's own reference went to the last packet, so the count equals the packets
            // held: 14 for the first row, with none left in the connection.
            EXPECT_EQ(got.front().buffer.RefCount(), int32_t(got.size())) << r.segment;
          }
        }
        auto p = rx.conn->ReadPacket();
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->data.size(), 10u) << r.segment;
        EXPECT_EQ(p->data[0], 0xee) << r.segment;
      }
    }
    EXPECT_EQ(poolBalance::now(), before) << "offload " << offload;
  }
}

TEST(OOBConnTest, ReadDeadlineWakesABlockedRead) {
  receiver rx("127.0.0.1:0");
  auto read = std::async(std::launch::async, [&] { return rx.conn->ReadPacket(); });
  // Still waiting after 50 ms shows that the read is blocked, so the deadline set next has to wake
  // it and not merely fail a later call.
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(rx.conn->SetReadDeadline(platform::base::Now()));
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  Error err = read.get().error();
  EXPECT_TRUE(err.temporary());
  EXPECT_TRUE(err.timeout());
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));

  // A passed deadline fails the next read at once, even with a datagram waiting; clearing it
  // lets that datagram through.
  auto tx = listen("127.0.0.1:0");
  sendTo(*tx, rx.sock->LocalAddr(), pattern(10, 1));
  EXPECT_TRUE(rx.conn->ReadPacket().error().temporary());
  ASSERT_FALSE(rx.conn->SetReadDeadline(monotime{}));
  auto p = rx.conn->ReadPacket();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->data.size(), 10u);

  // A deadline in the future ends the wait when it comes.
  auto start = platform::base::Now();
  ASSERT_FALSE(rx.conn->SetReadDeadline(start + 30ms));
  EXPECT_TRUE(rx.conn->ReadPacket().error().temporary());
  // Only the lower bound is checked, since a busy machine may wake the reader late.
  EXPECT_GE(platform::base::Now() - start, 30ms);
}

TEST(OOBConnTest, CloseWakesABlockedReadWithAClosedError) {
  receiver rx("127.0.0.1:0");
  auto read = std::async(std::launch::async, [&] { return rx.conn->ReadPacket(); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  // Called from this thread while the other one is inside the read, as the interface allows.
  ASSERT_FALSE(rx.conn->Close());
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  Error err = read.get().error();
  EXPECT_TRUE(Is(err, ErrClosed));
  // Not temporary, unlike a passed deadline: this is how a reader tells that the socket is gone.
  EXPECT_FALSE(err.temporary());
  // A second Close reports ErrClosed and not success, and later reads fail without blocking.
  EXPECT_TRUE(Is(rx.conn->Close(), ErrClosed));
  EXPECT_TRUE(Is(rx.conn->ReadPacket().error(), ErrClosed));
}

// Control data that the kernel cut short, or that does not parse, costs the datagram its ECN
// bits and packet information, not the transport its socket.
TEST(OOBConnTest, BadControlDataDropsOnlyThatDatagramsExtraInformation) {
  // A wildcard address, so that packet information is expected on the untouched datagram and its
  // absence on the others means something.
  receiver rx("0.0.0.0:0");
  rx.sock->afterRead = [](std::span<mmsghdr> msgs, int n) {
    // All three datagrams must be in the first batch for the indexes below to fit, which is why
    // they are sent before any read.
    ASSERT_GE(n, 3);
    // 0: a message header claiming more bytes than there are.
    cmsghdr h;
    std::memcpy(&h, msgs[0].msg_hdr.msg_control, sizeof(h));
    // 1000 is more than the 128 bytes of control data a slot can hold, so the parser must refuse
    // the header before it touches a body.
    h.cmsg_len = 1000;
    std::memcpy(msgs[0].msg_hdr.msg_control, &h, sizeof(h));
    // 1: cut short by the kernel.
    msgs[1].msg_hdr.msg_flags |= MSG_CTRUNC;
    // 2: left alone.
  };
  auto tx = listen("127.0.0.1:0");
  int tos = int(protocol::ECT0);
  ASSERT_EQ(setsockopt(tx->Fd(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
  for (int i = 0; i < 3; i++)
    sendTo(*tx, withPort("127.0.0.1", rx.port()), pattern(30, uint8_t(i)));
  for (int i = 0; i < 3; i++) {
    auto p = rx.conn->ReadPacket();
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().message();
    // The payload still arrives, in order, for each of the three; only the extras differ.
    EXPECT_EQ(p->data[0], uint8_t(i));
    EXPECT_EQ(p->ecn, i == 2 ? protocol::ECT0 : protocol::ECNNon) << i;
    EXPECT_EQ(p->info.addr.IsValid(), i == 2) << i;
  }
}

// Control-data buffers built by hand, as the kernel lays them out.
struct cmsgBuilder {
  alignas(cmsghdr) uint8_t b[256] = {};
  size_t n = 0;
  // Appends one message and returns the builder for chaining. A non-zero lenOverride puts a false
  // length in the header while body and padding keep their true size. There is no bounds check on
  // the 256 bytes; the largest row below uses 64.
  cmsgBuilder& add(int level, int type, const Bytes& body, size_t lenOverride = 0) {
    cmsghdr h{};
    h.cmsg_len = lenOverride ? lenOverride : CMSG_LEN(body.size());
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(b + n, &h, sizeof(h));
    std::memcpy(b + n + CMSG_LEN(0), body.data(), body.size());
    n += CMSG_SPACE(body.size());
    return *this;
  }
  std::span<const uint8_t> bytes() const { return {b, n}; }
};

// Spelled out byte by byte in little-endian order, which the parser reads back as a host integer
// on such a host.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes pktinfo4(uint32_t ifIndex, std::array<uint8_t, 4> dst) {
  Bytes b = le32(ifIndex);
  b.insert(b.end(), {9, 9, 9, 9});  // ipi_spec_dst: not the destination
  b.insert(b.end(), dst.begin(), dst.end());
  return b;
}

TEST(ControlMessagesTest, ParsesECNAndPacketInfoAndSkipsTheRest) {
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  Bytes pktinfo6(v6.begin(), v6.end());
  Bytes idx = le32(7);
  // The IPv6 layout is the other way round: the 16-byte address first, then the 4-byte index, 20
  // bytes in all.
  pktinfo6.insert(pktinfo6.end(), idx.begin(), idx.end());

  struct row {
    const char* name;
    cmsgBuilder control;
    oobParse want;
    protocol::ECN ecn;
    platform::net::Addr addr;
    uint32_t ifIndex;
  };
  std::vector<row> rows;
  // 0xfe has every bit set but the lowest, so only its low two bits, 2, may reach the result.
  rows.push_back({"TOS and IPv4 packet info",
                  cmsgBuilder()
                      .add(IPPROTO_IP, IP_TOS, {0xfe})
                      .add(IPPROTO_IP, IP_PKTINFO, pktinfo4(3, {10, 0, 0, 1})),
                  oobParse::ok, protocol::ECT0, platform::net::Addr::IPv4({10, 0, 0, 1}, 0), 3});
  // Here packet information comes before the ECN message, so the order of messages must not
  // matter.
  rows.push_back({"traffic class and IPv6 packet info",
                  cmsgBuilder()
                      .add(IPPROTO_IPV6, IPV6_PKTINFO, pktinfo6)
                      .add(IPPROTO_IPV6, IPV6_TCLASS, le32(0x03)),
                  oobParse::ok, protocol::ECNCE, platform::net::Addr::IPv6(v6, 0), 7});
  rows.push_back(
      {"unknown messages are skipped",
       cmsgBuilder().add(SOL_SOCKET, SO_TIMESTAMP, Bytes(16, 1)).add(IPPROTO_IP, IP_TOS, {0x01}),
       oobParse::ok,
       protocol::ECT1,
       {},
       0});
  // The parse loop does not run at all, and the outputs keep the values the caller gave them.
  rows.push_back({"empty control data", cmsgBuilder(), oobParse::ok, protocol::ECNNon, {}, 0});
  // 8 is less than the 16-byte header; accepted, it would make the body length wrap.
  rows.push_back({"a header shorter than itself",
                  cmsgBuilder().add(IPPROTO_IP, IP_TOS, {0x02}, 8),
                  oobParse::malformed,
                  protocol::ECNNon,
                  {},
                  0});
  // The first message alone would give ECT0. The second claims 200 bytes where 32 are left, and
  // that must undo the first as well.
  rows.push_back({"a length beyond the buffer, after a good message",
                  cmsgBuilder()
                      .add(IPPROTO_IP, IP_TOS, {0x02})
                      .add(IPPROTO_IP, IP_PKTINFO, pktinfo4(1, {1, 2, 3, 4}), 200),
                  oobParse::malformed,
                  protocol::ECNNon,
                  {},
                  0});
  // Unlike a malformed header, a wrong body length costs only the address: the ECT0 read before it
  // stays.
  rows.push_back(
      {"an IPv4 packet info of 16 bytes",
       cmsgBuilder().add(IPPROTO_IP, IP_TOS, {0x02}).add(IPPROTO_IP, IP_PKTINFO, Bytes(16, 0xab)),
       oobParse::badPktInfo,
       protocol::ECT0,
       {},
       0});
  // 12 bytes would be right for IPv4, so the length must be judged by the message's own family.
  rows.push_back({"an IPv6 packet info of 12 bytes",
                  cmsgBuilder().add(IPPROTO_IPV6, IPV6_PKTINFO, Bytes(12, 0xcd)),
                  oobParse::badPktInfo,
                  protocol::ECNNon,
                  {},
                  0});

  // The report flags last for the whole process and an earlier test may have set them, so they are
  // cleared before the capture starts.
  resetInvalidPktInfoReportsForTest();
  platform::log::LogCapture log;
  // The second pass meets both bad bodies again and must not add a line to the log.
  for (int pass = 0; pass < 2; pass++) {
    for (const auto& r : rows) {
      protocol::ECN ecn = protocol::ECNNon;
      packetInfo info;
      EXPECT_EQ(parseControlMessages(r.control.bytes(), ecn, info), r.want) << r.name;
      EXPECT_EQ(ecn, r.ecn) << r.name;
      EXPECT_EQ(info.addr, r.addr) << r.name;
      EXPECT_EQ(info.ifIndex, r.ifIndex) << r.name;
    }
  }
  // Once per process and family, however often it happens.
  std::vector<std::string> want = {
      "Received invalid IPv4 packet info control message: "
      "abababababababababababababababab. This should never occur, please open a new issue and "
      "include details about the architecture.",
      "Received invalid IPv6 packet info control message: cdcdcdcdcdcdcdcdcdcdcdcd. This should "
      "never occur, please open a new issue and include details about the architecture."};
  EXPECT_EQ(log.Lines(), want);
}

TEST(ControlMessagesTest, WritesPacketInfoAndSegmentSize) {
  struct row {
    packetInfo info;
    Bytes want;
  };
  std::array<uint8_t, 16> v6{0xfe, 0x80};
  v6[15] = 2;
  // Header length 28 is 16 + 12, level 0 and type 8 are IPPROTO_IP and IP_PKTINFO. Then come index
  // 5, the source address in ipi_spec_dst, a zero ipi_addr and 4 bytes of padding, 32 in all.
  Bytes want4 = {28, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                 5,  0, 0, 0, 192, 0, 2, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  // Header length 36 is 16 + 20; level 41 and type 50 are IPPROTO_IPV6 and IPV6_PKTINFO.
  Bytes want6 = {36, 0, 0, 0, 0, 0, 0, 0, 41, 0, 0, 0, 50, 0, 0, 0};
  want6.insert(want6.end(), v6.begin(), v6.end());
  // The index 6 takes 4 bytes and the other 4 are padding, which brings the message to 40.
  want6.insert(want6.end(), {6, 0, 0, 0, 0, 0, 0, 0});
  const row rows[] = {
      {{platform::net::Addr::IPv4({192, 0, 2, 7}, 0), 5}, want4},
      {{platform::net::Addr::IPv6(v6, 0), 6}, want6},
      {{}, {}},
  };
  for (const auto& r : rows) {
    oobBytes o = OOB(r.info);
    EXPECT_EQ(Bytes(o.bytes().begin(), o.bytes().end()), r.want) << r.info.addr.String();
    // The segment size must start where the packet information ended: at 32, 40 or, without an
    // address, 0.
    size_t before = o.n;
    appendUDPSegmentSizeMsg(o, 1452);
    Bytes seg(o.bytes().begin() + before, o.bytes().end());
    // Length 18 is 16 + 2, without padding; 1452 is 0x05ac, so its low byte ac comes first.
    EXPECT_EQ(seg, (Bytes{18,  0, 0, 0, 0,    0,    0, 0, 17, 0, 0, 0,
                          103, 0, 0, 0, 0xac, 0x05, 0, 0, 0,  0, 0, 0}));
  }
}

TEST(OOBConnTest, GSOIsProbedUnlessDisabled) {
  auto c = listen("127.0.0.1:0");
  bool kernel;
  {
    scopedEnv env("CORVANE_DISABLE_GSO", nullptr);
    // The kernel's own answer is the expected value for settings that do not disable offload, so
    // the test also holds where the option is unknown.
    kernel = isGSOSupported(c->Fd());
  }
  struct row {
    const char* value;
    bool want;
  };
  const row rows[] = {{"true", false}, {"1", false},      {"T", false},
                      {"yes", kernel}, {"false", kernel}, {"", kernel}};
  for (const auto& r : rows) {
    scopedEnv env("CORVANE_DISABLE_GSO", r.value);
    EXPECT_EQ(isGSOSupported(c->Fd()), r.want) << r.value;
  }
  // Set before the receiver is built, because capabilities are fixed when the socket is wrapped.
  scopedEnv env("CORVANE_DISABLE_GSO", "true");
  receiver rx("127.0.0.1:0");
  EXPECT_FALSE(rx.conn->capabilities().GSO);
}

}  // namespace
}  // namespace quic
