// The stream controller's receive checks, its charges to the connection, and the growth of the
// connection window that a growing stream window causes.

#include "internal/flowcontrol/stream_flow_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/flowcontrol/test_helpers.h"
#include "platform/log/log_capture.h"

namespace quic::flowcontrol::testing {
namespace {

// Records what a stream controller charges to its connection; never refuses anything.
class FakeConnection final : public connectionFlowControllerI {
 public:
  void AddBytesRead(ByteCount n) override { read.push_back(n); }
  void AddBytesSent(ByteCount) override {}
  void EnsureMinimumWindowSize(ByteCount) override {}
  ByteCount GetWindowUpdate() override { return 0; }
  // The null Error means accepted, so a refusal seen in a test on this fake must come from the
  // stream's own checks.
  Error IncrementHighestReceived(ByteCount increment) override {
    increments.push_back(increment);
    return nullptr;
  }
  std::pair<bool, ByteCount> IsNewlyBlocked() override { return {false, 0}; }
  Error Reset() override { return nullptr; }
  // Unlimited credit keeps the connection from being the smaller side of the stream's
  // SendWindowSize.
  ByteCount SendWindowSize() const override { return protocol::MaxByteCount; }
  void UpdateSendWindow(ByteCount) override {}

  std::vector<ByteCount> read;
  std::vector<ByteCount> increments;
};

// A stream with ID 4 on the recording connection. The window is passed as both initial and maximum
// size, which leaves auto-tuning no room to grow it.
struct StreamOnFake {
  explicit StreamOnFake(ByteCount window)
      : stream(
            4, conn, window, window, 0, [](protocol::StreamID) {}, rtt, {}, nullptr) {}
  // conn and rtt are declared before stream because members are initialized in this order and the
  // stream's constructor takes references to both.
  FakeConnection conn;
  utils::RTTStats rtt;
  streamFlowController stream;
};

// offset is the end of the frame's data, as UpdateHighestReceived expects it, not the start.
struct Frame {
  ByteCount offset;
  bool fin;
};

// Each case replays frames that must be accepted, then submits one more and checks its outcome
// together with the charges made to the connection.
TEST(StreamFlowController, UpdateHighestReceived) {
  struct Case {
    std::string name;
    std::vector<Frame> before;
    Frame frame;
    qerr::TransportErrorCode code;  // NoError: accepted
    std::string text;
    // Covers the preceding frames as well as the tested one, so a rejected frame shows up as the
    // absence of a further entry.
    std::vector<ByteCount> increments;  // charged to the connection, in order
  };
  const auto ok = qerr::NoError;
  const auto finalSize = qerr::FinalSizeError;
  const auto flow = qerr::FlowControlError;
  const Case cases[] = {
      {"same end offset twice", {{100, false}}, {100, false}, ok, "", {100}},
      {"increments are differences", {{300, false}}, {700, false}, ok, "", {300, 400}},
      {"reordered data", {{200, false}}, {100, false}, ok, "", {200}},
      {"FIN where the data ended", {{200, false}}, {200, true}, ok, "", {200}},
      {"FIN below received data",
       {{200, false}},
       {100, true},
       finalSize,
       "received final offset 100 for stream 4, but already received offset 200 before",
       {200}},
      {"data below the final offset", {{100, true}}, {50, false}, ok, "", {100}},
      {"FIN repeated", {{100, true}}, {100, true}, ok, "", {100}},
      {"FIN moved up",
       {{100, true}},
       {150, true},
       finalSize,
       "received inconsistent final offset for stream 4 (old: 100, new: 150 bytes)",
       {100}},
      {"FIN moved down",
       {{100, true}},
       {50, true},
       finalSize,
       "received inconsistent final offset for stream 4 (old: 100, new: 50 bytes)",
       {100}},
      {"data beyond the final offset",
       {{100, true}},
       {150, false},
       finalSize,
       "received offset 150 for stream 4, but final offset was already received at 100",
       {100}},
      {"up to the window", {}, {1000, false}, ok, "", {1000}},
      // The connection (which would accept anything) is not charged.
      {"one byte beyond the window",
       {{400, false}},
       {1001, false},
       flow,
       "received 1001 bytes on stream 4, allowed 1000 bytes",
       {400}},
      {"FIN beyond the window",
       {},
       {1001, true},
       flow,
       "received 1001 bytes on stream 4, allowed 1000 bytes",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The window of 1000 puts the table's offsets 1000 and 1001 on either side of the limit. A new
    // stream per case keeps a recorded final offset from leaking into the next.
    StreamOnFake s(1000);
    for (const Frame& f : tc.before)
      ASSERT_FALSE(s.stream.UpdateHighestReceived(f.offset, f.fin));
    Error err = s.stream.UpdateHighestReceived(tc.frame.offset, tc.frame.fin);
    if (tc.code == qerr::NoError) {
      EXPECT_FALSE(err) << err.message();
    } else {
      expectTransportError(err, tc.code, tc.text);
    }
    EXPECT_EQ(s.conn.increments, tc.increments);
  }
}

// Both streams stay within their own 1000 bytes, so only the shared limit can fail. The first two
// frames use up exactly 1500; raising the second stream from 500 to 600 adds 100 and brings the
// sum to 1600.
TEST(StreamFlowController, StreamsTogetherBeyondTheConnectionWindow) {
  Controllers c(1000, 1000, 1500, 1500);
  auto other = NewStreamFlowController(
      8, *c.conn, 1000, 1000, 0, [](protocol::StreamID) {}, c.rtt, {}, c.clock.fn());
  ASSERT_FALSE(c.stream->UpdateHighestReceived(1000, false));
  ASSERT_FALSE(other->UpdateHighestReceived(500, false));
  expectTransportError(other->UpdateHighestReceived(600, true), qerr::FlowControlError,
                       "received 1600 bytes for the connection, allowed 1500 bytes");
}

TEST(StreamFlowController, NoWindowUpdatesAfterTheFinalOffset) {
  for (bool fin : {false, true}) {
    SCOPED_TRACE(fin ? "with FIN" : "without FIN");
    // Reading 400 of 1000 leaves 600, below the 750 at which an update falls due, so the FIN alone
    // decides whether one is queued. The new limit is 400 read plus the window of 1000.
    Controllers c(1000, 1000, 1 * MiB, 1 * MiB);
    ASSERT_FALSE(c.stream->UpdateHighestReceived(400, fin));
    c.stream->AddBytesRead(400);
    EXPECT_EQ(c.streamUpdates, fin ? 0 : 1);
    EXPECT_EQ(c.stream->GetWindowUpdate(), fin ? 0 : 1400);
  }
}

// Whatever the application leaves unread must still return to the connection: of 5000 received and
// 1000 read, Abandon credits 4000. When all was read, it adds no entry.
TEST(StreamFlowController, ReadsAndAbandonCreditTheConnection) {
  struct Case {
    ByteCount received, read;
    std::vector<ByteCount> credited;
  };
  const Case cases[] = {
      {5000, 1000, {1000, 4000}},
      {5000, 5000, {5000}},
      {0, 0, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.received) + " received, " + std::to_string(tc.read) + " read");
    StreamOnFake s(10000);
    ASSERT_FALSE(s.stream.UpdateHighestReceived(tc.received, true));
    // AddBytesRead forwards its argument even when it is zero, which would put an unwanted 0 into
    // the recorded list.
    if (tc.read > 0) s.stream.AddBytesRead(tc.read);
    s.stream.Abandon();
    EXPECT_EQ(s.conn.read, tc.credited);
  }
}

// A stream window of 512 KiB drained in one RTT doubles to 1 MiB, which asks the connection
// window (1 MiB) to grow to 1.5 MiB.
TEST(StreamFlowController, StreamGrowthRaisesTheConnectionWindow) {
  constexpr auto rtt = 20ms;
  struct Case {
    std::string name;
    ByteCount connWindow, maxConnWindow;
    bool allow;
    bool fast;                     // 300 KiB read within 1 RTT, else over 3 RTTs
    ByteCount connWindowAfter;     // 0: no MAX_DATA due
    std::vector<ByteCount> asked;  // increases asked of allowWindowIncrease
  };
  // Since 300 KiB are read, a connection window of 1 MiB has 724 KiB left, under three quarters of
  // its size, so an update is due even without growth. With 2 MiB, 1748 KiB remain, above the 1536
  // KiB threshold, and none is due. The amount asked for is the difference after capping: 1280 KiB
  // less 1024 KiB gives 256 KiB.
  const Case cases[] = {
      {"to 1.5 times the stream window", 1 * MiB, 16 * MiB, true, true, 1536 * KiB, {512 * KiB}},
      {"capped by the maximum", 1 * MiB, 1280 * KiB, true, true, 1280 * KiB, {256 * KiB}},
      {"refused", 1 * MiB, 16 * MiB, false, true, 1 * MiB, {512 * KiB}},
      // 1.7 MiB left of 2 MiB.
      {"connection window already larger", 2 * MiB, 16 * MiB, true, true, 0, {}},
      {"stream window not grown", 1 * MiB, 16 * MiB, true, false, 1 * MiB, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<ByteCount> asked;
    Controllers c(512 * KiB, 2 * MiB, tc.connWindow, tc.maxConnWindow, [&](ByteCount inc) {
      asked.push_back(inc);
      return tc.allow;
    });
    c.rtt = rttWithSample(rtt);
    ASSERT_FALSE(c.stream->UpdateHighestReceived(300 * KiB, false));
    // The first byte starts the epoch, so the clock has to move between the two reads for the
    // elapsed time to count. 300 KiB of 512 KiB is a fraction of 0.586, which allows 2.34 RTTs or
    // about 47 ms: 20 ms is fast enough, 60 ms is not.
    c.stream->AddBytesRead(1);
    c.clock.now += tc.fast ? rtt : 3 * rtt;
    c.stream->AddBytesRead(300 * KiB - 1);
    // The stream has to be asked first, because this call is what raises the connection's window.
    // Asked the other way round, the connection would announce its old size.
    EXPECT_EQ(c.stream->GetWindowUpdate(), 300 * KiB + (tc.fast ? 1 * MiB : 512 * KiB));
    EXPECT_EQ(c.conn->GetWindowUpdate(), tc.connWindowAfter ? 300 * KiB + tc.connWindowAfter : 0);
    EXPECT_EQ(asked, tc.asked);
  }
}

// Points the process's log at a temporary file and hands back the lines, without date and time.
class GrowthLog : public ::testing::Test {
 protected:
  // Window growth is logged with Debugf, so a higher level would leave nothing to compare.
  void SetUp() override { logger_.SetLogLevel(utils::LogLevelDebug); }
  std::vector<std::string> lines() { return capture_.Lines(); }
  platform::log::LogCapture capture_;
  utils::Logger logger_;
};

TEST_F(GrowthLog, EachGrowthIsLogged) {
  Controllers c(512 * KiB, 2 * MiB, 1 * MiB, 16 * MiB, nullptr, logger_);
  c.rtt = rttWithSample(20ms);
  // The stream's window doubles and pulls the connection's along.
  ASSERT_FALSE(c.stream->UpdateHighestReceived(300 * KiB, false));
  // The clock is never moved in this test, so no time passes between reads and updates, and just
  // the amount read decides whether a window grows.
  c.stream->AddBytesRead(300 * KiB);
  ASSERT_NE(c.stream->GetWindowUpdate(), 0);
  ASSERT_EQ(c.conn->GetWindowUpdate(), 300 * KiB + 1536 * KiB);
  // Then the connection is drained quickly on its own: 1 MiB read since the stream's growth
  // restarted its epoch is more than half of 1.5 MiB, and doubles it.
  ASSERT_FALSE(c.conn->IncrementHighestReceived(1 * MiB));
  c.conn->AddBytesRead(1 * MiB);
  ASSERT_NE(c.conn->GetWindowUpdate(), 0);
  // The whole list is compared, so an extra line fails too. The stream's line comes first because
  // the stream logs its growth before it calls the connection.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Increasing receive flow control window for stream 4 to 1024 kB",
                         "Increasing receive flow control window for the connection to 1536 kB, "
                         "in response to stream flow control window increase",
                         "Increasing receive flow control window for the connection to 3072 kB",
                     }));
}

}  // namespace
}  // namespace quic::flowcontrol::testing
