/*
 * Checks the framer from a single thread, with fake streams in place of real ones: the order and
 * size limits of control frames, turn-taking and exact lengths of STREAM frames, and what a 0-RTT
 * rejection leaves behind. A typical test queues frames or stream IDs, takes them out with the
 * append methods under a chosen byte limit, and compares frames, returned length and HasData. A
 * last test drives the window-update queue with a fake flow controller and collects the frames it
 * emits.
 */
#include "quic/framer.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/protocol/params.h"
#include "quic/packing_testing.h"
#include "quic/window_update_queue.h"

namespace quic {
namespace {

using protocol::ByteCount;
constexpr protocol::VersionNumber v1 = protocol::Version1;

// Every test gives back what it took from the shared pools.
class FramerTest : public testing::Test {
 protected:
  // Runs after the test body's local frame lists are destroyed but while streams and f still
  // exist, so pooled objects those two still hold would count as a difference.
  void TearDown() override { EXPECT_EQ(outstandingPoolObjects::Now(), before); }
  // Declared first so that the count is taken before streams and f are built. f follows streams
  // because it keeps a reference to it and must be destroyed first.
  outstandingPoolObjects before = outstandingPoolObjects::Now();
  fakeStreams streams;
  framerI f{streams};
};

wire::Frame maxData(ByteCount n) { return wire::MaxDataFrame{.MaximumData = n}; }

// The MAX_DATA values of frames, in order.
std::vector<ByteCount> maxDataValues(const std::vector<ackhandler::Frame>& frames) {
  std::vector<ByteCount> out;
  // std::get throws if a frame is of another kind, so an unexpected frame fails the test instead
  // of being skipped.
  for (const auto& fr : frames)
    out.push_back(std::get<wire::MaxDataFrame>(fr.Frame).MaximumData);
  return out;
}

TEST_F(FramerTest, ControlFramesNewestFirst) {
  for (ByteCount n : {1, 2, 3})
    ASSERT_FALSE(f.QueueControlFrame(maxData(n)));
  EXPECT_TRUE(f.HasData());
  std::vector<ackhandler::Frame> frames;
  // Each frame is one type byte plus a one-byte varint, as the values are below 64.
  EXPECT_EQ(f.AppendControlFrames(frames, 1000, v1), 3 * 2);
  EXPECT_EQ(maxDataValues(frames), (std::vector<ByteCount>{3, 2, 1}));
  EXPECT_EQ(frames[0].Handler, nullptr);
  EXPECT_FALSE(f.HasData());
}

TEST_F(FramerTest, NothingTakenWhenTheNewestDoesNotFit) {
  ASSERT_FALSE(f.QueueControlFrame(maxData(1)));                   // 2 bytes
  ASSERT_FALSE(f.QueueControlFrame(maxData(1000)));                // 3 bytes
  ASSERT_FALSE(f.QueueControlFrame(maxData(ByteCount(1) << 40)));  // 9 bytes
  std::vector<ackhandler::Frame> frames;
  // The 2-byte and 3-byte frames would fit into 8 bytes, but the 9-byte one is at the back and is
  // looked at first.
  EXPECT_EQ(f.AppendControlFrames(frames, 8, v1), 0) << "the newest stops the walk";
  EXPECT_TRUE(frames.empty());
  // 9 + 3 uses up the 12 bytes, so the oldest frame stays queued.
  EXPECT_EQ(f.AppendControlFrames(frames, 12, v1), 12);
  EXPECT_EQ(maxDataValues(frames), (std::vector<ByteCount>{ByteCount(1) << 40, 1000}));
}

TEST_F(FramerTest, OnlyTheLatestPathResponse) {
  // Mixing in MAX_DATA frames puts the old response in the middle: before the third round the list
  // is MAX_DATA 1, response 2, MAX_DATA 2. The erase must take out the response and leave its
  // neighbours.
  for (uint8_t i = 1; i <= 3; i++) {
    ASSERT_FALSE(f.QueueControlFrame(wire::PathResponseFrame{.Data = {i, i, i, i, i, i, i, i}}));
    ASSERT_FALSE(f.QueueControlFrame(maxData(i)));
  }
  std::vector<ackhandler::Frame> frames;
  f.AppendControlFrames(frames, 1000, v1);
  std::vector<uint8_t> responses;
  int others = 0;
  for (const auto& fr : frames) {
    if (const auto* pr = std::get_if<wire::PathResponseFrame>(&fr.Frame)) {
      responses.push_back(pr->Data[0]);
    } else {
      others++;
    }
  }
  EXPECT_EQ(responses, std::vector<uint8_t>{3});
  EXPECT_EQ(others, 3);
}

TEST_F(FramerTest, ControlFrameListIsBounded) {
  for (size_t i = 0; i < maxControlFrames; i++)
    ASSERT_FALSE(f.QueueControlFrame(wire::PingFrame{}));
  // The list now holds exactly maxControlFrames PINGs and no response, so the PATH_RESPONSE tried
  // next finds nothing to replace.
  EXPECT_EQ(f.QueueControlFrame(wire::PingFrame{}), errTooManyControlFrames);
  // A PATH_RESPONSE needs room of its own like any other frame ...
  EXPECT_EQ(f.QueueControlFrame(wire::PathResponseFrame{}), errTooManyControlFrames);
  std::vector<ackhandler::Frame> frames;
  // A PING is one byte long, so a limit of 10 frees ten places.
  f.AppendControlFrames(frames, 10, v1);
  // ... and once frames left, the list takes new ones again.
  EXPECT_FALSE(f.QueueControlFrame(wire::PathResponseFrame{}));
}

TEST_F(FramerTest, NoStreamFrameWithLessThan128Bytes) {
  streams.addSendStream(4)->write(1000);
  f.AddActiveStream(4);
  std::vector<ackhandler::StreamFrame> frames;
  // At 127 bytes the loop is not entered, so the ID is never popped and the same stream can answer
  // the next call.
  EXPECT_EQ(f.AppendStreamFrames(frames, protocol::MinStreamFrameSize - 1, v1), 0);
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(f.HasData()) << "the stream stays queued";
  EXPECT_EQ(f.AppendStreamFrames(frames, protocol::MinStreamFrameSize, v1),
            protocol::MinStreamFrameSize);
  ASSERT_EQ(frames.size(), 1u);
}

TEST_F(FramerTest, TwoStreamsAlternate) {
  auto a = streams.addSendStream(0), b = streams.addSendStream(4);
  a->write(100000);
  b->write(100000);
  f.AddActiveStream(0);
  f.AddActiveStream(4);
  // A second entry for stream 0 would show below: the queue 0, 4, 0 would give the order 0, 4, 0,
  // 0.
  f.AddActiveStream(0);  // already queued
  std::vector<protocol::StreamID> order;
  // A packet's room: the stream whose turn it is fills it.
  for (int call = 0; call < 4; call++) {
    std::vector<ackhandler::StreamFrame> frames;
    // The first stream's frame leaves less than 128 bytes, so the other stream has to wait for the
    // next call.
    EXPECT_EQ(f.AppendStreamFrames(frames, 1200, v1), 1200);
    ASSERT_EQ(frames.size(), 1u);
    order.push_back(frames[0].Frame->StreamID);
  }
  EXPECT_EQ(order, (std::vector<protocol::StreamID>{0, 4, 0, 4}));
  // Room for more than one frame buffer (1452 bytes): each stream still gives only one frame.
  std::vector<ackhandler::StreamFrame> frames;
  // Two frames of at most 1452 bytes leave at least 596 free, more than the minimum, so it is the
  // one-turn limit that ends the loop here and not the room.
  ByteCount n = f.AppendStreamFrames(frames, 3500, v1);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Frame->StreamID, 0);
  EXPECT_EQ(frames[1].Frame->StreamID, 4);
  EXPECT_TRUE(frames[0].Frame->DataLenPresent);
  EXPECT_FALSE(frames[1].Frame->DataLenPresent) << "the last frame has no length field";
  // The length returned is exactly what the frames take on the wire.
  EXPECT_EQ(n, frames[0].Frame->Length(v1) + frames[1].Frame->Length(v1));
  EXPECT_TRUE(f.HasData()) << "both stay queued";
}

TEST_F(FramerTest, TheLastFrameUsesTheLengthFieldsRoom) {
  streams.addSendStream(8)->write(100000);
  f.AddActiveStream(8);
  std::vector<ackhandler::StreamFrame> frames;
  EXPECT_EQ(f.AppendStreamFrames(frames, 1000, v1), 1000) << "the frame fills the room exactly";
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].Frame->DataLenPresent);
  std::vector<uint8_t> b;
  // Encoding the frame compares the reported length with real bytes, not just with the frame's own
  // Length.
  ASSERT_FALSE(frames[0].Frame->Append(b, v1));
  EXPECT_EQ(b.size(), 1000u);
}

