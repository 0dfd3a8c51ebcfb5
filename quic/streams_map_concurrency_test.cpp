// The streams map and the bidirectional stream under application threads and an event-loop
// thread at once. Every blocking call carries a deadline, so a lost wake-up fails the test
// instead of hanging it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/task/context.h"
#include "quic/stream.h"
#include "quic/stream_test_helpers.h"
#include "quic/streams_map.h"
#include "quic/streams_map_test_helpers.h"

namespace quic {
namespace {

using platform::task::Background;
using platform::task::WithTimeout;
using protocol::StreamID;
using namespace std::chrono_literals;

// The two halves finishing at the same moment on two threads (the reader on the application's,
// the FIN's acknowledgement on the event loop's) tell the connection exactly once.
TEST(StreamConcurrency, HalvesFinishingTogetherCompleteOnce) {
  constexpr int kRounds = 200;
  fakeConnection conn;
  testFlowControllers fc;
  for (int i = 0; i < kRounds; i++) {
    const StreamID id = 4 * i;
    std::shared_ptr<stream> s = newStream(id, newStreamSenderLink(conn), fc.forStream(id));
    ASSERT_FALSE(s->handleStreamFrame(dataFrame(id, 0, "x", true)));
    ASSERT_FALSE(s->Close());
    popStreamFrameResult fin = s->popStreamFrame(1200, protocol::Version1);
    ASSERT_TRUE(fin.ok);
    std::jthread reader([&] {
      std::array<uint8_t, 4> buf;
      EXPECT_EQ(s->Read(buf).err, ErrEOF);
    });
    fin.frame.Handler->OnAcked(wire::Frame(std::move(fin.frame.Frame)));
  }
  std::vector<StreamID> completed = conn.completed();
  ASSERT_EQ(completed.size(), size_t(kRounds));
  std::sort(completed.begin(), completed.end());
  for (int i = 0; i < kRounds; i++)
    EXPECT_EQ(completed[i], 4 * i);
}

// The connection deletes a completed stream from its map at once. When the map held the last
// reference, the stream goes while it reports its completion, whichever half finished last:
// the report must not touch the stream afterwards. The freed stream shows only to the thread
// sanitizer (its completion mutex being unlocked after the free), hence this test's place.
TEST(StreamLifetime, LastReferenceDroppedByTheCompletionReport) {
  class deletingConnection final : public streamSender {
   public:
    std::shared_ptr<stream> mapEntry;
    int completions = 0;
    void onHasStreamData(StreamID) override {}
    void onStreamCompleted(StreamID) override {
      completions++;
      mapEntry.reset();
    }
    void queueControlFrame(wire::Frame) override {}
  };
  constexpr StreamID id = 4;
  for (bool sendHalfLast : {true, false}) {
    SCOPED_TRACE(sendHalfLast ? "send half last" : "receive half last");
    deletingConnection conn;
    testFlowControllers fc;
    conn.mapEntry = newStream(id, newStreamSenderLink(conn), fc.forStream(id));
    stream& s = *conn.mapEntry;
    ASSERT_FALSE(s.handleStreamFrame(dataFrame(id, 0, "x", true)));
    if (sendHalfLast) {
      std::array<uint8_t, 4> buf;
      ASSERT_EQ(s.Read(buf).err, ErrEOF);
      ASSERT_FALSE(s.Close());
      popStreamFrameResult fin = s.popStreamFrame(1200, protocol::Version1);
      ASSERT_TRUE(fin.ok);
      // Only the frame's handler (the send half) stays alive through the acknowledgement.
      fin.frame.Handler->OnAcked(wire::Frame(std::move(fin.frame.Frame)));
    } else {
      s.CancelWrite(1);
      s.CancelRead(2);  // the final size is known: the receive half completes
    }
    EXPECT_EQ(conn.completions, 1);
    EXPECT_EQ(conn.mapEntry, nullptr);
  }
}

// Application threads open and accept while the event loop raises limits, opens peer streams,
// deletes streams, and then rejects 0-RTT: every call in flight and every later one ends with
// Err0RTTRejected, and no stream handed out is left dangling.
TEST(StreamsMapConcurrency, ZeroRTTRejectionAgainstOpenersAndAcceptors) {
  fakeConnection conn;
  testFlowControllers fc;
  std::unique_ptr<streamsMap> m = newStreamsMap(
      protocol::PerspectiveClient, newStreamSenderLink(conn),
      [&](StreamID id) { return fc.forStream(id); }, 4, 4);
  lockedQueue<StreamID>
      finished;  // streams the application is done with: the event loop deletes them
  std::atomic<int> handedOut{0};
  std::atomic<int> rejected{0};

  auto untilRejected = [&](auto call) {
    for (;;) {
      auto [ctx, cancel] = WithTimeout(Background(), 20s);
      auto r = call(ctx);
      if (!r.ok()) {
        if (r.error() == Err0RTTRejected) break;
        ASSERT_TRUE(Is(r.error(), errTooManyOpenStreams)) << r.error().message();
        std::this_thread::sleep_for(20us);
        continue;
      }
      ASSERT_NE(*r, nullptr);
      std::array<uint8_t, 1> buf;
      (void)(*r)->SetReadDeadline(platform::base::Now());
      (void)(*r)->Read(buf);  // the stream is alive and usable
      const StreamID id = (*r)->StreamID();
      if (id % 8 < 4) {
        // Completion reported on the application's thread: deleted there. Once 0-RTT was
        // rejected the fresh maps do not know the stream, so the result is not checked.
        (void)m->DeleteStream(id);
      } else {
        finished.push(id);
      }
      handedOut++;
    }
    rejected++;
  };
  std::vector<std::jthread> app;
  app.emplace_back([&] { untilRejected([&](auto& ctx) { return m->OpenStreamSync(ctx); }); });
  app.emplace_back([&] { untilRejected([&](auto& ctx) { return m->OpenStreamSync(ctx); }); });
  app.emplace_back([&] { untilRejected([&](auto& ctx) { return m->AcceptStream(ctx); }); });
  app.emplace_back([&] { untilRejected([&](auto& ctx) { return m->AcceptUniStream(ctx); }); });
  app.emplace_back([&] {  // the non-blocking open, retried
    for (;;) {
      auto r = m->OpenUniStream();
      if (!r.ok()) {
        if (r.error() == Err0RTTRejected) break;
        ASSERT_TRUE(Is(r.error(), errTooManyOpenStreams)) << r.error().message();
        std::this_thread::sleep_for(20us);
        continue;
      }
      finished.push((*r)->StreamID());
      handedOut++;
    }
    rejected++;
  });

  // The event loop.
  int64_t bidiLimit = 0, uniLimit = 0;
  int64_t nextPeerBidi = 1, nextPeerUni = 3;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (handedOut.load() < 300 && std::chrono::steady_clock::now() < end) {
    m->HandleMaxStreamsFrame({.Type = protocol::StreamTypeBidi, .MaxStreamNum = ++bidiLimit});
    m->HandleMaxStreamsFrame({.Type = protocol::StreamTypeUni, .MaxStreamNum = ++uniLimit});
    // The server opens streams while our limit (4 at once) allows.
    if (auto r = m->GetOrOpenReceiveStream(nextPeerBidi); r.ok()) nextPeerBidi += 4;
    if (auto r = m->GetOrOpenReceiveStream(nextPeerUni); r.ok()) nextPeerUni += 4;
    StreamID id;
    while (finished.pop(id))
      EXPECT_FALSE(m->DeleteStream(id)) << id;
    std::this_thread::sleep_for(20us);
  }
  EXPECT_GE(handedOut.load(), 300);
  m->ResetFor0RTT();
  app.clear();
  EXPECT_EQ(rejected.load(), 5);
  m->CloseWithError(NewError("closed"));
}

}  // namespace
}  // namespace quic
