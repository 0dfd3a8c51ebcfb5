#include "quic/outgoing_streams_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/task/context.h"
#include "quic/streams_map_test_helpers.h"

namespace quic {
namespace {

using platform::task::Background;
using platform::task::WithCancel;
using protocol::StreamNum;
using wire::StreamsBlockedFrame;
using Result_t = Result<std::shared_ptr<fakeMapStream>>;

class OutgoingStreamsMapTest : public ::testing::Test {
 protected:
  fakeControlFrames frames;
  outgoingStreamsMap<fakeMapStream> m{protocol::StreamTypeBidi, newFakeMapStream, frames.fn()};

  // A blocked opener queues its STREAMS_BLOCKED after it has registered as waiting (the frame
  // goes out with the map's lock released): wait for n frames.
  bool awaitBlockedFrames(size_t n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames.all<StreamsBlockedFrame>().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  std::vector<int64_t> blockedLimits() const {
    std::vector<int64_t> out;
    for (const StreamsBlockedFrame& f : frames.all<StreamsBlockedFrame>()) {
      EXPECT_EQ(f.Type, protocol::StreamTypeBidi);
      out.push_back(f.StreamLimit);
    }
    return out;
  }
  int64_t openNum() {
    Result_t r = m.OpenStream();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? int64_t((*r)->num) : -1;
  }
  // OpenStreamSync on a thread of its own; awaits it joining the queue as the n-th waiter.
  std::future<Result_t> startWaiter(platform::task::Context ctx, size_t n) {
    auto f = std::async(std::launch::async, [this, ctx] { return m.OpenStreamSync(ctx); });
    EXPECT_TRUE(streamMapsTestPeer::awaitWaiting(m, n));
    return f;
  }
};

void expectTooMany(const Error& err) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "too many open streams");
  EXPECT_NE(err.get_if<streamOpenErr>(), nullptr);
  EXPECT_TRUE(err.temporary());
  EXPECT_FALSE(err.timeout());
  EXPECT_TRUE(Is(err, errTooManyOpenStreams));
}

TEST_F(OutgoingStreamsMapTest, NothingOpensBeforeTheLimitArrives) {
  expectTooMany(m.OpenStream().error());
  expectTooMany(m.OpenStream().error());
  EXPECT_EQ(blockedLimits(), std::vector<int64_t>{0});  // once, with limit 0 for "none"
}

TEST_F(OutgoingStreamsMapTest, StreamsBlockedOncePerLimit) {
  m.SetMaxStream(2);
  EXPECT_EQ(openNum(), 1);
  EXPECT_EQ(openNum(), 2);
  expectTooMany(m.OpenStream().error());
  m.SetMaxStream(3);
  EXPECT_EQ(openNum(), 3);
  expectTooMany(m.OpenStream().error());
  expectTooMany(m.OpenStream().error());
  EXPECT_EQ(blockedLimits(), (std::vector<int64_t>{2, 3}));
}

TEST_F(OutgoingStreamsMapTest, LimitsOnlyGrow) {
  m.SetMaxStream(3);
  for (int i = 0; i < 3; i++)
    openNum();
  expectTooMany(m.OpenStream().error());
  // Neither repeats a STREAMS_BLOCKED nor lets a stream through.
  m.SetMaxStream(3);
  m.SetMaxStream(1);
  expectTooMany(m.OpenStream().error());
  EXPECT_EQ(blockedLimits(), std::vector<int64_t>{3});
}

TEST_F(OutgoingStreamsMapTest, UnidirectionalFramesCarryTheType) {
  fakeControlFrames uniFrames;
  outgoingStreamsMap<fakeMapStream> uni(protocol::StreamTypeUni, newFakeMapStream, uniFrames.fn());
  expectTooMany(uni.OpenStream().error());
  auto blocked = uniFrames.all<StreamsBlockedFrame>();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Type, protocol::StreamTypeUni);
}

