/*
 * Checks the starting sizes and the search on simulated time: the tests compute each instant from
 * now and pass it in, so nothing sleeps. The fixture feeds RTTStats a single 10ms sample, which
 * makes the probe interval 50ms, and records the increases reported. The tests stand in for the
 * network by calling OnAcked or OnLost themselves.
 */
#include "quic/mtu_discoverer.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
using platform::net::Addr;

TEST(GetMaxPacketSize, ByAddressFamily) {
  struct testCase {
    Addr addr;
    ByteCount want;
  };
  const testCase cases[] = {
      {Addr::IPv4({192, 0, 2, 1}, 443), 1252},
      {Addr::IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 443), 1252},
      {Addr::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443), 1232},
      // Almost mapped: 0xfffe in place of 0xffff.
      {Addr::IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 1}, 443), 1232},
      {Addr(), 1200},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(getMaxPacketSize(tc.addr), tc.want) << tc.addr.String();
}

class MTUFinderTest : public ::testing::Test {
 protected:
  MTUFinderTest() { rtt.UpdateRTT(10ms, 0ms, now); }

  std::shared_ptr<mtuFinder> make(ByteCount start) {
    // The callback writes to the fixture, so increases gathers the sizes from successive finders
    // until a test clears it.
    return newMTUDiscoverer(rtt, start, [this](ByteCount s) { increases.push_back(s); });
  }

  utils::RTTStats rtt;
  // Kept away from zero because ShouldSendProbe reads a zero lastProbeTime as not started.
  monotime now = monotime() + 1h;
  std::vector<ByteCount> increases;
};

// The whole search, probe by probe, for each starting size and pattern of outcomes.
TEST_F(MTUFinderTest, BinarySearchTowards1452) {
  struct testCase {
    ByteCount start;
    std::string outcomes;  // per probe, cycled: 'a' acknowledged, 'l' lost
    std::vector<ByteCount> wantProbes;
    ByteCount wantSize;
  };
  // Take 1252 with "la": 1352 is lost and becomes the bound, 1302 is acknowledged, 1327 is lost,
  // and 1314 is acknowledged. That leaves 1327 - 1314 = 13 bytes, so the search ends at 1314.
  const testCase cases[] = {
      {1252, "a", {1352, 1402, 1427, 1439}, 1439},  {1252, "l", {1352, 1302, 1277, 1264}, 1252},
      {1252, "la", {1352, 1302, 1327, 1314}, 1314}, {1232, "al", {1342, 1397, 1369, 1383}, 1369},
      {1200, "a", {1326, 1389, 1420, 1436}, 1436},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.start);
    SCOPED_TRACE(tc.outcomes);
    increases.clear();
    auto f = make(tc.start);
    EXPECT_EQ(f->CurrentSize(), tc.start);
    EXPECT_FALSE(f->ShouldSendProbe(now));  // not started
    f->Start(1452, now);
    std::vector<ByteCount> probes;
    std::vector<ByteCount> wantIncreases;
    monotime t = now + 50ms;  // 5 smoothed RTTs after the start
    for (size_t i = 0; f->ShouldSendProbe(t); i++) {
      // Bounds the loop, so a search that fails to converge fails the test instead of hanging it.
      ASSERT_LT(i, 10u);
      auto [ping, size] = f->GetPing(t);
      EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(ping.Frame));
      EXPECT_EQ(ping.Handler, f);
      probes.push_back(size);
      // An hour is far beyond the interval and the range has not changed yet, so the refusal comes
      // from inFlight.
      EXPECT_FALSE(f->ShouldSendProbe(t + 1h));  // one probe in flight
      if (tc.outcomes[i % tc.outcomes.size()] == 'a') {
        ping.Handler->OnAcked(std::move(ping.Frame));
        wantIncreases.push_back(size);
      } else {
        ping.Handler->OnLost(std::move(ping.Frame));
      }
      // The next probe waits 5 smoothed RTTs.
      EXPECT_FALSE(f->ShouldSendProbe(t + 50ms - 1ns));
      t += 50ms;
    }
    EXPECT_EQ(probes, tc.wantProbes);
    EXPECT_EQ(f->CurrentSize(), tc.wantSize);
    EXPECT_EQ(increases, wantIncreases);
  }
}

TEST_F(MTUFinderTest, StopsWithin21Bytes) {
  struct testCase {
    ByteCount start;
    bool wantProbe;
  };
  // The ranges up to 1452 are 22, 21, 0 and -8 bytes; the first alone exceeds 21, and its midpoint
  // is 1441.
  const testCase cases[] = {{1430, true}, {1431, false}, {1452, false}, {1460, false}};
  for (const auto& tc : cases) {
    auto f = make(tc.start);
    f->Start(1452, now);
    EXPECT_EQ(f->ShouldSendProbe(now + 1s), tc.wantProbe) << tc.start;
    if (tc.wantProbe) {
      EXPECT_EQ(f->GetPing(now + 1s).second, 1441);
    }
  }
}

TEST_F(MTUFinderTest, WaitsFiveSmoothedRTTsAfterStart) {
  auto f = make(1252);
  f->Start(1452, now);
  // Pins the boundary: the interval counts as over at exactly 50ms, not a nanosecond earlier.
  EXPECT_FALSE(f->ShouldSendProbe(now + 50ms - 1ns));
  EXPECT_TRUE(f->ShouldSendProbe(now + 50ms));
}

TEST_F(MTUFinderTest, AHandBackWithoutAProbeIsFatal) {
  auto f = make(1252);
  // EXPECT_DEATH runs its statement in a child process, so this finder survives for the second
  // check with its state unchanged.
  EXPECT_DEATH(f->OnAcked(wire::PingFrame{}),
               "OnAcked callback called although there's no MTU probe packet in flight");
  EXPECT_DEATH(f->OnLost(wire::PingFrame{}),
               "OnLost callback called although there's no MTU probe packet in flight");
}

}  // namespace
}  // namespace quic
