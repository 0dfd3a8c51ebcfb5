/*
 * Runs the socket wrapping code against real loopback sockets and checks which wrapper, kernel
 * buffer sizes and don't-fragment setting come out, then reads and writes through the basic
 * wrapper. The last tests feed tables of errors and environment values to the classifiers. Several
 * tests compare captured log lines exactly, so they first set up process-wide state: the default
 * logger's level, an environment variable, or the one-time buffer warning.
 */
#include "quic/sys_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/utils/log.h"
#include "platform/log/log_capture.h"
#include "quic/socket_test_helpers.h"
#include "quic/sys_conn_oob.h"

namespace quic {
namespace {

using namespace quic::testing;
using Bytes = std::vector<uint8_t>;

// On failure the value stays 0, so the callers' lower-bound checks fail as well.
int bufferSize(int fd, int opt) {
  int v = 0;
  socklen_t len = sizeof(v);
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, opt, &v, &len), 0);
  return v;
}

// A packet socket that is not a UDP socket: a plain wrapper that hides the real one's extras.
class plainConn final : public PacketConn {
 public:
  explicit plainConn(std::shared_ptr<UDPConn> c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  platform::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Result<ReadFromResult> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
  Result<size_t> WriteTo(std::span<const uint8_t> b, const platform::net::Addr& to) override {
    // Counted before forwarding, so a write that fails is included.
    writes++;
    return c_->WriteTo(b, to);
  }
  Error SetReadDeadline(monotime t) override { return c_->SetReadDeadline(t); }
  int writes = 0;

 private:
  std::shared_ptr<UDPConn> c_;
};

// Sets the process logger's level for the life of the object.
class debugLogging {
 public:
  // The copy is taken before the constructor body changes the level, so the destructor puts back
  // the old one.
  debugLogging() : saved_(utils::DefaultLogger) {
    utils::DefaultLogger.SetLogLevel(utils::LogLevelDebug);
  }
  ~debugLogging() { utils::DefaultLogger = saved_; }

 private:
  utils::Logger saved_;
};

TEST(WrapConnTest, AUDPSocketGetsLargeBuffersDontFragmentAndTheOptimisedPath) {
  auto sock = listen("127.0.0.1:0");
  // The test keeps its own reference to the socket, so the options can be read back from its
  // descriptor afterwards.
  auto c = wrapConn(sock);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE((*c)->capabilities().DF);
  EXPECT_NE(dynamic_cast<oobConn*>(c->get()), nullptr);
  // The kernel reports twice what was set.
  EXPECT_GE(bufferSize(sock->Fd(), SO_RCVBUF), protocol::DesiredReceiveBufferSize);
  EXPECT_GE(bufferSize(sock->Fd(), SO_SNDBUF), protocol::DesiredSendBufferSize);
  int v = 0;
  socklen_t len = sizeof(v);
  // With IP_PMTUDISC_DO, Linux sets the DF bit and refuses datagrams above the path MTU instead of
  // fragmenting them.
  ASSERT_EQ(getsockopt(sock->Fd(), IPPROTO_IP, IP_MTU_DISCOVER, &v, &len), 0);
  EXPECT_EQ(v, IP_PMTUDISC_DO);
  EXPECT_EQ((*c)->LocalAddr(), sock->LocalAddr());
}

TEST(WrapConnTest, ABufferAlreadyLargeEnoughIsLeftAlone) {
  auto sock = listen("127.0.0.1:0");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  // This first call does the enlarging.
  ASSERT_FALSE(setReceiveBuffer(*sock));
  int size = bufferSize(sock->Fd(), SO_RCVBUF);
  debugLogging debug;
  platform::log::LogCapture log;
  ASSERT_FALSE(setReceiveBuffer(*sock));
  EXPECT_EQ(bufferSize(sock->Fd(), SO_RCVBUF), size);
  // An unchanged size could also come from setting the same value again; this line is what shows
  // that the second call found the buffer sufficient.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Conn has receive buffer of " + std::to_string(size / 1024) +
                                     " kiB (wanted: at least 2048 kiB)"});
}

TEST(WrapConnTest, APlainPacketSocketGetsTheFallbackAndOneWarning) {
  scopedEnv env("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING", nullptr);
  // The warning is given once per process, so an earlier test may have used it up.
  resetBufferWarningForTest();
  platform::log::LogCapture log;
  for (int i = 0; i < 2; i++) {
    auto c = wrapConn(std::make_shared<plainConn>(listen("127.0.0.1:0")));
    ASSERT_TRUE(c.ok());
    EXPECT_NE(dynamic_cast<basicConn*>(c->get()), nullptr);
    EXPECT_FALSE((*c)->capabilities().DF);
    EXPECT_FALSE((*c)->capabilities().GSO);
  }
  // Receive and send fail on both sockets; the first failure is the only line.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{
                "connection doesn't allow setting of receive buffer size. Not a UDP socket?. See "
                "README.md#udp-buffer-sizes for details."});
}

