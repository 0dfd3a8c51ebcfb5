// When window updates are due and how auto-tuning sizes the next window, for both kinds of
// controller.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal/flowcontrol/test_helpers.h"

namespace quic::flowcontrol::testing {
namespace {

enum class Kind { Stream, Connection };
std::string name(Kind k) { return k == Kind::Stream ? "stream" : "connection"; }

// The receive side of one kind of controller; the other one has the largest window and is out
// of the way.
struct Receiver {
  explicit Receiver(Kind kind, ByteCount window, ByteCount maxWindow,
                    std::function<bool(ByteCount)> allow = nullptr)
      : kind(kind),
        c(kind == Kind::Stream ? window : protocol::MaxByteCount,
          kind == Kind::Stream ? maxWindow : protocol::MaxByteCount,
          kind == Kind::Connection ? window : protocol::MaxByteCount,
          kind == Kind::Connection ? maxWindow : protocol::MaxByteCount, std::move(allow)) {}

  void read(ByteCount n) {
    if (kind == Kind::Stream) {
      ASSERT_FALSE(c.stream->UpdateHighestReceived(received += n, false));
      c.stream->AddBytesRead(n);
    } else {
      ASSERT_FALSE(c.conn->IncrementHighestReceived(n));
      c.conn->AddBytesRead(n);
    }
  }
  ByteCount update() {
    return kind == Kind::Stream ? c.stream->GetWindowUpdate() : c.conn->GetWindowUpdate();
  }
  int updatesQueued() const { return kind == Kind::Stream ? c.streamUpdates : c.connUpdates; }

  Kind kind;
  Controllers c;
  ByteCount received = 0;
};

TEST(ReceiveWindow, UpdateIsDueOnceAQuarterIsConsumed) {
  struct Case {
    ByteCount read;
    bool queued;
    ByteCount limit;  // of the next GetWindowUpdate
  };
  const Case cases[] = {
      {131071, false, 0},
      {131072, true, 131072 + 512 * KiB},  // 393216 left = 0.75 x 524288
      {512 * KiB, true, 1 * MiB},
  };
  for (Kind kind : {Kind::Stream, Kind::Connection}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(name(kind) + " read " + std::to_string(tc.read));
      Receiver r(kind, 512 * KiB, 512 * KiB);
      r.read(tc.read);
      EXPECT_EQ(r.updatesQueued(), tc.queued ? 1 : 0);
      EXPECT_EQ(r.update(), tc.limit);
      // The limit counts as announced: nothing more is due.
      EXPECT_EQ(r.update(), 0);
    }
  }
}

// Window 512 KiB, smoothed RTT 20 ms. 1 byte is read at t0 (starting the epoch), the rest of
// `read` at t0 + elapsed, then the update is taken.
TEST(ReceiveWindow, AutoTuning) {
  constexpr auto rtt = 20ms;
  struct Case {
    std::string name;
    ByteCount read;
    std::chrono::nanoseconds elapsed;
    bool rttSample;
    ByteCount maxWindow;
    bool allow;
    ByteCount wantWindow;
  };
  const Case cases[] = {
      // 300 KiB is a fraction of 0.586: the limit is 2.34 RTTs.
      {"within 1 RTT doubles", 300 * KiB, 1 * rtt, true, 4 * MiB, true, 1 * MiB},
      {"within 2 RTTs doubles", 300 * KiB, 2 * rtt, true, 4 * MiB, true, 1 * MiB},
      {"over 2.34 RTTs stays", 300 * KiB, 2 * rtt + 7ms, true, 4 * MiB, true, 512 * KiB},
      {"over 3 RTTs stays", 300 * KiB, 3 * rtt, true, 4 * MiB, true, 512 * KiB},
      {"capped by the maximum", 300 * KiB, 1 * rtt, true, 768 * KiB, true, 768 * KiB},
      {"already at the maximum", 300 * KiB, 1 * rtt, true, 512 * KiB, true, 512 * KiB},
      {"without an RTT sample", 300 * KiB, 1 * rtt, false, 4 * MiB, true, 512 * KiB},
      {"half a window is too little", 256 * KiB, 0ms, true, 4 * MiB, true, 512 * KiB},
      {"refused by allowWindowIncrease", 300 * KiB, 1 * rtt, true, 4 * MiB, false, 512 * KiB},
  };
  for (Kind kind : {Kind::Stream, Kind::Connection}) {
    for (const auto& tc : cases) {
      // Only the connection asks for consent.
      if (kind == Kind::Stream && !tc.allow) continue;
      SCOPED_TRACE(name(kind) + ": " + tc.name);
      std::vector<ByteCount> asked;
      Receiver r(kind, 512 * KiB, tc.maxWindow, [&](ByteCount inc) {
        asked.push_back(inc);
        return tc.allow;
      });
      if (tc.rttSample) r.c.rtt = rttWithSample(rtt);
      r.read(1);
      r.c.clock.now += tc.elapsed;
      r.read(tc.read - 1);
      EXPECT_EQ(r.update(), tc.read + tc.wantWindow);
      if (kind == Kind::Connection && !tc.allow) {
        EXPECT_EQ(asked, std::vector<ByteCount>{512 * KiB});
      }
    }
  }
}

// An update that does not grow the window still starts a new epoch: the next window is measured
// from there.
TEST(ReceiveWindow, SlowUpdateStartsANewEpoch) {
  Receiver r(Kind::Connection, 512 * KiB, 4 * MiB);
  r.c.rtt = rttWithSample(20ms);
  r.read(300 * KiB);
  r.c.clock.now += 200ms;
  EXPECT_EQ(r.update(), 300 * KiB + 512 * KiB);
  // 300 KiB more within one RTT of that update doubles the window; measured from the first
  // read (600 KiB in 11 RTTs) it would not.
  r.c.clock.now += 20ms;
  r.read(300 * KiB);
  EXPECT_EQ(r.update(), 600 * KiB + 1 * MiB);
}

// Without an RTT sample the epoch is not restarted, so once a sample exists the data since the
// first read counts.
TEST(ReceiveWindow, WithoutRTTSampleTheEpochRunsOn) {
  Receiver r(Kind::Connection, 512 * KiB, 4 * MiB);
  r.read(300 * KiB);
  EXPECT_EQ(r.update(), 300 * KiB + 512 * KiB);
  r.c.rtt = rttWithSample(20ms);
  r.c.clock.now += 10ms;
  // 428 KiB since the first read (fraction 0.836, limit 3.3 RTTs); only 128 KiB since the
  // update, which alone would be too little to tune.
  r.read(128 * KiB);
  EXPECT_EQ(r.update(), 428 * KiB + 1 * MiB);
}

TEST(ReceiveWindow, ExtremeWindowsDoNotOverflow) {
  constexpr ByteCount max = protocol::MaxByteCount;
  for (Kind kind : {Kind::Stream, Kind::Connection}) {
    SCOPED_TRACE(name(kind));
    Receiver r(kind, max, max);
    r.c.rtt = rttWithSample(20ms);
    r.read(max / 2 + 1);
    // bytes read + window exceeds 2^62 - 1, the largest limit a frame can carry.
    EXPECT_EQ(r.update(), max);
  }
}

}  // namespace
}  // namespace quic::flowcontrol::testing