TEST_F(OutgoingStreamsMapTest, GetAndDeleteStreams) {
  m.SetMaxStream(5);
  openNum();
  openNum();
  Result_t got = m.GetStream(2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->num, 2);

  Result_t notOpened = m.GetStream(3);
  ASSERT_FALSE(notOpened.ok());
  const streamError* se = notOpened.error().get_if<streamError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->text, "peer attempted to open stream {}");
  EXPECT_EQ(se->nums, std::vector<StreamNum>{3});

  std::shared_ptr<fakeMapStream> held = *got;
  EXPECT_FALSE(m.DeleteStream(2));
  Result_t deleted = m.GetStream(2);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, nullptr);  // opened and gone: no stream, no error
  EXPECT_EQ(held->num, 2);       // the holder's reference stays valid

  for (int64_t n : {2, 3}) {
    Error err = m.DeleteStream(n);
    ASSERT_TRUE(err) << n;
    ASSERT_NE(err.get_if<streamError>(), nullptr);
    EXPECT_EQ(err.get_if<streamError>()->text, "tried to delete unknown outgoing stream {}");
    EXPECT_EQ(err.get_if<streamError>()->nums, std::vector<StreamNum>{n});
  }
}

TEST_F(OutgoingStreamsMapTest, UpdateSendWindowReachesEveryStoredStream) {
  m.SetMaxStream(3);
  std::vector<std::shared_ptr<fakeMapStream>> s;
  for (int i = 0; i < 3; i++)
    s.push_back(*m.OpenStream());
  EXPECT_FALSE(m.DeleteStream(2));
  m.UpdateSendWindow(1000);
  EXPECT_EQ(s[0]->window(), 1000);
  EXPECT_EQ(s[1]->window(), 0);
  EXPECT_EQ(s[2]->window(), 1000);
}

// A send stream with data waiting tells the connection when its window grows; the connection
// may look streams up in the map meanwhile, so the map's lock is not held across that call.
TEST(OutgoingStreamsMapLocking, StreamsGetTheirWindowWithTheLockReleased) {
  struct lookingUpStream {
    std::function<void()> onWindow;
    void updateSendWindow(protocol::ByteCount) { onWindow(); }
    void closeForShutdown(Error) {}
  };
  fakeControlFrames frames;
  outgoingStreamsMap<lookingUpStream>* self = nullptr;
  int lookups = 0;
  outgoingStreamsMap<lookingUpStream> m(
      protocol::StreamTypeUni,
      [&](StreamNum n) {
        auto s = std::make_shared<lookingUpStream>();
        s->onWindow = [&, n] {
          EXPECT_TRUE(self->GetStream(n).ok());
          lookups++;
        };
        return s;
      },
      frames.fn());
  self = &m;
  m.SetMaxStream(2);
  ASSERT_TRUE(m.OpenStream().ok());
  ASSERT_TRUE(m.OpenStream().ok());
  m.UpdateSendWindow(1000);
  EXPECT_EQ(lookups, 2);
}

TEST_F(OutgoingStreamsMapTest, CloseWithErrorEndsStreamsAndOpening) {
  m.SetMaxStream(1);
  std::shared_ptr<fakeMapStream> s = *m.OpenStream();
  auto waiter = startWaiter(Background(), 1);
  Error closeErr = NewError("connection closed");
  m.CloseWithError(closeErr);
  EXPECT_EQ(waiter.get().error(), closeErr);
  EXPECT_EQ(s->closed(), closeErr);
  EXPECT_EQ(streamMapsTestPeer::waiting(m), 0u);
  m.SetMaxStream(10);
  EXPECT_EQ(m.OpenStream().error(), closeErr);
  EXPECT_EQ(m.OpenStreamSync(Background()).error(), closeErr);
}

TEST_F(OutgoingStreamsMapTest, OpenStreamSyncWaitsForMaxStreams) {
  m.SetMaxStream(2);
  openNum();
  openNum();
  auto waiter = startWaiter(Background(), 1);
  ASSERT_TRUE(awaitBlockedFrames(1));
  EXPECT_EQ(blockedLimits(), std::vector<int64_t>{2});
  // While someone waits, a non-blocking open may not overtake (and repeats no frame).
  expectTooMany(m.OpenStream().error());
  m.SetMaxStream(3);
  Result_t r = waiter.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->num, 3);
  EXPECT_EQ(blockedLimits(), std::vector<int64_t>{2});
}

