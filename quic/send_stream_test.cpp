#include "quic/send_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/protocol/params.h"
#include "internal/wire/frame.h"
#include "internal/wire/stream_frame.h"
#include "quic/send_stream_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ByteCount;
using streamtest::pattern;
using streamtest::sendStreamSetup;

constexpr protocol::VersionNumber v = protocol::Version1;

// The three ways the send side ends early: a local reset, the peer's STOP_SENDING, and the
// connection's shutdown.
const Error shutdownErr = NewError("connection closed");
struct cancellation {
  const char* name;
  void (*apply)(sendStream&);
  std::string want;  // the error text of Write afterwards
  bool reset;        // RESET_STREAM queued and completion reported
  StreamErrorCode code;
  bool remote;
};
const cancellation cancellations[] = {
    {"CancelWrite", [](sendStream& s) { s.CancelWrite(7); },
     "stream 4 canceled by local with error code 7", true, 7, false},
    {"STOP_SENDING",
     [](sendStream& s) { s.handleStopSendingFrame({.StreamID = 4, .ErrorCode = 9}); },
     "stream 4 canceled by remote with error code 9", true, 9, true},
    {"shutdown", [](sendStream& s) { s.closeForShutdown(shutdownErr); }, "connection closed", false,
     0, false},
};

struct frameCopy {
  ByteCount offset;
  std::vector<uint8_t> data;
  bool fin;
};

// Every test runs on a fresh stream with a 1 MiB send window, and checks at its end that each
// STREAM frame taken from the pool went back (the stream and all frames are gone by then).
class SendStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { poolBefore = wire::GetStreamFramePoolStats(); }
  void TearDown() override {
    s.reset();
    auto after = wire::GetStreamFramePoolStats();
    EXPECT_EQ(after.Gets - poolBefore.Gets, after.Puts - poolBefore.Puts)
        << "STREAM frames not returned to the pool";
  }

  sendStream& str() { return *s->str; }
  streamtest::fakeStreamSender& sender() { return s->sender; }
  popStreamFrameResult pop(ByteCount maxBytes) { return str().popStreamFrame(maxBytes, v); }

  // Pops frames of maxBytes until none comes; checks each against the budget.
  std::vector<wire::StreamFramePtr> popAll(ByteCount maxBytes) {
    std::vector<wire::StreamFramePtr> out;
    for (;;) {
      auto r = pop(maxBytes);
      if (!r.ok) break;
      EXPECT_LE(r.frame.Frame->Length(v), maxBytes);
      out.push_back(std::move(r.frame.Frame));
    }
    return out;
  }

  // Writes p while acting as the event loop at the moment the Write announces its data: pops
  // frames of maxBytes (into out) until the unsent data fits into the stream's buffer, then
  // runs after (if set). queued counts the bytes written before, popped the bytes popped
  // before; both are updated.
  IOResult writePopping(std::span<const uint8_t> p, ByteCount maxBytes,
                        std::vector<wire::StreamFramePtr>& out, ByteCount& queued,
                        ByteCount& popped, std::function<void()> after = nullptr) {
    ByteCount target = queued + ByteCount(p.size()) - protocol::MaxPacketBufferSize;
    sender().setOnData([&, target] {
      while (popped < target) {
        auto r = pop(maxBytes);
        if (!r.ok) break;
        popped += r.frame.Frame->DataLen();
        out.push_back(std::move(r.frame.Frame));
      }
      if (after) after();
    });
    IOResult res = str().Write(p);
    sender().setOnData(nullptr);
    queued += ByteCount(res.n);
    return res;
  }

  std::unique_ptr<sendStreamSetup> s = std::make_unique<sendStreamSetup>(1 << 20);
  wire::StreamFramePoolStats poolBefore;
};