TEST(WrapConnTest, TheBufferWarningCanBeSilenced) {
  scopedEnv env("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING", "true");
  resetBufferWarningForTest();
  platform::log::LogCapture log;
  warnBufferSize(NewError("failed to increase receive buffer size"));
  EXPECT_TRUE(log.Lines().empty());
  // Nor is a socket that was closed before it could be set up worth a warning.
  scopedEnv env2("CORVANE_DISABLE_RECEIVE_BUFFER_WARNING", nullptr);
  // The variable is now unset, so the silence must come from finding ErrClosed inside the wrapped
  // error.
  warnBufferSize(Wrap(ErrClosed, "failed to determine receive buffer size"));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(WrapConnTest, DontFragmentReportsWhichFamiliesTookIt) {
  debugLogging debug;
  platform::log::LogCapture log;
  auto v4 = listen("127.0.0.1:0");
  auto r = setDF(v4->Fd());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(log.Lines().back(), "Setting DF for IPv4.");
  if (haveIPv6()) {
    // A wildcard IPv6 socket can also carry IPv4, so both options take; the IPv4 socket above
    // accepts only its own.
    auto v6 = listen("[::]:0");
    r = setDF(v6->Fd());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(log.Lines().back(), "Setting DF for IPv4 and IPv6.");
  }
  // No descriptor is valid at -1, so both attempts fail, and only that makes an error.
  EXPECT_EQ(setDF(-1).error().message(), "setting DF failed for both IPv4 and IPv6");
}

TEST(BasicConnTest, ReadsOneDatagramAtATimeWithoutExtras) {
  auto plain = std::make_shared<plainConn>(listen("127.0.0.1:0"));
  basicConn c(plain, false);
  auto tx = listen("127.0.0.1:0");
  // Snapshot of the buffer pool before any read, compared once all packets are released.
  poolBalance before = poolBalance::now();
  ASSERT_TRUE(tx->WriteTo(pattern(2000, 1), c.LocalAddr()).ok());  // too large: dropped
  ASSERT_TRUE(tx->WriteTo(pattern(1452, 2), c.LocalAddr()).ok());
  ASSERT_TRUE(tx->WriteTo(pattern(10, 3), c.LocalAddr()).ok());
  std::array<receivedPacket, 4> got;
  auto n = c.ReadPackets(got);
  ASSERT_TRUE(n.ok());
  // The array has room for four and the 10-byte datagram is still queued, yet one call returns one
  // packet: the 1452-byte one, after skipping the 2000-byte one.
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(Bytes(got[0].data.begin(), got[0].data.end()), pattern(1452, 2));
  EXPECT_EQ(got[0].remoteAddr, tx->LocalAddr());
  EXPECT_EQ(got[0].ecn, protocol::ECNNon);
  EXPECT_FALSE(got[0].info.addr.IsValid());
  auto p = c.ReadPacket();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->data.size(), 10u);
  // Both holders must let go of their packets first, or their buffers would still count as taken.
  got = {};
  p = Result<receivedPacket>(receivedPacket{});
  EXPECT_EQ(poolBalance::now(), before);

  // Control data is not for a plain socket: it is dropped, the datagram still sent.
  oobBytes oob = OOB(packetInfo{.addr = addr("127.0.0.1:0"), .ifIndex = 1});
  ASSERT_TRUE(c.WritePacket(pattern(10, 4), tx->LocalAddr(), oob.bytes()).ok());
  EXPECT_EQ(plain->writes, 1);
  std::vector<uint8_t> space(100);
  auto back = tx->ReadFrom(space);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->N, 10u);
}

TEST(SysConnTest, ClassifiesWriteErrors) {
  struct row {
    Error err;
    bool msgSize, gso;
  };
  // The wrapped EIO shows that the errno is found through added context, and the plain "message
  // too long" that the text alone doesn't count.
  const row rows[] = {
      {SyscallError{"sendmsg", EMSGSIZE}, true, false},
      {SyscallError{"sendmsg", EIO}, false, true},
      {Wrap(SyscallError{"sendmsg", EIO}, "write udp"), false, true},
      {SyscallError{"sendmsg", EPERM}, false, false},
      {NewError("message too long"), false, false},
      {ErrClosed, false, false},
      {nullptr, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isSendMsgSizeErr(r.err), r.msgSize) << r.err.message();
    EXPECT_EQ(isGSOError(r.err), r.gso) << r.err.message();
  }
  // A datagram above what UDP can carry is EMSGSIZE.
  auto c = listen("127.0.0.1:0");
  // IPv4 leaves 65535 - 20 - 8 = 65507 bytes for a UDP payload, so 70000 can't be sent.
  auto r = c->WriteTo(Bytes(70000), c->LocalAddr());
  EXPECT_TRUE(isSendMsgSizeErr(r.error())) << r.error().message();
}

TEST(SysConnTest, EnvironmentFlags) {
  // Matching is by exact spelling, not by ignoring case: "True" and "TRUE" count, "tRuE" doesn't.
  const std::pair<const char*, bool> rows[] = {
      {"1", true},     {"t", true},  {"T", true},      {"TRUE", true},   {"true", true},
      {"True", true},  {"0", false}, {"f", false},     {"false", false}, {"yes", false},
      {"tRuE", false}, {"", false},  {nullptr, false},
  };
  for (const auto& [v, want] : rows) {
    scopedEnv env("CORVANE_TEST_FLAG", v);
    // Streaming a null char pointer is undefined, hence the substitute text for the unset row.
    EXPECT_EQ(envFlag("CORVANE_TEST_FLAG"), want) << (v ? v : "(unset)");
  }
}

}  // namespace
}  // namespace quic
