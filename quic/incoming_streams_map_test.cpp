/*
 * Drives the incoming streams map through opening, accepting, deleting and closing, and checks the
 * streams, errors and MAX_STREAMS values that come out. The fixture tests share a limit of 5, fake
 * streams and a recorder for control frames; the last test builds one map per extreme limit
 * instead. A deletion raises the limit only for a stream already accepted, so the tests accept
 * first wherever they expect a frame. Accepts that must block run on std::async threads while the
 * test thread opens, cancels or closes.
 */
#include "quic/incoming_streams_map.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/task/context.h"
#include "quic/streams_map_test_helpers.h"

namespace quic {
namespace {

using platform::task::Background;
using platform::task::WithCancel;
using protocol::StreamNum;
using wire::MaxStreamsFrame;
using Result_t = Result<std::shared_ptr<fakeMapStream>>;

class IncomingStreamsMapTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kLimit = 5;
  // Declared before m because m's initializer calls frames.fn(), and members are initialized in
  // declaration order.
  fakeControlFrames frames;
  incomingStreamsMap<fakeMapStream> m{protocol::StreamTypeUni, newFakeMapStream, kLimit,
                                      frames.fn()};

  // Frames accumulate over a test, so the result is the whole series of raised limits, not just
  // the latest.
  std::vector<int64_t> maxStreams() const {
    std::vector<int64_t> out;
    for (const MaxStreamsFrame& f : frames.all<MaxStreamsFrame>()) {
      EXPECT_EQ(f.Type, protocol::StreamTypeUni);
      out.push_back(f.MaxStreamNum);
    }
    return out;
  }
  // Null has two sources: an error, which also fails the test, and a stream already finished,
  // which does not.
  std::shared_ptr<fakeMapStream> open(int64_t n) {
    Result_t r = m.GetOrOpenStream(n);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }
  // Waits without a cancellable context, so a stream must already be waiting or the test hangs. -1
  // is no valid stream number and fails the caller's comparison too.
  int64_t acceptNum() {
    Result_t r = m.AcceptStream(Background());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? int64_t((*r)->num) : -1;
  }
};

// The text is compared as the template with its {} still in place, and the numbers separately. A
// failed ASSERT leaves only this helper; the calling test runs on.
void expectStreamError(const Error& err, const std::string& text, std::vector<StreamNum> nums) {
  ASSERT_TRUE(err);
  const streamError* se = err.get_if<streamError>();
  ASSERT_NE(se, nullptr) << err.message();
  EXPECT_EQ(se->text, text);
  EXPECT_EQ(se->nums, nums);
}

TEST_F(IncomingStreamsMapTest, OpensLowerNumbersAndAcceptsInOrder) {
  std::shared_ptr<fakeMapStream> third = open(3);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->num, 3);
  EXPECT_EQ(open(2)->num, 2);  // opened implicitly with 3; the same stream comes back
  EXPECT_EQ(open(3), third);
  EXPECT_EQ(acceptNum(), 1);
  EXPECT_EQ(acceptNum(), 2);
  EXPECT_EQ(acceptNum(), 3);
  // Accepting alone frees no slot; only a deletion queues MAX_STREAMS.
  EXPECT_TRUE(maxStreams().empty());
}

TEST_F(IncomingStreamsMapTest, PeerAboveTheLimit) {
  open(kLimit);
  expectStreamError(m.GetOrOpenStream(kLimit + 1).error(),
                    "peer tried to open stream {} (current limit: {})", {kLimit + 1, kLimit});
}

TEST_F(IncomingStreamsMapTest, MaxStreamsAfterDeletingAcceptedStreams) {
  open(kLimit);
  for (uint64_t i = 0; i < kLimit; i++)
    acceptNum();
  EXPECT_FALSE(m.DeleteStream(3));
  // Four streams remain of five, which leaves one slot counted from the next number, 6: 6 + 1 - 1
  // = 6. The second deletion leaves two slots: 6 + 2 - 1 = 7.
  EXPECT_EQ(maxStreams(), std::vector<int64_t>{6});
  EXPECT_FALSE(m.DeleteStream(1));
  EXPECT_EQ(maxStreams(), (std::vector<int64_t>{6, 7}));
  // The raised limit is in force.
  EXPECT_NE(open(7), nullptr);
  expectStreamError(m.GetOrOpenStream(8).error(),
                    "peer tried to open stream {} (current limit: {})", {8, 7});
}

TEST_F(IncomingStreamsMapTest, DeletingBeforeAcceptDefersTheDeletion) {
  open(2);
  std::shared_ptr<fakeMapStream> first = open(1);
  EXPECT_FALSE(m.DeleteStream(1));
  EXPECT_TRUE(maxStreams().empty());      // nothing freed until the application took it
  Result_t again = m.GetOrOpenStream(1);  // a frame for it is ignored now
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, nullptr);
  expectStreamError(m.DeleteStream(1), "tried to delete incoming stream {} multiple times", {1});

  // The application still receives the stream, valid, and only then is its slot freed.
  Result_t accepted = m.AcceptStream(Background());
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, first);
  // Only stream 2 is left and 3 is the next to open, so the limit becomes 3 + 4 - 1 = 6.
  EXPECT_EQ(maxStreams(), std::vector<int64_t>{6});
  // The accept erased the entry, so the error changes from "multiple times" to "unknown".
  expectStreamError(m.DeleteStream(1), "tried to delete unknown incoming stream {}", {1});
  EXPECT_EQ(acceptNum(), 2);
}

