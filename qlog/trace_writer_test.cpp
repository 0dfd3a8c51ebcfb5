// The trace writer under load and failure: producers faster than the sink, several producer
// threads, failing sinks, and calls racing with Close.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log_capture.h"
#include "qlog/qlog.h"
#include "qlog/testing.h"
#include "qlog/trace_writer.h"

namespace quic::qlog {
namespace {

using namespace std::chrono_literals;
using protocol::ParseConnectionID;

const logging::ConnectionID odcid = ParseConnectionID(std::vector<uint8_t>{0xc0, 0xff, 0xee});

bool waitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TraceWriterTest, CallersBlockAtFiftyQueuedEventsAndNothingIsLost) {
  testing::Sink sink;
  sink.Hold();
  auto t = NewConnectionTracer(sink.Writer(), logging::PerspectiveClient, odcid);
  sink.WaitBlocked();  // the writer is stuck in the header's write

  constexpr int kEvents = 80;
  std::atomic<int> done = 0;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; i++) {
      t->LostPacket(logging::Encryption1RTT, i, logging::PacketLossTimeThreshold);
      done++;
    }
  });
  ASSERT_TRUE(waitFor([&] { return done.load() >= traceWriter::eventChanSize; }));
  // The 51st call waits for room as long as the sink does not move.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), traceWriter::eventChanSize);

  sink.Release();
  producer.join();
  EXPECT_EQ(done.load(), kEvents);
  t->Close();

  std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u + kEvents);
  EXPECT_EQ(testing::CheckTrace(lines), "");
  for (int i = 0; i < kEvents; i++) {
    EXPECT_NE(lines[1 + i].find("\"packet_number\":" + std::to_string(i) + "}"), std::string::npos)
        << lines[1 + i];
  }
}

TEST(TraceWriterTest, SlowSinkTwoProducers) {
  testing::Sink sink;
  sink.SetDelay(200us);
  auto t = NewConnectionTracer(sink.Writer(), logging::PerspectiveServer, odcid);

  // The event loop and the task that delivers packets report at the same time.
  constexpr int kEach = 2000;
  std::thread loop([&] {
    for (int i = 0; i < kEach; i++) {
      t->LostPacket(logging::Encryption1RTT, i, logging::PacketLossReorderingThreshold);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kEach; i++) {
      t->DroppedPacket(logging::PacketType1RTT, i, logging::PacketDropDOSPrevention);
    }
  });
  loop.join();
  reader.join();
  t->Close();

  std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u + 2 * kEach);
  EXPECT_EQ(testing::CheckTrace(lines), "");  // among others: times never decrease
  int lost = 0, dropped = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    if (lines[i].find("\"packet_number\":" + std::to_string(lost) + "}") != std::string::npos) {
      lost++;
    } else if (lines[i].find("{\"length\":" + std::to_string(dropped) + "}") != std::string::npos) {
      dropped++;
    } else {
      ADD_FAILURE() << "out of order: " << lines[i];
      break;
    }
  }
  EXPECT_EQ(lost, kEach);
  EXPECT_EQ(dropped, kEach);
  // Lines go to the sink in batches, not one write per event.
  EXPECT_LT(sink.Writes(), 2 * kEach / 10);
}

TEST(TraceWriterTest, FirstErrorStopsTheTraceAndIsLoggedOnce) {
  struct Case {
    std::string name;
    int failFrom;
    size_t wantLines;
  };
  const std::vector<Case> cases = {
      {"header write fails", 0, 0},
      {"first batch fails", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::LogCapture log;
    testing::Sink sink;
    sink.FailFrom(c.failFrom, NewError("disk full"));
    auto t = NewConnectionTracer(sink.Writer(), logging::PerspectiveServer, odcid);
    // The header's write (on the writer thread) comes first, before any event line.
    ASSERT_TRUE(waitFor([&] { return sink.Writes() >= 1; }));
    for (int i = 0; i < 500; i++)
      t->UpdatedPTOCount(uint32_t(i));
    const int writes = sink.Writes();
    t->Close();
    EXPECT_TRUE(sink.Closed());  // closed after the error as well
    EXPECT_EQ(sink.Lines().size(), c.wantLines);
    // Nothing more reached the sink after the failure than what was queued at the time.
    EXPECT_LE(sink.Writes(), writes + 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"exporting qlog failed: disk full"});
  }
}

TEST(TraceWriterTest, CallsRacingWithCloseAreHarmless) {
  for (int round = 0; round < 20; round++) {
    testing::Sink sink;
    auto t = NewConnectionTracer(sink.Writer(), logging::PerspectiveServer, odcid);
    std::atomic<bool> stop = false;
    std::thread reader([&] {
      while (!stop)
        t->DroppedPacket(logging::PacketType1RTT, 1252, logging::PacketDropDuplicate);
    });
    for (int i = 0; i < 100; i++)
      t->UpdatedPTOCount(uint32_t(i));
    t->Close();
    const size_t atClose = sink.Lines().size();
    std::this_thread::sleep_for(1ms);
    stop = true;
    reader.join();
    EXPECT_TRUE(sink.Closed());
    EXPECT_EQ(sink.Lines().size(), atClose);
    EXPECT_EQ(testing::CheckTrace(sink.Lines()), "");
  }
}

TEST(TraceWriterTest, DestroyingAnOpenTracerEndsTheTrace) {
  testing::Sink sink;
  {
    auto t = NewConnectionTracer(sink.Writer(), logging::PerspectiveClient, odcid);
    t->LossTimerCanceled();
  }
  EXPECT_TRUE(sink.Closed());
  EXPECT_EQ(sink.Lines().size(), 2u);
}

}  // namespace
}  // namespace quic::qlog