TEST_F(FramerTest, DeletedAndFinishedStreamsLeaveTheQueue) {
  streams.addSendStream(0)->write(10);
  f.AddActiveStream(0);
  // No stream 4 was added to the fake, so the lookup yields nothing to send from and the ID is
  // dropped without using up room.
  f.AddActiveStream(4);  // queued itself, then was deleted
  std::vector<ackhandler::StreamFrame> frames;
  f.AppendStreamFrames(frames, 1000, v1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Frame->StreamID, 0);
  EXPECT_FALSE(f.HasData()) << "the finished stream and the deleted one are gone";
}

TEST_F(FramerTest, ZeroRTTRejection) {
  streams.addSendStream(0)->write(10);
  f.AddActiveStream(0);
  ASSERT_FALSE(f.QueueControlFrame(wire::DataBlockedFrame{.MaximumData = 10}));
  ASSERT_FALSE(f.QueueControlFrame(wire::StreamsBlockedFrame{}));
  ASSERT_FALSE(f.QueueControlFrame(wire::PingFrame{}));
  ASSERT_FALSE(f.Handle0RTTRejection());
  std::vector<ackhandler::Frame> frames;
  f.AppendControlFrames(frames, 1000, v1);
  ASSERT_EQ(frames.size(), 1u) << "only the PING is kept";
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(frames[0].Frame));
  // Stream 0 was never asked for its 10 bytes, so this also shows that the rejection reset the
  // stream count.
  EXPECT_FALSE(f.HasData());

  ASSERT_FALSE(f.QueueControlFrame(wire::MaxStreamsFrame{}));
  // The refusal is decided before blocked frames are removed, so this DATA_BLOCKED survives next
  // to the MAX_STREAMS and two frames come out below.
  ASSERT_FALSE(f.QueueControlFrame(wire::DataBlockedFrame{}));
  EXPECT_EQ(f.Handle0RTTRejection().message(),
            "didn't expect MAX_DATA / MAX_STREAM_DATA / MAX_STREAMS frame to be sent in 0-RTT");
  // The framer stays usable, its control frames untouched.
  frames.clear();
  f.AppendControlFrames(frames, 1000, v1);
  EXPECT_EQ(frames.size(), 2u);
  streams.addSendStream(4)->write(10);
  f.AddActiveStream(4);
  std::vector<ackhandler::StreamFrame> streamFrames;
  f.AppendStreamFrames(streamFrames, 1000, v1);
  // One frame, from stream 4: stream 0 still has unsent data but lost its place in the first
  // rejection and was not added again.
  EXPECT_EQ(streamFrames.size(), 1u);
}