TEST_F(SendStreamTest, SmallWriteIsCopiedAndReturnsAtOnce) {
  auto data = pattern(100);
  IOResult res = str().Write(data);
  EXPECT_EQ(res.n, 100u);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(sender().hasData(), 1);
  data.assign(100, 0xee);  // the stream kept its own copy

  auto r = pop(1000);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.hasMoreData);
  EXPECT_EQ(r.frame.Handler.get(), static_cast<ackhandler::FrameHandler*>(s->str.get()));
  EXPECT_EQ(r.frame.Frame->StreamID, 4);
  EXPECT_EQ(r.frame.Frame->Offset, 0);
  EXPECT_EQ(r.frame.Frame->Data, pattern(100));
  EXPECT_TRUE(r.frame.Frame->DataLenPresent);
  EXPECT_FALSE(r.frame.Frame->Fin);
  EXPECT_FALSE(pop(1000).ok);
  // An empty Write changes nothing and tells nobody.
  res = str().Write({});
  EXPECT_EQ(res.n, 0u);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(sender().hasData(), 1);
}

// Data written in pieces of every kind (buffered, straight from a blocked Write, split by the
// budget) arrives in order, each byte once, every frame within its budget and its pooled buffer,
// with FIN on the last frame only; acknowledging everything completes the stream once.
TEST_F(SendStreamTest, WrittenDataIsFramedInOrder) {
  struct row {
    const char* name;
    std::vector<size_t> writes;
    ByteCount maxBytes;
  };
  const row rows[] = {
      {"one small write", {100}, 1200},
      {"exactly one buffer", {1452}, 1200},
      {"one byte over the buffer", {1453}, 1200},
      {"large write", {5000}, 1000},
      {"mixed writes", {100, 5000, 7, 20000, 1}, 1200},
      {"tiny frames", {3000}, 20},
      {"budget above a buffer", {10000}, 5000},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    s = std::make_unique<sendStreamSetup>(1 << 20);
    std::vector<wire::StreamFramePtr> frames;
    ByteCount queued = 0, popped = 0;
    for (size_t n : rw.writes) {
      auto data = pattern(n, size_t(queued));
      IOResult res = writePopping(data, rw.maxBytes, frames, queued, popped);
      EXPECT_EQ(res.n, n);
      EXPECT_FALSE(res.err);
    }
    EXPECT_FALSE(str().Close());
    for (auto& f : popAll(rw.maxBytes))
      frames.push_back(std::move(f));

    ByteCount offset = 0;
    for (size_t i = 0; i < frames.size(); i++) {
      const auto& f = *frames[i];
      ASSERT_EQ(f.Offset, offset) << "frame " << i;
      EXPECT_LE(f.Length(v), rw.maxBytes);
      EXPECT_LE(f.DataLen(), protocol::MaxPacketBufferSize);
      EXPECT_EQ(f.Fin, i + 1 == frames.size());
      EXPECT_EQ(f.Data, pattern(f.Data.size(), size_t(offset)));
      offset += f.DataLen();
    }
    EXPECT_EQ(offset, queued);
    EXPECT_EQ(s->fc->SendWindowSize(), (1 << 20) - queued);
    EXPECT_FALSE(str().hasData());
    for (auto& f : frames) {
      EXPECT_EQ(sender().completed(), 0);
      str().OnAcked(std::move(f));
    }
    EXPECT_EQ(sender().completed(), 1);
  }
}

TEST_F(SendStreamTest, WriteFailures) {
  struct row {
    std::string name;
    std::function<void(sendStream&)> before;
    std::string want;
  };
  std::vector<row> rows = {
      {"after Close", [](sendStream& s) { EXPECT_FALSE(s.Close()); }, "write on closed stream 4"},
      {"deadline passed",
       [](sendStream& s) { EXPECT_FALSE(s.SetWriteDeadline(platform::base::Now() - 1ms)); },
       "deadline exceeded"},
  };
  for (const auto& c : cancellations)
    rows.push_back({std::string("after ") + c.name, c.apply, c.want});
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.name);
    s = std::make_unique<sendStreamSetup>(1 << 20);
    rw.before(str());
    int calls = sender().hasData();
    for (size_t n : {size_t(0), size_t(100), size_t(5000)}) {
      auto data = pattern(n);
      IOResult res = str().Write(data);
      EXPECT_EQ(res.n, 0u);
      EXPECT_EQ(res.err.message(), rw.want);
    }
    EXPECT_EQ(sender().hasData(), calls);
    auto r = pop(1000);  // nothing, or the FIN of a closed stream
    EXPECT_TRUE(!r.ok || (r.frame.Frame->Fin && r.frame.Frame->Data.empty()));
  }
}

