#include "quic/receive_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/protocol/params.h"
#include "internal/qerr/errors.h"
#include "quic/receive_stream_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ByteCount;
using testing::streamByte;

constexpr protocol::StreamID streamID = 3;

// The bytes [from, to) of the test stream.
std::vector<uint8_t> bytes(ByteCount from, ByteCount to) {
  std::vector<uint8_t> b;
  for (ByteCount i = from; i < to; i++)
    b.push_back(streamByte(i));
  return b;
}

class ReceiveStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    str.reset();  // frames still held are given back now
    pool.check();
  }

  void push(ByteCount offset, ByteCount len, bool fin = false) {
    Error err = str->handleStreamFrame(testing::streamFrame(streamID, offset, len, fin));
    ASSERT_FALSE(err) << err.message();
  }
  Error reset(ByteCount finalSize, StreamErrorCode code = 7) {
    return str->handleResetStreamFrame(
        wire::ResetStreamFrame{.StreamID = streamID, .ErrorCode = code, .FinalSize = finalSize});
  }
  // Reads into a buffer of size n; checks the bytes against the stream from `from`.
  IOResult read(size_t n, ByteCount from) {
    std::vector<uint8_t> buf(n);
    IOResult r = str->Read(buf);
    buf.resize(r.n);
    EXPECT_EQ(buf, bytes(from, from + ByteCount(r.n)));
    return r;
  }

  testing::poolBalance pool;
  testing::flowControllers fc{10000};
  testing::fakeSender sender;
  std::shared_ptr<receiveStream> str =
      newReceiveStream(streamID, newStreamSenderLink(sender), fc.forStream(streamID));
};

void expectStreamError(const Error& err, StreamErrorCode code, bool remote) {
  const auto* se = As<StreamError>(err);
  ASSERT_NE(se, nullptr) << err.message();
  EXPECT_EQ(se->StreamID, streamID);
  EXPECT_EQ(se->ErrorCode, code);
  EXPECT_EQ(se->Remote, remote);
}

void expectTransportError(const Error& err, qerr::TransportErrorCode code) {
  const auto* te = As<qerr::TransportError>(err);
  ASSERT_NE(te, nullptr) << err.message();
  EXPECT_EQ(te->ErrorCode, code);
}

TEST_F(ReceiveStreamTest, ReadsInOrderDataAndReturnsWhatItHas) {
  EXPECT_EQ(str->StreamID(), streamID);
  push(10, 5);
  push(0, 5);
  // Bytes 0-4 are in order; 10-14 wait behind the gap: the read returns at once with 5.
  IOResult r = read(100, 0);
  EXPECT_EQ(r.n, 5u);
  EXPECT_FALSE(r.err);
  push(5, 5);
  push(3, 4);  // a repeat of data already read and stored
  r = read(100, 5);
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(r.err);
  // A short buffer takes part of a piece, the next read the rest.
  push(15, 10);
  EXPECT_EQ(read(4, 15).n, 4u);
  EXPECT_EQ(read(100, 19).n, 6u);
}