// The connection's flow controller, as far as the window-update queue asks it.
struct fakeConnFlowController final : flowcontrol::ConnectionFlowController {
  // Handed out unchanged by GetWindowUpdate, which does not reset it, so it stays due until a test
  // changes it.
  ByteCount update = 0;
  void AddBytesRead(ByteCount) override {}
  void AddBytesSent(ByteCount) override {}
  ByteCount GetWindowUpdate() override { return update; }
  std::pair<bool, ByteCount> IsNewlyBlocked() override { return {false, 0}; }
  Error Reset() override { return nullptr; }
  ByteCount SendWindowSize() const override { return 0; }
  void UpdateSendWindow(ByteCount) override {}
};

TEST(WindowUpdateQueue, QueuesWhatIsDue) {
  fakeStreams streams;
  fakeConnFlowController conn;
  std::vector<wire::Frame> queued;
  windowUpdateQueue q(streams, conn, [&](wire::Frame fr) { queued.push_back(std::move(fr)); });
  streams.addReceiveStream(1)->windowUpdate = 5000;
  streams.addReceiveStream(5);  // no update due
  q.AddStream(1);
  q.AddStream(5);
  q.AddStream(9);  // deleted
  q.AddConnection();
  // Set after AddConnection, so the expected 70000 shows that the value is asked for in QueueAll
  // and not when the connection is marked.
  conn.update = 70000;
  q.QueueAll();
  // Four marks give two frames: stream 5 has no update due and stream 9 does not exist. The
  // connection's frame comes first although it was marked last.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(std::get<wire::MaxDataFrame>(queued[0]).MaximumData, 70000);
  EXPECT_EQ(std::get<wire::MaxStreamDataFrame>(queued[1]),
            (wire::MaxStreamDataFrame{.StreamID = 1, .MaximumStreamData = 5000}));
  queued.clear();
  // Stream 5 now has an update and conn.update is still 70000, so a mark left over from the first
  // QueueAll would produce a frame here.
  streams.addReceiveStream(5)->windowUpdate = 100;
  q.QueueAll();
  EXPECT_TRUE(queued.empty()) << "the IDs were forgotten";
}

}  // namespace
}  // namespace quic
