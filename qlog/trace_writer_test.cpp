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

// n traces, each into a sink of its own.
std::pair<std::vector<std::unique_ptr<testing::Sink>>,
          std::vector<std::shared_ptr<logging::ConnectionTracer>>>
manyTraces(int n) {
  std::vector<std::unique_ptr<testing::Sink>> sinks;
  std::vector<std::shared_ptr<logging::ConnectionTracer>> tracers;
  for (int i = 0; i < n; i++) {
    sinks.push_back(std::make_unique<testing::Sink>());
    tracers.push_back(
        NewConnectionTracer(sinks.back()->Writer(), logging::PerspectiveClient, odcid));
  }
  return {std::move(sinks), std::move(tracers)};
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

// Every trace of the process is written by one writer thread, however many are open.
TEST(TraceWriterTest, ManyTracesShareOneWriterThread) {
  constexpr int kTraces = 200, kEvents = 300;
  const int before = testing::Threads();
  auto [sinks, tracers] = manyTraces(kTraces);
  for (int e = 0; e < kEvents; e++) {
    for (auto& t : tracers)
      t->LostPacket(logging::Encryption1RTT, e, logging::PacketLossTimeThreshold);
  }
  // The writer thread, and possibly a sanitizer's own background thread, which ThreadSanitizer
  // starts lazily; never a thread per trace.
  EXPECT_LE(testing::Threads(), before + 2);
  EXPECT_EQ(testing::ThreadsNamed("qlog writer"), 1);
  // Each trace reaches its sink once quiet, without Close.
  for (auto& sink : sinks) {
    ASSERT_TRUE(waitFor([&] { return sink->Lines().size() == 1u + kEvents; }));
  }
  for (auto& t : tracers)
    t->Close();
  for (auto& sink : sinks) {
    EXPECT_TRUE(sink->Closed());
    const std::vector<std::string> lines = sink->Lines();
    ASSERT_EQ(lines.size(), 1u + kEvents);
    EXPECT_EQ(testing::CheckTrace(lines), "");
  }
}

// A trace whose sink does not return from a write (here: the write of its Close) does not hold
// up the lines of another trace, which reach their sink once that trace goes quiet.
TEST(TraceWriterTest, StuckSinkDoesNotDelayAnotherTrace) {
  testing::Sink stuck, other;
  auto a = NewConnectionTracer(stuck.Writer(), logging::PerspectiveServer, odcid);
  ASSERT_TRUE(waitFor([&] { return stuck.Writes() == 1; }));  // the header
  stuck.Hold();
  std::thread closer([&] {
    for (int i = 0; i < 10; i++)
      a->UpdatedPTOCount(uint32_t(i));
    a->Close();  // writes the ten lines, and stays in that write while the sink is held
  });
  stuck.WaitBlocked();

  auto b = NewConnectionTracer(other.Writer(), logging::PerspectiveClient, odcid);
  for (int i = 0; i < 100; i++)
    b->LostPacket(logging::Encryption1RTT, i, logging::PacketLossTimeThreshold);
  EXPECT_TRUE(waitFor([&] { return other.Lines().size() == 101u; }));
  // And a third trace is created, written and closed meanwhile.
  testing::Sink third;
  auto c = NewConnectionTracer(third.Writer(), logging::PerspectiveClient, odcid);
  c->LossTimerCanceled();
  c->Close();
  EXPECT_EQ(third.Lines().size(), 2u);
  EXPECT_EQ(stuck.Lines().size(), 1u);

  stuck.Release();
  closer.join();
  EXPECT_EQ(stuck.Lines().size(), 11u);
  EXPECT_TRUE(stuck.Closed());
  b->Close();
  EXPECT_EQ(testing::CheckTrace(other.Lines()), "");
}

// While the writer thread is inside a write that does not return (here: a trace's header), a
// busy trace beside it writes its own buffers, and its Close writes the rest.
TEST(TraceWriterTest, HeldWriterThreadLeavesOtherProducersAndCloseGoing) {
  testing::Sink stuck, busy;
  stuck.Hold();
  auto a = NewConnectionTracer(stuck.Writer(), logging::PerspectiveServer, odcid);
  stuck.WaitBlocked();  // the writer thread is in the header's write

  auto b = NewConnectionTracer(busy.Writer(), logging::PerspectiveClient, odcid);
  constexpr int kEvents = 4 * int(traceWriter::bufferLimit) / 64;
  for (int i = 0; i < kEvents; i++)
    b->DroppedPacket(logging::PacketType1RTT, i, logging::PacketDropDOSPrevention);
  EXPECT_GT(busy.Writes(), 1);  // the header and whole buffers, written by the producer
  b->Close();
  EXPECT_TRUE(busy.Closed());
  EXPECT_EQ(busy.Lines().size(), 1u + kEvents);
  EXPECT_EQ(testing::CheckTrace(busy.Lines()), "");

  stuck.Release();
  a->Close();
  EXPECT_EQ(stuck.Lines().size(), 1u);
}

// A slow sink under load holds the writer thread for one piece at a time: the quiet trace next
// to it is written long before the slow trace has caught up.
TEST(TraceWriterTest, SlowSinkDelaysOthersByOnePieceAtMost) {
  testing::Sink slow, quiet;
  slow.SetDelay(std::chrono::milliseconds(20));
  auto a = NewConnectionTracer(slow.Writer(), logging::PerspectiveServer, odcid);
  std::atomic<bool> loaded = false;
  std::atomic<int> sent = 0;
  // About 40 pieces of 64 KiB: at least 0.8 s of writing.
  constexpr int kEvents = 40 * int(traceWriter::writeSize) / 64;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; i++) {
      a->DroppedPacket(logging::PacketType1RTT, i, logging::PacketDropDOSPrevention);
      if (i == kEvents / 10) loaded = true;
      sent++;
    }
  });
  ASSERT_TRUE(waitFor([&] { return loaded.load(); }));

  auto b = NewConnectionTracer(quiet.Writer(), logging::PerspectiveClient, odcid);
  b->LossTimerCanceled();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return quiet.Lines().size() == 2u; }));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(sent.load(), kEvents);  // the slow trace is still being written
  EXPECT_LT(waited, std::chrono::milliseconds(500));

  producer.join();
  a->Close();
  b->Close();
  EXPECT_EQ(slow.Lines().size(), 1u + kEvents);
  EXPECT_EQ(testing::CheckTrace(slow.Lines()), "");
}

// Connections closing at the same moment on several threads, while the writer thread is busy
// with their traces: each trace is complete and its sink closed when Close returns.
TEST(TraceWriterTest, ManyTracesCloseAtOnce) {
  constexpr int kTraces = 200, kThreads = 8;
  auto [sinks, tracers] = manyTraces(kTraces);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++) {
    threads.emplace_back([&, th] {
      for (int i = th; i < kTraces; i += kThreads) {
        // Some traces are closed with a full buffer handed to the writer thread, some quiet.
        const int events = i % 3 == 0 ? 2000 : 10;
        for (int e = 0; e < events; e++)
          tracers[i]->LostPacket(logging::Encryption1RTT, e, logging::PacketLossTimeThreshold);
        tracers[i]->Close();
        EXPECT_TRUE(sinks[i]->Closed());
        EXPECT_EQ(sinks[i]->Lines().size(), 1u + events);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (auto& sink : sinks)
    EXPECT_EQ(testing::CheckTrace(sink->Lines()), "");
}

}  // namespace
}  // namespace quic::qlog