// Frames handed over in a batch wake a blocked reader only once the batch is done.
TEST_F(ReceiveStreamTest, BatchedFramesWakeTheReaderOnWakeReader) {
  std::atomic<size_t> got{0};
  std::thread reader([&] { got = read(100, 0).n; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // blocked in Read
  for (ByteCount off : {0, 5}) {
    Error err = str->handleStreamFrameBatched(testing::streamFrame(streamID, off, 5, false));
    ASSERT_FALSE(err) << err.message();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), 0u) << "still asleep";
  str->wakeReader();
  reader.join();
  EXPECT_EQ(got.load(), 10u);
  str->wakeReader();  // nothing new: no effect
}

TEST_F(ReceiveStreamTest, EmptyReadReturnsNothingOrTheStandingError) {
  push(0, 5);
  IOResult r = str->Read({});
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  str->CancelRead(9);
  r = str->Read({});
  EXPECT_EQ(r.n, 0u);
  expectStreamError(r.err, 9, false);
}

// Data 0-9 with FIN at 10, read with buffers of several sizes: the last bytes come together
// with EOF, the stream completes once, and later reads return EOF again.
TEST_F(ReceiveStreamTest, FinWithData) {
  struct readStep {
    size_t buf;
    size_t n;
    bool eof;
  };
  const std::vector<std::vector<readStep>> cases = {
      {{100, 10, true}},
      {{10, 10, true}},
      {{4, 4, false}, {4, 4, false}, {4, 2, true}},
  };
  for (const auto& steps : cases) {
    SCOPED_TRACE(steps.size());
    testing::fakeSender s;
    auto st = newReceiveStream(streamID, newStreamSenderLink(s), fc.forStream(streamID));
    ASSERT_FALSE(st->handleStreamFrame(testing::streamFrame(streamID, 0, 10, true)));
    ByteCount pos = 0;
    for (const readStep& step : steps) {
      std::vector<uint8_t> buf(step.buf);
      IOResult r = st->Read(buf);
      EXPECT_EQ(r.n, step.n);
      EXPECT_EQ(r.err == ErrEOF, step.eof) << r.err.message();
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), bytes(pos, pos + r.n));
      pos += ByteCount(r.n);
    }
    EXPECT_EQ(s.completions(), 1u);
    std::vector<uint8_t> buf(10);
    IOResult r = st->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, ErrEOF);
    EXPECT_EQ(s.completions(), 1u);
  }
}

TEST_F(ReceiveStreamTest, FinWithoutData) {
  push(0, 10);
  EXPECT_EQ(read(100, 0).n, 10u);
  push(10, 0, true);  // FIN at the offset already read
  EXPECT_EQ(sender.completions(), 0u);
  IOResult r = read(100, 10);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrEOF);
  EXPECT_EQ(sender.completions(), 1u);
  // CancelRead after the end was delivered sends nothing.
  str->CancelRead(1);
  EXPECT_TRUE(sender.stopSendingFrames().empty());
}

TEST_F(ReceiveStreamTest, DeadlineInThePastFailsEvenWithDataWaiting) {
  push(0, 10);
  ASSERT_FALSE(str->SetReadDeadline(platform::base::Now() - 1s));
  IOResult r = read(100, 0);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, errDeadline);
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  // Removing the deadline makes the data readable again; a future deadline does not disturb.
  ASSERT_FALSE(str->SetReadDeadline(monotime{}));
  EXPECT_EQ(read(4, 0).n, 4u);
  ASSERT_FALSE(str->SetReadDeadline(platform::base::Now() + 1h));
  EXPECT_EQ(read(100, 4).n, 6u);
}

TEST_F(ReceiveStreamTest, ResetStream) {
  push(0, 10);
  push(20, 5);
  ASSERT_FALSE(reset(30, 42));
  // The reset wins over buffered data, which is given back at once.
  IOResult r = read(100, 0);
  EXPECT_EQ(r.n, 0u);
  expectStreamError(r.err, 42, true);
  EXPECT_EQ(r.err.message(), "stream 3 canceled by remote with error code 42");
  EXPECT_EQ(sender.completions(), 1u);  // the final size was not known before
  pool.check();

  // A repeated RESET_STREAM with the same final size is ignored; data still arriving is
  // checked against the final size but not stored.
  ASSERT_FALSE(reset(30, 43));
  push(25, 5);
  EXPECT_EQ(sender.completions(), 1u);
  expectStreamError(read(100, 0).err, 42, true);
  // A different final size fails in the flow controller, as does data beyond the final size.
  expectTransportError(reset(31), qerr::FinalSizeError);
  expectTransportError(str->handleStreamFrame(testing::streamFrame(streamID, 30, 1)),
                       qerr::FinalSizeError);
  // CancelRead after a reset sends nothing.
  str->CancelRead(5);
  EXPECT_TRUE(sender.stopSendingFrames().empty());
  EXPECT_EQ(sender.completions(), 1u);
  pool.check();
}