TEST_F(IncomingStreamsMapTest, FramesForDeletedStreamsAreIgnored) {
  open(1);
  acceptNum();
  EXPECT_FALSE(m.DeleteStream(1));
  Result_t r = m.GetOrOpenStream(1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);
  expectStreamError(m.DeleteStream(1), "tried to delete unknown incoming stream {}", {1});
  // Stream 4 was never opened; the map reports it just like a deleted one.
  expectStreamError(m.DeleteStream(4), "tried to delete unknown incoming stream {}", {4});
}

TEST_F(IncomingStreamsMapTest, AcceptWithADoneContext) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(m.AcceptStream(ctx).error(), platform::task::ErrCanceled);
  open(1);
  // The wait returns its predicate's value even after a stop request, so the done context does not
  // hide stream 1.
  Result_t r = m.AcceptStream(ctx);  // a waiting stream wins
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->num, 1);
}

TEST_F(IncomingStreamsMapTest, BlockedAcceptWakes) {
  auto accepted = std::async(std::launch::async, [this] { return m.AcceptStream(Background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block (not required)
  // If this runs before the accept starts waiting, the predicate finds the stream at once, so the
  // outcome is the same.
  open(1);
  Result_t r = accepted.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->num, 1);

  auto [ctx, cancel] = WithCancel(Background());
  // Stream 1 is taken and 2 does not exist, so only the cancellation can end this wait.
  auto cancelled = std::async(std::launch::async, [this, ctx] { return m.AcceptStream(ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  EXPECT_EQ(cancelled.get().error(), platform::task::ErrCanceled);
}

// One frame that opens several streams wakes as many acceptors.
TEST_F(IncomingStreamsMapTest, SeveralAcceptorsAllWake) {
  std::vector<std::future<Result_t>> acceptors;
  for (int i = 0; i < 3; i++) {
    acceptors.push_back(
        std::async(std::launch::async, [this] { return m.AcceptStream(Background()); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A single call makes three streams available, so the map must notify all waiters; waking just
  // one would leave the other futures blocked.
  open(3);
  std::vector<int64_t> got;
  for (auto& a : acceptors) {
    Result_t r = a.get();
    ASSERT_TRUE(r.ok());
    got.push_back((*r)->num);
  }
  // Which thread gets which number depends on scheduling; only the set is fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(IncomingStreamsMapTest, CloseWithErrorWakesAcceptors) {
  std::shared_ptr<fakeMapStream> s = open(1);
  // Takes stream 1 so that the next accept has to block. The stream stays in the map until it is
  // deleted, which is why the close still reaches it.
  acceptNum();
  auto accepted = std::async(std::launch::async, [this] { return m.AcceptStream(Background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Error closeErr = NewError("connection closed");
  m.CloseWithError(closeErr);
  EXPECT_EQ(accepted.get().error(), closeErr);
  EXPECT_EQ(s->closed(), closeErr);
  // The close error is kept, so an accept that starts afterwards fails without waiting.
  EXPECT_EQ(m.AcceptStream(Background()).error(), closeErr);
}

// The limit and the MAX_STREAMS values stay within MaxStreamCount (2^60) however large the
// configured number of streams.
TEST(IncomingStreamsMapLimits, StayWithinMaxStreamCount) {
  constexpr int64_t kMax = protocol::MaxStreamCount;
  struct Case {
    uint64_t maxNumStreams;
    int64_t limit;                // the limit before any deletion
    std::vector<int64_t> raised;  // MAX_STREAMS after opening, accepting, deleting stream 1
  };
  // After stream 1 is deleted the map is empty and 2 is the next to open, so the new limit is 2 +
  // maxNumStreams - 1. For 1 that is 2, and for kMax - 1 exactly kMax. From kMax on it would pass
  // the maximum, so no frame is queued.
  const Case cases[] = {
      {0, 0, {}},
      {1, 1, {2}},
      {uint64_t(kMax) - 1, kMax - 1, {kMax}},
      {uint64_t(kMax), kMax, {}},
      {uint64_t(kMax) + 1, kMax, {}},
      {UINT64_MAX, kMax, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxNumStreams);
    fakeControlFrames frames;
    incomingStreamsMap<fakeMapStream> m(protocol::StreamTypeBidi, newFakeMapStream, c.maxNumStreams,
                                        frames.fn());
    // The limit is checked before any stream is made, so even a number near 2^60 is refused
    // without opening the lower ones.
    expectStreamError(m.GetOrOpenStream(c.limit + 1).error(),
                      "peer tried to open stream {} (current limit: {})", {c.limit + 1, c.limit});
    // With a limit of 0 stream 1 cannot be opened, so there is nothing to delete.
    if (c.limit == 0) continue;
    ASSERT_TRUE(m.GetOrOpenStream(1).ok());
    ASSERT_TRUE(m.AcceptStream(Background()).ok());
    EXPECT_FALSE(m.DeleteStream(1));
    std::vector<int64_t> raised;
    for (const MaxStreamsFrame& f : frames.all<MaxStreamsFrame>())
      raised.push_back(f.MaxStreamNum);
    EXPECT_EQ(raised, c.raised);
  }
}

}  // namespace
}  // namespace quic