TEST_F(SendStreamTest, TypedWriteErrors) {
  str().handleStopSendingFrame({.StreamID = 4, .ErrorCode = 9});
  auto data = pattern(10);
  Error err = str().Write(data).err;
  const auto* se = As<StreamError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->StreamID, 4);
  EXPECT_EQ(se->ErrorCode, 9u);
  EXPECT_TRUE(se->Remote);

  s = std::make_unique<sendStreamSetup>(1 << 20);
  EXPECT_FALSE(str().SetWriteDeadline(platform::base::Now() - 1ms));
  err = str().Write(data).err;
  EXPECT_TRUE(Is(err, errDeadline));
  EXPECT_TRUE(err.timeout());
  // A later deadline (or none) lets writes through again.
  EXPECT_FALSE(str().SetWriteDeadline(platform::base::Now() + 1h));
  EXPECT_FALSE(str().Write(data).err);
  EXPECT_FALSE(str().SetWriteDeadline({}));
  EXPECT_FALSE(str().Write(data).err);
}

// A deadline that passes while Write is blocked returns the bytes taken so far; the rest is
// dropped from the stream, which keeps no view of the caller's buffer.
TEST_F(SendStreamTest, DeadlinePassesWhileBlocked) {
  std::vector<wire::StreamFramePtr> frames;
  ByteCount queued = 0, popped = 0;
  auto data = pattern(5000);
  sender().setOnData([&] {
    auto r = pop(1000);
    ASSERT_TRUE(r.ok);
    popped = r.frame.Frame->DataLen();
    frames.push_back(std::move(r.frame.Frame));
    EXPECT_FALSE(str().SetWriteDeadline(platform::base::Now() - 1ns));
  });
  IOResult res = str().Write(data);
  sender().setOnData(nullptr);
  EXPECT_EQ(res.n, size_t(popped));
  EXPECT_TRUE(Is(res.err, errDeadline));
  data.assign(data.size(), 0xee);

  int calls = sender().hasData();
  str().updateSendWindow(2 << 20);
  EXPECT_EQ(sender().hasData(), calls) << "the stream still refers to the caller's buffer";
  EXPECT_FALSE(str().hasData());
  auto r = pop(1000);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.hasMoreData);

  // The stream goes on at the offset after the bytes that were taken.
  EXPECT_FALSE(str().SetWriteDeadline({}));
  queued = popped;
  auto more = pattern(100, size_t(popped));
  EXPECT_EQ(writePopping(more, 1000, frames, queued, popped).n, 100u);
  r = pop(1000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.frame.Frame->Offset, popped);
  EXPECT_EQ(r.frame.Frame->Data, more);
}

// A Write whose data the framer took completely succeeded, even when its deadline passed before
// the writer woke up.
TEST_F(SendStreamTest, AllDataTakenBeforeTheDeadlineIsNoFailure) {
  std::vector<wire::StreamFramePtr> frames;
  ByteCount queued = 0, popped = 0;
  auto data = pattern(5000);
  IOResult res = writePopping(data, 1200, frames, queued, popped, [&] {
    for (auto& f : popAll(1200))
      frames.push_back(std::move(f));
    EXPECT_FALSE(str().SetWriteDeadline(platform::base::Now() - 1ns));
  });
  EXPECT_EQ(res.n, 5000u);
  EXPECT_FALSE(res.err);
  ByteCount total = 0;
  for (auto& f : frames)
    total += f->DataLen();
  EXPECT_EQ(total, 5000);
}