TEST_F(OutgoingStreamsMapTest, WaitersAreServedInCallOrder) {
  m.SetMaxStream(2);
  openNum();
  openNum();
  auto first = startWaiter(Background(), 1);
  auto second = startWaiter(Background(), 2);
  auto third = startWaiter(Background(), 3);
  m.SetMaxStream(4);  // room for two: the first two callers, in order
  EXPECT_EQ((*first.get())->num, 3);
  EXPECT_EQ((*second.get())->num, 4);
  EXPECT_TRUE(streamMapsTestPeer::awaitWaiting(m, 1));
  // Limit 4 leaves the third short: STREAMS_BLOCKED for the new limit.
  EXPECT_EQ(blockedLimits(), (std::vector<int64_t>{2, 4}));
  m.SetMaxStream(5);
  EXPECT_EQ((*third.get())->num, 5);
  EXPECT_EQ(blockedLimits(), (std::vector<int64_t>{2, 4}));
}

TEST_F(OutgoingStreamsMapTest, CancelledWaiterLeavesNoEntry) {
  m.SetMaxStream(1);
  openNum();
  auto [ctx, cancel] = WithCancel(Background());
  auto cancelled = startWaiter(ctx, 1);
  auto next = startWaiter(Background(), 2);
  cancel();
  EXPECT_EQ(cancelled.get().error(), platform::task::ErrCanceled);
  EXPECT_TRUE(streamMapsTestPeer::awaitWaiting(m, 1));
  m.SetMaxStream(2);  // the turn goes to the remaining waiter
  EXPECT_EQ((*next.get())->num, 2);
  EXPECT_EQ(streamMapsTestPeer::waiting(m), 0u);
  m.SetMaxStream(3);
  EXPECT_EQ(openNum(), 3);  // nothing left in line to block the non-blocking open
}

// An opener whose turn has come but whose context ends before it runs again returns the
// context's error and passes the turn on: the room goes to the next in line, which would
// otherwise sleep until the next MAX_STREAMS.
TEST_F(OutgoingStreamsMapTest, AWaiterCancelledAfterItsTurnCamePassesItOn) {
  m.SetMaxStream(1);
  openNum();
  auto [ctx, cancel] = WithCancel(Background());
  auto first = startWaiter(ctx, 1);
  // Bounded, so that a turn that is not passed on fails the test instead of hanging it.
  auto [bounded, stop] = platform::task::WithTimeout(Background(), std::chrono::seconds(5));
  auto second = startWaiter(bounded, 2);
  streamMapsTestPeer::raiseLimitThen(m, 2, [&cancel = cancel] { cancel(); });
  EXPECT_EQ(first.get().error(), platform::task::ErrCanceled);
  Result_t r = second.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->num, 2);
  EXPECT_EQ(streamMapsTestPeer::waiting(m), 0u);
  stop();
}

TEST_F(OutgoingStreamsMapTest, ContextDoneBeforeTheCallWinsOverRoom) {
  m.SetMaxStream(5);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(m.OpenStreamSync(ctx).error(), platform::task::ErrCanceled);
  EXPECT_EQ(openNum(), 1);  // the cancelled call opened nothing
}

TEST_F(OutgoingStreamsMapTest, DeadlineEndsTheWait) {
  m.SetMaxStream(0);
  auto [ctx, cancel] = platform::task::WithTimeout(Background(), std::chrono::milliseconds(20));
  EXPECT_EQ(m.OpenStreamSync(ctx).error(), platform::task::ErrDeadlineExceeded);
  EXPECT_EQ(streamMapsTestPeer::waiting(m), 0u);
  cancel();
}

// Limits above MaxStreamCount are capped, so the stream numbers handed out, and the IDs made
// from them, cannot leave their range however large the peer's number.
TEST_F(OutgoingStreamsMapTest, HugeLimitIsCapped) {
  m.SetMaxStream(INT64_MAX);
  EXPECT_EQ(streamMapsTestPeer::maxStream(m), protocol::MaxStreamCount);
  EXPECT_EQ(openNum(), 1);
  m.SetMaxStream(protocol::MaxStreamCount + 1);  // capped to the same limit: no change
  EXPECT_EQ(streamMapsTestPeer::maxStream(m), protocol::MaxStreamCount);
}

}  // namespace
}  // namespace quic