TEST_F(ReceiveStreamTest, ResetWithAWrongFinalSize) {
  push(0, 10, true);
  expectTransportError(reset(5), qerr::FinalSizeError);  // below the FIN's final size
  expectTransportError(reset(20), qerr::FinalSizeError);
  // The stream is not reset: its data is still readable.
  IOResult r = read(100, 0);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(r.err, ErrEOF);
}

TEST_F(ReceiveStreamTest, CancelRead) {
  push(0, 10);
  push(20, 10);
  str->CancelRead(1234);
  str->CancelRead(1234);  // only one STOP_SENDING
  auto frames = sender.stopSendingFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (wire::StopSendingFrame{.StreamID = streamID, .ErrorCode = 1234}));
  IOResult r = read(100, 0);
  EXPECT_EQ(r.n, 0u);
  expectStreamError(r.err, 1234, false);
  EXPECT_EQ(sender.completions(), 0u);  // the final size is unknown
  pool.check();                         // buffered data was given back

  // Data after CancelRead is not stored; a FIN completes the stream, once.
  push(30, 10);
  pool.check();
  push(40, 5, true);
  EXPECT_EQ(sender.completions(), 1u);
  push(40, 5, true);
  EXPECT_EQ(sender.completions(), 1u);

  // Data after CancelRead is still checked against flow control.
  auto other = newReceiveStream(streamID, newStreamSenderLink(sender), fc.forStream(streamID));
  other->CancelRead(1);
  expectTransportError(other->handleStreamFrame(testing::streamFrame(streamID, 9995, 10)),
                       qerr::FlowControlError);
  pool.check();
}

// The receive side reports completion exactly once, in each of the four ways; later events
// report nothing more.
TEST_F(ReceiveStreamTest, CompletionIsReportedOnceInEachWay) {
  struct completionCase {
    std::string name;
    ByteCount finalSize;  // known at the end of run
    std::function<void(receiveStream&)> run;
  };
  auto frame = [](receiveStream& s, ByteCount off, ByteCount len, bool fin) {
    ASSERT_FALSE(s.handleStreamFrame(testing::streamFrame(streamID, off, len, fin)));
  };
  auto resetAt = [](receiveStream& s, ByteCount finalSize) {
    ASSERT_FALSE(s.handleResetStreamFrame(
        wire::ResetStreamFrame{.StreamID = streamID, .ErrorCode = 1, .FinalSize = finalSize}));
  };
  auto readAll = [](receiveStream& s) {
    std::vector<uint8_t> buf(100);
    EXPECT_EQ(s.Read(buf).err, ErrEOF);
  };
  const std::vector<completionCase> cases = {
      {"read to the end", 10,
       [&](receiveStream& s) {
         frame(s, 0, 10, true);
         readAll(s);
       }},
      {"CancelRead with the final size known", 10,
       [&](receiveStream& s) {
         frame(s, 0, 10, true);
         s.CancelRead(1);
       }},
      {"FIN after CancelRead", 15,
       [&](receiveStream& s) {
         frame(s, 0, 10, false);
         s.CancelRead(1);
         frame(s, 10, 5, true);
       }},
      {"first RESET_STREAM", 20,
       [&](receiveStream& s) {
         frame(s, 0, 10, false);
         resetAt(s, 20);
       }},
      {"CancelRead, then RESET_STREAM", 20,
       [&](receiveStream& s) {
         s.CancelRead(1);
         resetAt(s, 20);
       }},
      {"RESET_STREAM after a FIN, data unread", 10,
       [&](receiveStream& s) {
         frame(s, 0, 10, true);
         resetAt(s, 10);
       }},
      {"RESET_STREAM after a FIN, data partly read", 10,
       [&](receiveStream& s) {
         frame(s, 0, 10, true);
         std::vector<uint8_t> buf(4);
         EXPECT_EQ(s.Read(buf).n, 4u);
         resetAt(s, 10);
       }},
  };
  for (const completionCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::fakeSender s;
    auto st = newReceiveStream(streamID, newStreamSenderLink(s), fc.forStream(streamID));
    c.run(*st);
    EXPECT_EQ(s.completions(), 1u);
    // Nothing that follows reports again.
    resetAt(*st, c.finalSize);
    frame(*st, c.finalSize, 0, true);
    st->CancelRead(2);
    std::vector<uint8_t> buf(100);
    (void)st->Read(buf);
    EXPECT_EQ(s.completions(), 1u);
  }
}

