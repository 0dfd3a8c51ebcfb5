// Readiness without a thread: the notifications of receive streams and of the accept queues,
// and the non-blocking TryRead and TryAcceptStream they go with. The event loop is the test's
// own thread here: it hands frames to the streams and the map as the connection would.

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/task/context.h"
#include "quic/receive_stream.h"
#include "quic/receive_stream_test_helpers.h"
#include "quic/stream.h"
#include "quic/stream_test_helpers.h"
#include "quic/streams_map.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::StreamID;

constexpr StreamID kID = 2;  // a client's unidirectional stream, as a server receives it

class ReadReadinessTest : public ::testing::Test {
 public:  // the table of TheEndsOfTheStream drives the fixture
  void TearDown() override {
    str.reset();
    pool.check();
  }
  void push(protocol::ByteCount offset, protocol::ByteCount len, bool fin = false) {
    ASSERT_FALSE(str->handleStreamFrame(testing::streamFrame(kID, offset, len, fin)));
  }
  Error reset() {
    return str->handleResetStreamFrame({.StreamID = kID, .ErrorCode = 9, .FinalSize = 100});
  }
  // Installs a callback that counts; returns a handle whose expiry shows the stream dropped it.
  std::weak_ptr<int> watch() {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> w = token;
    str->SetReadReadyCallback([this, token] { notified++; });
    return w;
  }
  IOResult tryRead(size_t n) {
    std::vector<uint8_t> buf(n);
    return str->TryRead(buf);
  }

  testing::poolBalance pool;
  testing::flowControllers fc{10000};
  testing::fakeSender sender;
  std::shared_ptr<receiveStream> str =
      newReceiveStream(kID, newStreamSenderLink(sender), fc.forStream(kID));
  int notified = 0;
};

TEST_F(ReadReadinessTest, TryReadReturnsWhatIsThereAndNeverWaits) {
  IOResult r = tryRead(10);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err) << "nothing yet is not an error";
  push(5, 5);  // out of order: still nothing readable
  r = tryRead(10);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  push(0, 5);
  r = tryRead(4);
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  push(10, 2, true);
  r = tryRead(100);
  EXPECT_EQ(r.n, 8u);
  EXPECT_EQ(r.err, ErrEOF) << "the last bytes come with the end";
  EXPECT_EQ(sender.completions(), 1u);
  r = tryRead(100);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrEOF);
}

TEST_F(ReadReadinessTest, ArrivalsCoalesceUntilAReadFindsTheStreamEmpty) {
  watch();
  EXPECT_EQ(tryRead(10).n, 0u);  // data from before the callback: none
  push(0, 10);
  push(10, 10);
  EXPECT_EQ(notified, 1) << "one notification until the reader drained";
  EXPECT_EQ(tryRead(20).n, 20u);  // a full buffer: the reader cannot know it drained
  push(20, 5);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(tryRead(20).n, 5u);  // fewer than asked: drained, re-armed
  push(25, 5);
  EXPECT_EQ(notified, 2);
  push(30, 0, true);
  EXPECT_EQ(notified, 2);
  IOResult r = tryRead(20);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.err, ErrEOF);
}

TEST_F(ReadReadinessTest, OutOfOrderDataStillWakesTheReaderOnce) {
  watch();
  push(10, 10);
  EXPECT_EQ(notified, 1);  // may be spurious: nothing is readable yet
  EXPECT_EQ(tryRead(10).n, 0u);
  push(0, 10);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(tryRead(30).n, 20u);
}