TEST_F(SendStreamTest, Fin) {
  // Close after everything was sent: a FIN-only frame at the end, and nothing more.
  auto data = pattern(100);
  ASSERT_FALSE(str().Write(data).err);
  auto d = pop(1000);
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(d.frame.Frame->Fin);
  EXPECT_FALSE(str().hasData());
  EXPECT_FALSE(str().Close());
  EXPECT_FALSE(str().Close());  // harmless
  EXPECT_TRUE(str().hasData());
  // The FIN frame (type, stream ID, 2-byte offset, length 0) needs 5 bytes.
  for (ByteCount small : {0, 1, 4}) {
    auto r = pop(small);
    EXPECT_FALSE(r.ok) << small;
    EXPECT_TRUE(r.hasMoreData) << small;
  }
  auto f = pop(5);
  ASSERT_TRUE(f.ok);
  EXPECT_TRUE(f.frame.Frame->Fin);
  EXPECT_EQ(f.frame.Frame->Offset, 100);
  EXPECT_TRUE(f.frame.Frame->Data.empty());
  EXPECT_FALSE(f.hasMoreData);
  EXPECT_FALSE(pop(1000).ok);

  // Close while data waits: the last data frame carries the FIN.
  s = std::make_unique<sendStreamSetup>(1 << 20);
  ASSERT_FALSE(str().Write(data).err);
  EXPECT_FALSE(str().Close());
  auto frames = popAll(60);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0]->Fin);
  EXPECT_TRUE(frames[1]->Fin);
  EXPECT_EQ(frames[0]->DataLen() + frames[1]->DataLen(), 100);

  // Close on a stream that never had data: a FIN at offset 0.
  s = std::make_unique<sendStreamSetup>(1 << 20);
  EXPECT_FALSE(str().Close());
  f = pop(1000);
  ASSERT_TRUE(f.ok);
  EXPECT_TRUE(f.frame.Frame->Fin);
  EXPECT_EQ(f.frame.Frame->Offset, 0);
}

// A budget too small for one data byte yields no frame and changes nothing.
TEST_F(SendStreamTest, BudgetTooSmallForData) {
  auto data = pattern(100);
  ASSERT_FALSE(str().Write(data).err);
  // Type, stream ID and a length byte take 3 bytes at offset 0.
  for (ByteCount small : {0, 1, 2, 3}) {
    auto r = pop(small);
    EXPECT_FALSE(r.ok) << small;
    EXPECT_TRUE(r.hasMoreData) << small;
  }
  EXPECT_EQ(s->fc->SendWindowSize(), 1 << 20);
  auto r = pop(4);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.frame.Frame->Data, pattern(1));

  // The same for data straight from a blocked Write's buffer.
  s = std::make_unique<sendStreamSetup>(1 << 20);
  auto big = pattern(3000);
  std::vector<wire::StreamFramePtr> frames;
  sender().setOnData([&] {
    for (ByteCount small : {0, 3}) {
      auto t = pop(small);
      EXPECT_FALSE(t.ok) << small;
      EXPECT_TRUE(t.hasMoreData) << small;
    }
    EXPECT_EQ(s->fc->SendWindowSize(), 1 << 20);
    frames = popAll(1200);
  });
  EXPECT_EQ(str().Write(big).n, 3000u);
  ByteCount offset = 0;
  for (auto& f : frames) {
    EXPECT_EQ(f->Offset, offset);
    offset += f->DataLen();
  }
  EXPECT_EQ(offset, 3000);
}