TEST_F(ReceiveStreamTest, NoCompletionAfterShutdown) {
  testing::fakeSender s;
  auto st = newReceiveStream(streamID, newStreamSenderLink(s), fc.forStream(streamID));
  ASSERT_FALSE(st->handleStreamFrame(testing::streamFrame(streamID, 0, 10)));
  Error closed = NewError("connection closed");
  st->closeForShutdown(closed);
  std::vector<uint8_t> buf(100);
  IOResult r = st->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, closed);
  // After shutdown a RESET_STREAM is ignored entirely, even with a contradicting final size;
  // STREAM frames are given back.
  EXPECT_FALSE(st->handleResetStreamFrame(
      wire::ResetStreamFrame{.StreamID = streamID, .ErrorCode = 1, .FinalSize = 5}));
  EXPECT_FALSE(st->handleStreamFrame(testing::streamFrame(streamID, 10, 10, true)));
  EXPECT_EQ(st->Read(buf).err, closed);
  EXPECT_EQ(s.completions(), 0u);
  pool.check();

  // CancelRead after shutdown, with the final size known, sends and reports nothing.
  testing::fakeSender s2;
  auto fin = newReceiveStream(streamID, newStreamSenderLink(s2), fc.forStream(streamID));
  ASSERT_FALSE(fin->handleStreamFrame(testing::streamFrame(streamID, 0, 10, true)));
  fin->closeForShutdown(closed);
  fin->CancelRead(3);
  EXPECT_TRUE(s2.stopSendingFrames().empty());
  EXPECT_EQ(s2.completions(), 0u);
}

TEST_F(ReceiveStreamTest, FrameErrorsGiveTheFrameBack) {
  // Beyond the stream's window.
  expectTransportError(str->handleStreamFrame(testing::streamFrame(streamID, 9999, 2)),
                       qerr::FlowControlError);
  // Too many gaps: one byte at every other offset.
  Error err;
  for (ByteCount off = 1; off < 2 * ByteCount(protocol::MaxStreamFrameSorterGaps) + 1 && !err;
       off += 2) {
    err = str->handleStreamFrame(testing::streamFrame(streamID, off, 1));
  }
  EXPECT_EQ(err, errTooManyGapsInReceivedData);
  // The frames of the 1000 gaps are stored (given back when the stream goes, in TearDown);
  // the refused one and the one beyond the window are back.
  EXPECT_EQ(pool.outstanding(), protocol::MaxStreamFrameSorterGaps - 1);
}

TEST_F(ReceiveStreamTest, WindowUpdatesFollowReads) {
  EXPECT_EQ(str->getWindowUpdate(), 0);
  push(0, 1000);
  push(1000, 1000);
  push(2000, 1000);
  push(3000, 1000);
  push(4000, 1000);
  push(5000, 1000);
  std::vector<uint8_t> buf(6000);
  EXPECT_EQ(str->Read(buf).n, 6000u);
  // More than a quarter of the 10000-byte window was read: an update is due and was queued.
  EXPECT_GT(fc.windowUpdates, 0);
  EXPECT_EQ(str->getWindowUpdate(), 16000);
}

}  // namespace
}  // namespace quic