// Which events notify, and when the stream lets go of the callback (and what it captured).
TEST_F(ReadReadinessTest, TheEndsOfTheStream) {
  struct endCase {
    const char* name;
    std::function<void(ReadReadinessTest&)> end;
    int notifications;  // by the end itself
  };
  const std::vector<endCase> cases = {
      {"reset by the peer", [](ReadReadinessTest& t) { ASSERT_FALSE(t.reset()); }, 1},
      {"connection closed",
       [](ReadReadinessTest& t) { t.str->closeForShutdown(NewError("closed")); }, 1},
      {"read cancelled", [](ReadReadinessTest& t) { t.str->CancelRead(3); }, 0},
      {"end read",
       [](ReadReadinessTest& t) {
         t.push(5, 0, true);
         t.notified = 0;
         EXPECT_EQ(t.tryRead(10).err, ErrEOF);
       },
       0},
  };
  for (const endCase& c : cases) {
    SCOPED_TRACE(c.name);
    str = newReceiveStream(kID, newStreamSenderLink(sender), fc.forStream(kID));
    notified = 0;
    std::weak_ptr<int> captured = watch();
    push(0, 5);  // a notification is pending: the end is notified all the same
    ASSERT_EQ(notified, 1);
    notified = 0;
    c.end(*this);
    EXPECT_EQ(notified, c.notifications);
    EXPECT_TRUE(captured.expired()) << "the stream keeps no callback once it is over";
    // A callback set on a finished stream is not kept either.
    std::weak_ptr<int> late = watch();
    EXPECT_TRUE(late.expired());
  }
}

// The callback runs with no lock of the stream held: it may call the stream, including what
// takes the stream's locks and what leaves it for the connection.
TEST_F(ReadReadinessTest, CallbackMayCallTheStream) {
  std::string got;
  str->SetReadReadyCallback([&] {
    std::array<uint8_t, 8> buf;
    for (;;) {
      IOResult r = str->TryRead(buf);
      got.append(buf.begin(), buf.begin() + r.n);
      if (r.n < buf.size() || r.err) break;
    }
    (void)str->SetReadDeadline(monotime{});
    if (got.size() >= 20) str->CancelRead(5);  // STOP_SENDING through the sender
  });
  push(0, 12);
  push(12, 12);
  EXPECT_EQ(got.size(), 24u);
  EXPECT_EQ(sender.stopSendingFrames().size(), 1u);
}

TEST_F(ReadReadinessTest, RemovedCallbackIsNotCalled) {
  watch();
  str->SetReadReadyCallback(nullptr);
  push(0, 5);
  EXPECT_EQ(notified, 0);
  ASSERT_FALSE(reset());
  EXPECT_EQ(notified, 0);
}

TEST_F(ReadReadinessTest, TryReadDoesNotWaitForABlockedReader) {
  auto reader = std::async(std::launch::async, [&] {
    std::array<uint8_t, 4> buf;
    return str->Read(buf).n;
  });
  // Whether or not the reader is inside Read yet, TryRead returns at once.
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(tryRead(4).n, 0u);
  push(0, 4);
  EXPECT_EQ(reader.get(), 4u);
}

// The accept queues of the streams map.
class AcceptReadinessTest : public ::testing::Test {
 protected:
  // The peer's data on stream id (the server receives client streams).
  void peerData(StreamID id) {
    auto s = m->GetOrOpenReceiveStream(id);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE((*s)->handleStreamFrame(dataFrame(id, 0, "hello")));
  }

  fakeConnection conn;
  testFlowControllers fc;
  std::unique_ptr<streamsMap> m = newStreamsMap(
      protocol::PerspectiveServer, newStreamSenderLink(conn),
      [this](StreamID id) { return fc.forStream(id); }, 100, 100);
  int bidiReady = 0;
  int uniReady = 0;
};

