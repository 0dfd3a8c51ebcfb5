/*
 * Checks a bidirectional stream as one object made of a send half and a receive half. The tests
 * feed it received frames, read and write as the application would, and pop its outgoing frames as
 * the packer would. What comes back is read from a fake connection, which lists the completed
 * stream IDs and the control frames queued. The main rule under test is that completion is
 * reported once, and not before both halves have finished.
 */
#include "quic/stream.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "quic/stream_test_helpers.h"

namespace quic {
namespace {

using protocol::Version1;

// In QUIC the low two bits of a stream ID give its kind: 4 is binary 100, so it is
// client-initiated and bidirectional.
constexpr protocol::StreamID kID = 4;

class StreamTest : public ::testing::Test {
 protected:
  // conn and fc stay declared above s: the initializer of s uses both, and members are destroyed
  // in reverse order, so s goes first.
  fakeConnection conn;
  testFlowControllers fc;
  std::shared_ptr<stream> s = newStream(kID, newStreamSenderLink(conn), fc.forStream(kID));

  std::string readAll() {
    std::string out;
    std::array<uint8_t, 64> buf;
    for (;;) {
      IOResult r = s->Read(buf);
      // Append before looking at the error, since a read may return the last bytes together with
      // ErrEOF. The loop ends only on an error, so a test delivers the FIN before calling this.
      out.append(buf.begin(), buf.begin() + r.n);
      if (r.err == ErrEOF) return out;
      if (r.err) return out + "<" + r.err.message() + ">";
    }
  }
  // Sends everything the send half has and acknowledges it.
  void sendAndAck() {
    for (;;) {
      popStreamFrameResult p = s->popStreamFrame(1200, Version1);
      if (!p.ok) return;
      // Take the handler out first; the next line moves the frame away and hands it to the handler
      // as the acknowledged one.
      std::shared_ptr<ackhandler::FrameHandler> h = p.frame.Handler;
      h->OnAcked(wire::Frame(std::move(p.frame.Frame)));
    }
  }
  // Comparing the whole list with this catches a missing report as well as a duplicate one.
  std::vector<protocol::StreamID> once() const { return {kID}; }
};

TEST_F(StreamTest, CompletesOnceWhenBothHalvesFinish) {
  ASSERT_FALSE(s->handleStreamFrame(dataFrame(kID, 0, "request", true)));
  EXPECT_EQ(readAll(), "request");
  EXPECT_TRUE(conn.completed().empty());  // the send half is still open

  ASSERT_EQ(s->Write(std::span<const uint8_t>((const uint8_t*)"response", 8)).n, 8u);
  EXPECT_FALSE(s->Close());
  sendAndAck();  // the acknowledged FIN finishes the send half
  EXPECT_EQ(conn.completed(), once());

  // Nothing that happens afterwards reports it again.
  s->CancelRead(1);
  s->CancelWrite(2);
  EXPECT_EQ(conn.completed(), once());
}

// The halves finish by resets as well as by data; the order does not matter.
TEST(StreamResets, CompleteTheStreamOnce) {
  struct Case {
    const char* name;
    bool stopSending;    // the send half ends by STOP_SENDING, else by CancelWrite
    bool resetReceived;  // the receive half ends by RESET_STREAM, else by CancelRead after FIN
    bool receiveFirst;
  };
  const Case cases[] = {
      {"cancel write, cancel read", false, false, false},
      {"cancel read, cancel write", false, false, true},
      {"stop sending, reset", true, true, false},
      {"reset, stop sending", true, true, true},
      {"stop sending, cancel read", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeConnection conn;
    testFlowControllers fc;
    std::shared_ptr<stream> s = newStream(kID, newStreamSenderLink(conn), fc.forStream(kID));
    // A failed ASSERT inside this lambda returns from the lambda only; the rest of the case still
    // runs.
    auto endReceive = [&] {
      if (c.resetReceived) {
        // No data came before, so the reset alone sets the final size of 3 and finishes the half.
        ASSERT_FALSE(s->handleResetStreamFrame({.StreamID = kID, .ErrorCode = 7, .FinalSize = 3}));
      } else {
        ASSERT_FALSE(s->handleStreamFrame(dataFrame(kID, 0, "abc", true)));  // final size known
        s->CancelRead(7);
      }
    };
    auto endSend = [&] {
      if (c.stopSending) {
        s->handleStopSendingFrame({.StreamID = kID, .ErrorCode = 9});
      } else {
        s->CancelWrite(9);
      }
    };
    if (c.receiveFirst) endReceive();
    endSend();
    if (!c.receiveFirst) {
      // One finished half must not be enough.
      EXPECT_TRUE(conn.completed().empty());
      endReceive();
    }
    EXPECT_EQ(conn.completed(), std::vector<protocol::StreamID>{kID});
    // Ending the send half queues one RESET_STREAM whether the application cancels or the peer
    // asks for it.
    EXPECT_EQ(conn.all<wire::ResetStreamFrame>().size(), 1u);
  }
}

TEST_F(StreamTest, CloseLeavesReadingOpen) {
  EXPECT_FALSE(s->Close());
  ASSERT_FALSE(s->handleStreamFrame(dataFrame(kID, 0, "still ", false)));
  // Offset 6 continues right after the six bytes of "still ".
  ASSERT_FALSE(s->handleStreamFrame(dataFrame(kID, 6, "readable", true)));
  EXPECT_EQ(readAll(), "still readable");
  EXPECT_TRUE(conn.completed().empty());  // the FIN is not yet acknowledged
  sendAndAck();
  EXPECT_EQ(conn.completed(), once());
}

TEST_F(StreamTest, SetDeadlineSetsBoth) {
  // The deadline has already passed, so the calls below fail instead of waiting.
  EXPECT_FALSE(s->SetDeadline(platform::base::Now() - std::chrono::seconds(1)));
  std::array<uint8_t, 4> buf;
  EXPECT_EQ(s->Read(buf).err, errDeadline);
  EXPECT_EQ(s->Write(std::span<const uint8_t>(buf)).err, errDeadline);
}

TEST_F(StreamTest, CloseForShutdownEndsBothHalvesWithoutCompletion) {
  Error closed = NewError("connection closed");
  s->closeForShutdown(closed);
  std::array<uint8_t, 4> buf;
  EXPECT_EQ(s->Read(buf).err, closed);
  EXPECT_EQ(s->Write(std::span<const uint8_t>(buf)).err, closed);
  EXPECT_EQ(s->Context().Err(), closed);
  EXPECT_TRUE(conn.completed().empty());
}

TEST_F(StreamTest, ForwardsTheInternalCalls) {
  EXPECT_EQ(s->StreamID(), kID);
  ASSERT_FALSE(s->handleStreamFrame(dataFrame(kID, 0, std::string(100, 'x'), false)));
  // The 100 bytes were received but not read, so no new window is due.
  EXPECT_EQ(s->getWindowUpdate(), 0);
  ASSERT_EQ(s->Write(std::span<const uint8_t>((const uint8_t*)"hi", 2)).n, 2u);
  EXPECT_TRUE(s->hasData());
  s->updateSendWindow(testFlowControllers::kWindow * 2);
  popStreamFrameResult p = s->popStreamFrame(1200, Version1);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.frame.Frame->StreamID, kID);
  // Both bytes of "hi" fit into the 1200 allowed, so one frame carries them.
  EXPECT_EQ(p.frame.Frame->DataLen(), 2);
}

}  // namespace
}  // namespace quic
