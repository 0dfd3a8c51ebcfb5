// Application threads queue stream data and control frames while the event loop takes frames
// out: nothing is lost or taken twice, and the lock order (framer, then stream, then the
// control-frame lock from inside popStreamFrame) holds under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>
#include <vector>

#include "quic/framer.h"
#include "quic/packing_testing.h"

namespace quic {
namespace {

using protocol::ByteCount;

TEST(FramerConcurrency, ApplicationThreadsAndTheEventLoop) {
  const outstandingPoolObjects before = outstandingPoolObjects::Now();
  {
    fakeStreams streams;
    framerI f(streams);
    constexpr int writers = 4;
    constexpr int writes = 300;
    constexpr ByteCount chunk = 700;
    std::vector<std::shared_ptr<fakeSendStream>> send;
    for (int i = 0; i < writers; i++) {
      send.push_back(streams.addSendStream(4 * i));
      // Half of the streams queue a STREAM_DATA_BLOCKED with every frame they give.
      if (i % 2 == 1) send.back()->queueBlockedOn = &f;
    }

    std::atomic<int> finished{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < writers; i++) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < writes; n++) {
          send[i]->write(chunk);
          f.AddActiveStream(4 * i);
          ASSERT_FALSE(f.QueueControlFrame(
              wire::MaxStreamDataFrame{.StreamID = 4 * i, .MaximumStreamData = n}));
        }
        finished++;
      });
    }

    int maxStreamData = 0, blocked = 0, streamFrames = 0, blockingStreamFrames = 0;
    std::vector<ByteCount> received(writers, 0);
    for (;;) {
      const bool last = finished.load() == writers;
      std::vector<ackhandler::Frame> frames;
      f.AppendControlFrames(frames, 1000, protocol::Version1);
      for (const auto& fr : frames) {
        if (std::holds_alternative<wire::MaxStreamDataFrame>(fr.Frame)) maxStreamData++;
        if (std::holds_alternative<wire::StreamDataBlockedFrame>(fr.Frame)) blocked++;
      }
      std::vector<ackhandler::StreamFrame> sf;
      f.AppendStreamFrames(sf, 1200, protocol::Version1);
      for (const auto& s : sf) {
        const size_t i = size_t(s.Frame->StreamID / 4);
        ASSERT_EQ(s.Frame->Offset, received[i]) << "frames of a stream come in order";
        received[i] += s.Frame->DataLen();
        streamFrames++;
        if (i % 2 == 1) blockingStreamFrames++;
      }
      // Everything was queued before the last round began: once it finds nothing, all is out.
      if (last && !f.HasData()) break;
    }
    for (auto& t : threads)
      t.join();

    EXPECT_EQ(maxStreamData, writers * writes);
    EXPECT_EQ(blocked, blockingStreamFrames);
    EXPECT_GT(streamFrames, 0);
    for (int i = 0; i < writers; i++)
      EXPECT_EQ(received[i], writes * chunk) << "stream " << 4 * i;
  }
  EXPECT_EQ(outstandingPoolObjects::Now(), before);
}

}  // namespace
}  // namespace quic