TEST_F(SendStreamTest, StreamDataBlocked) {
  s = std::make_unique<sendStreamSetup>(100);
  s->conn->UpdateSendWindow(1 << 20);
  auto data = pattern(200);
  ASSERT_FALSE(str().Write(data).err);
  auto r = pop(1000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.frame.Frame->DataLen(), 100);
  EXPECT_TRUE(r.hasMoreData);
  EXPECT_TRUE(sender().takeControl().empty());

  // Newly blocked: STREAM_DATA_BLOCKED at the limit, and the stream leaves the framer's queue.
  r = pop(1000);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.hasMoreData);
  auto control = sender().takeControl();
  ASSERT_EQ(control.size(), 1u);
  const auto* b = std::get_if<wire::StreamDataBlockedFrame>(&control[0]);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->StreamID, 4);
  EXPECT_EQ(b->MaximumStreamData, 100);
  // Still blocked, but not newly: no second frame.
  r = pop(1000);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.hasMoreData);
  EXPECT_TRUE(sender().takeControl().empty());

  // More credit for buffered data: the stream asks to be queued again.
  int calls = sender().hasData();
  str().updateSendWindow(150);
  EXPECT_EQ(sender().hasData(), calls + 1);
  r = pop(1000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.frame.Frame->Offset, 100);
  EXPECT_EQ(r.frame.Frame->Data, pattern(50, 100));
  EXPECT_FALSE(pop(1000).ok);
  str().updateSendWindow(200);
  EXPECT_EQ(sender().hasData(), calls + 2);
  r = pop(1000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.frame.Frame->Data, pattern(50, 150));
  // Credit without buffered data announces nothing.
  str().updateSendWindow(1000);
  EXPECT_EQ(sender().hasData(), calls + 2);

  // Blocked by the connection's window only: no STREAM_DATA_BLOCKED, the stream stays queued.
  s = std::make_unique<sendStreamSetup>(100);
  s->fc->UpdateSendWindow(1000);
  ASSERT_FALSE(str().Write(data).err);
  ASSERT_TRUE(pop(1000).ok);
  r = pop(1000);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.hasMoreData);
  EXPECT_TRUE(sender().takeControl().empty());
}

TEST_F(SendStreamTest, LostFramesGoFirstAndAreSplit) {
  auto data = pattern(1000);
  ASSERT_FALSE(str().Write(data).err);
  auto a = pop(400);
  auto b = pop(400);
  ASSERT_TRUE(a.ok && b.ok);
  const frameCopy lostA{a.frame.Frame->Offset, a.frame.Frame->Data, false};
  const frameCopy lostB{b.frame.Frame->Offset, b.frame.Frame->Data, false};
  ASSERT_EQ(lostB.offset, ByteCount(lostA.data.size()));

  int calls = sender().hasData();
  a.frame.Frame->DataLenPresent = false;  // as the last frame of its packet
  str().OnLost(std::move(a.frame.Frame));
  EXPECT_EQ(sender().hasData(), calls + 1);
  EXPECT_TRUE(str().hasData());

  // Lost data before the buffered rest, whole when it fits, with its length field again.
  auto r = pop(2000);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.hasMoreData);
  EXPECT_EQ(r.frame.Frame->Offset, lostA.offset);
  EXPECT_EQ(r.frame.Frame->Data, lostA.data);
  EXPECT_TRUE(r.frame.Frame->DataLenPresent);

  // Split when it does not fit: the front now, the rest next, then new data.
  str().OnLost(std::move(b.frame.Frame));
  for (ByteCount small : {0, 3}) {
    auto t = pop(small);
    EXPECT_FALSE(t.ok);
    EXPECT_TRUE(t.hasMoreData);
  }
  auto front = pop(100);
  ASSERT_TRUE(front.ok);
  EXPECT_LE(front.frame.Frame->Length(v), 100);
  EXPECT_EQ(front.frame.Frame->Offset, lostB.offset);
  auto rest = pop(1000);
  ASSERT_TRUE(rest.ok);
  EXPECT_EQ(rest.frame.Frame->Offset, lostB.offset + front.frame.Frame->DataLen());
  std::vector<uint8_t> joined = front.frame.Frame->Data;
  joined.insert(joined.end(), rest.frame.Frame->Data.begin(), rest.frame.Frame->Data.end());
  EXPECT_EQ(joined, lostB.data);
  auto fresh = pop(1000);
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.frame.Frame->Offset, lostB.offset + ByteCount(lostB.data.size()));
  EXPECT_EQ(fresh.frame.Frame->Offset + fresh.frame.Frame->DataLen(), 1000);
  // Retransmissions are not charged to flow control again.
  EXPECT_EQ(s->fc->SendWindowSize(), (1 << 20) - 1000);
}