TEST_F(AcceptReadinessTest, NewStreamsNotifyOncePerDrain) {
  m->SetAcceptStreamReadyCallback([this] { bidiReady++; });
  m->SetAcceptUniStreamReadyCallback([this] { uniReady++; });
  auto none = m->TryAcceptStream();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  peerData(8);  // opens 0, 4 and 8 at once
  peerData(12);
  EXPECT_EQ(bidiReady, 1);
  EXPECT_EQ(uniReady, 0);
  for (StreamID want : {0, 4, 8, 12}) {
    auto s = m->TryAcceptStream();
    ASSERT_TRUE(s.ok());
    ASSERT_NE(*s, nullptr);
    EXPECT_EQ((*s)->StreamID(), want);
  }
  peerData(16);
  EXPECT_EQ(bidiReady, 1) << "not re-armed: no accept has found the queue empty";
  ASSERT_NE(*m->TryAcceptStream(), nullptr);
  EXPECT_EQ(*m->TryAcceptStream(), nullptr);  // drained
  peerData(20);
  EXPECT_EQ(bidiReady, 2);
  peerData(2);
  EXPECT_EQ(uniReady, 1);
  auto uni = m->TryAcceptUniStream();
  ASSERT_TRUE(uni.ok());
  EXPECT_EQ((*uni)->StreamID(), 2);
}

// A server's whole peer-facing work from the loop's callbacks: accept from within the accept
// callback, install a read callback on each new stream, read from within that.
TEST_F(AcceptReadinessTest, AcceptAndReadFromCallbacks) {
  std::vector<std::shared_ptr<Stream>> accepted;
  std::map<StreamID, std::string> data;
  m->SetAcceptStreamReadyCallback([&] {
    for (;;) {
      auto r = m->TryAcceptStream();
      ASSERT_TRUE(r.ok());
      if (*r == nullptr) return;
      std::shared_ptr<Stream> s = *r;
      accepted.push_back(s);
      // weak: the stream must not keep itself alive through its own callback
      auto readAll = [&data, w = std::weak_ptr<Stream>(s)] {
        auto s = w.lock();
        if (!s) return;
        std::array<uint8_t, 64> buf;
        IOResult r;
        do {
          r = s->TryRead(buf);
          data[s->StreamID()].append(buf.begin(), buf.begin() + r.n);
        } while (r.n == buf.size() && !r.err);
      };
      s->SetReadReadyCallback(readAll);
      readAll();  // what arrived before the callback was set
    }
  });
  peerData(0);
  peerData(8);
  EXPECT_EQ(accepted.size(), 3u);
  EXPECT_EQ(data[0], "hello");
  EXPECT_EQ(data[4], "");
  EXPECT_EQ(data[8], "hello");
  auto four = m->GetOrOpenReceiveStream(4);
  ASSERT_TRUE(four.ok());
  ASSERT_FALSE((*four)->handleStreamFrame(dataFrame(4, 0, "late", true)));
  EXPECT_EQ(data[4], "late");
}

TEST_F(AcceptReadinessTest, CloseIsTheLastNotification) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> captured = token;
  Error seen;
  m->SetAcceptStreamReadyCallback([&, token = std::move(token)] {
    bidiReady++;
    seen = m->TryAcceptStream().error();
  });
  peerData(0);
  ASSERT_EQ(bidiReady, 1);  // pending: the close is notified all the same
  const Error closeErr = NewError("closed");
  m->CloseWithError(closeErr);
  EXPECT_EQ(bidiReady, 2);
  EXPECT_EQ(seen, closeErr);
  EXPECT_TRUE(captured.expired());
  EXPECT_EQ(m->TryAcceptUniStream().error(), closeErr);
}

// After 0-RTT was rejected the accept callbacks are told (accepting fails with
// Err0RTTRejected) and stay installed for the fresh maps.
TEST_F(AcceptReadinessTest, ZeroRTTRejectionKeepsTheCallbacks) {
  Error seen;
  m->SetAcceptUniStreamReadyCallback([&] {
    uniReady++;
    seen = m->TryAcceptUniStream().error();
  });
  m->ResetFor0RTT();
  EXPECT_EQ(uniReady, 1);
  EXPECT_EQ(seen, Err0RTTRejected);
  m->UseResetMaps();
  peerData(2);
  EXPECT_EQ(uniReady, 2);
  EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace quic