TEST_F(SendStreamTest, CompletionAfterEverythingIncludingFinIsAcknowledged) {
  auto data = pattern(100);

  // FIN in its own frame, acknowledged before the data.
  ASSERT_FALSE(str().Write(data).err);
  auto d = pop(1000);
  ASSERT_FALSE(str().Close());
  auto f = pop(1000);
  ASSERT_TRUE(d.ok && f.ok && f.frame.Frame->Fin);
  str().OnAcked(std::move(f.frame.Frame));
  EXPECT_EQ(sender().completed(), 0);
  str().OnAcked(std::move(d.frame.Frame));
  EXPECT_EQ(sender().completed(), 1);

  // Data acknowledged before Close: completion waits for the FIN.
  s = std::make_unique<sendStreamSetup>(1 << 20);
  ASSERT_FALSE(str().Write(data).err);
  d = pop(1000);
  str().OnAcked(std::move(d.frame.Frame));
  EXPECT_EQ(sender().completed(), 0);
  ASSERT_FALSE(str().Close());
  f = pop(1000);
  ASSERT_TRUE(f.ok);
  str().OnAcked(std::move(f.frame.Frame));
  EXPECT_EQ(sender().completed(), 1);

  // The FIN frame lost: completion waits for the retransmitted FIN.
  s = std::make_unique<sendStreamSetup>(1 << 20);
  ASSERT_FALSE(str().Write(data).err);
  ASSERT_FALSE(str().Close());
  auto df = pop(60);  // data
  auto fin = pop(1000);
  ASSERT_TRUE(df.ok && fin.ok && fin.frame.Frame->Fin);
  str().OnLost(std::move(fin.frame.Frame));
  str().OnAcked(std::move(df.frame.Frame));
  EXPECT_EQ(sender().completed(), 0);
  auto again = pop(1000);
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.frame.Frame->Fin);
  EXPECT_EQ(again.frame.Frame->Offset + again.frame.Frame->DataLen(), 100);
  str().OnAcked(std::move(again.frame.Frame));
  EXPECT_EQ(sender().completed(), 1);
}

// CancelWrite, STOP_SENDING and shutdown, on a stream with frames in flight, a lost frame
// waiting and data buffered: what is queued, reported and returned, and that the buffered and
// lost frames go back to the pool at once, not only when the stream is destroyed.
TEST_F(SendStreamTest, Cancellation) {
  for (const cancellation& rw : cancellations) {
    SCOPED_TRACE(rw.name);
    s = std::make_unique<sendStreamSetup>(1 << 20);
    const auto pool = wire::GetStreamFramePoolStats();
    auto data = pattern(1000);
    ASSERT_FALSE(str().Write(data).err);
    auto a = pop(400);
    auto b = pop(400);
    auto c = pop(100);
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    const ByteCount sent =
        a.frame.Frame->DataLen() + b.frame.Frame->DataLen() + c.frame.Frame->DataLen();
    str().OnLost(std::move(b.frame.Frame));
    sender().takeControl();

    rw.apply(str());
    // A loss reported afterwards is not sent again, and not announced.
    int calls = sender().hasData();
    str().OnLost(std::move(c.frame.Frame));
    EXPECT_EQ(sender().hasData(), calls);
    auto control = sender().takeControl();
    if (rw.reset) {
      ASSERT_EQ(control.size(), 1u);
      const auto* rs = std::get_if<wire::ResetStreamFrame>(&control[0]);
      ASSERT_NE(rs, nullptr);
      EXPECT_EQ(rs->StreamID, 4);
      EXPECT_EQ(rs->ErrorCode, rw.code);
      EXPECT_EQ(rs->FinalSize, sent);  // what was handed out, not what was written
      EXPECT_EQ(sender().completed(), 1);
      const auto* se = As<StreamError>(str().Context().Err());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->ErrorCode, rw.code);
      EXPECT_EQ(se->Remote, rw.remote);
      EXPECT_EQ(str().Close().message(), "close called for canceled stream 4");
    } else {
      EXPECT_TRUE(control.empty());
      EXPECT_EQ(sender().completed(), 0);
      EXPECT_EQ(str().Context().Err(), shutdownErr);
      EXPECT_FALSE(str().Close());
    }
    auto r = pop(1000);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.hasMoreData);
    EXPECT_FALSE(str().hasData());

    // Nothing more is queued or reported: a second cancel of either kind, the frame still in
    // flight coming back.
    str().CancelWrite(8);
    str().handleStopSendingFrame({.StreamID = 4, .ErrorCode = 10});
    str().OnAcked(std::move(a.frame.Frame));
    EXPECT_TRUE(sender().takeControl().empty());
    EXPECT_EQ(sender().completed(), rw.reset ? 1 : 0);
    // The buffered rest and the lost frame went back to the pool with the stream still alive.
    const auto now = wire::GetStreamFramePoolStats();
    EXPECT_EQ(now.Gets - pool.Gets, now.Puts - pool.Puts);
  }
}

// A blocked Write ends with the bytes taken so far and the cancellation's error (even when
// the dropped buffer would now leave room for the rest), and the stream keeps no view of the
// caller's buffer.
TEST_F(SendStreamTest, CancellationWhileWriteBlocked) {
  for (const cancellation& rw : cancellations) {
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(std::string(rw.name) + (buffered ? ", data buffered" : ", one frame taken"));
      s = std::make_unique<sendStreamSetup>(1 << 20);
      if (buffered) {
        auto first = pattern(1000);
        ASSERT_FALSE(str().Write(first).err);
      }
      ByteCount popped = 0;
      std::vector<wire::StreamFramePtr> frames;
      auto data = pattern(buffered ? 1000 : 5000);
      sender().setOnData([&] {
        if (!buffered) {
          auto r = pop(600);
          ASSERT_TRUE(r.ok);
          popped = r.frame.Frame->DataLen();
          frames.push_back(std::move(r.frame.Frame));
        }
        rw.apply(str());
      });
      IOResult res = str().Write(data);
      sender().setOnData(nullptr);
      EXPECT_EQ(res.n, size_t(popped));
      EXPECT_EQ(res.err.message(), rw.want);
      data.assign(data.size(), 0xee);

      int calls = sender().hasData();
      str().updateSendWindow(2 << 20);
      EXPECT_EQ(sender().hasData(), calls) << "the stream still refers to the caller's buffer";
      EXPECT_FALSE(pop(1000).ok);
    }
  }
}

TEST_F(SendStreamTest, ContextEndsWithTheSendSide) {
  auto ctx = str().Context();
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.WaitDone(platform::base::Now()));
  EXPECT_FALSE(str().Close());
  EXPECT_EQ(ctx.Err(), platform::task::ErrCanceled);
  // A reset after Close keeps the first cause.
  str().CancelWrite(1);
  EXPECT_EQ(ctx.Err(), platform::task::ErrCanceled);
}

TEST_F(SendStreamTest, FramesOfAnotherKindAreFatal) {
  EXPECT_DEATH(str().OnAcked(wire::PingFrame{}), "not STREAM");
  EXPECT_DEATH(str().OnLost(wire::PingFrame{}), "not STREAM");
  EXPECT_DEATH(
      {
        wire::StreamFramePtr f(new wire::StreamFrame());
        str().OnAcked(std::move(f));
      },
      "numOutStandingFrames negative");
}

}  // namespace
}  // namespace quic
