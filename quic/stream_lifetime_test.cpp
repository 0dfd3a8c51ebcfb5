// Streams outliving their connection. Application threads keep calling Read, Write, Close,
// CancelRead and CancelWrite on their streams while an event-loop thread feeds and drains the
// streams, then closes the connection and destroys it (its streams map, flow controller and
// all). The threads must see the close error and nothing else may happen: under the address
// sanitizer a call reaching the destroyed connection is a use after free, under the thread
// sanitizer a call racing its destruction is a data race.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "internal/flowcontrol/interface.h"
#include "internal/utils/rtt_stats.h"
#include "platform/task/context.h"
#include "quic/receive_stream_test_helpers.h"
#include "quic/stream_sender.h"
#include "quic/stream_test_helpers.h"
#include "quic/streams_map.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::StreamID;

constexpr protocol::ByteCount kWindow = 1 << 16;

// The parts of a connection that its streams reach, owned the way the connection owns them,
// with a close that does what the connection's close processing does for the streams.
class fakeClosingConnection final : public streamSender {
 public:
  fakeClosingConnection() {
    connFC = flowcontrol::NewConnectionFlowController(1 << 24, 1 << 24, [this] { touch(); },
                                                      nullptr, rtt, {});
    connFC->UpdateSendWindow(1 << 30);
    link = newStreamSenderLink(*this);
    streams = newStreamsMap(
        protocol::PerspectiveServer, link,
        [this](StreamID id) -> std::shared_ptr<flowcontrol::StreamFlowController> {
          return flowcontrol::NewStreamFlowController(id, *connFC, kWindow, kWindow, 1 << 30,
                                                      [this](StreamID) { touch(); }, rtt, {});
        },
        100, 100);
    wire::TransportParameters p;
    p.InitialMaxStreamDataBidiRemote = 1 << 30;
    p.InitialMaxStreamDataUni = 1 << 30;
    p.MaxBidiStreamNum = 100;
    p.MaxUniStreamNum = 100;
    streams->UpdateLimits(p);
  }
  // As the connection's destructor: never leave the link connected.
  ~fakeClosingConnection() override { link->disconnect(); }

  // The close processing, for the streams: every stream learns the error, then the link goes.
  void close(Error err) {
    streams->CloseWithError(err);
    link->disconnect();
  }

  void onHasStreamData(StreamID id) override {
    touch();
    std::lock_guard l(mu);
    active.insert(id);
  }
  void onStreamCompleted(StreamID id) override {
    touch();
    (void)streams->DeleteStream(id);
  }
  void queueControlFrame(wire::Frame) override { touch(); }

  // The event loop: STREAM data for every peer stream, frames popped (and acknowledged) from
  // every active stream.
  void feed(const std::vector<StreamID>& peerStreams, protocol::ByteCount& offset) {
    for (StreamID id : peerStreams) {
      auto s = streams->GetOrOpenReceiveStream(id);
      if (!s.ok() || *s == nullptr) continue;
      (void)(*s)->handleStreamFrame(dataFrame(id, offset, std::string(100, 'd')));
    }
    offset += 100;
    std::set<StreamID> ids;
    {
      std::lock_guard l(mu);
      ids.swap(active);
    }
    for (StreamID id : ids) {
      auto s = streams->GetOrOpenSendStream(id);
      if (!s.ok() || *s == nullptr) continue;
      for (int i = 0; i < 4; i++) {
        popStreamFrameResult r = (*s)->popStreamFrame(1200, protocol::Version1);
        if (!r.ok) break;
        r.frame.Handler->OnAcked(wire::Frame(std::move(r.frame.Frame)));
      }
    }
  }

  std::unique_ptr<streamsMap> streams;

 private:
  // What every call into the connection does first: read and write the connection's memory.
  void touch() { touches.fetch_add(1, std::memory_order_relaxed); }

  utils::RTTStats rtt;
  std::unique_ptr<flowcontrol::connectionFlowControllerI> connFC;
  std::shared_ptr<streamSenderLink> link;
  std::mutex mu;
  std::set<StreamID> active;
  std::atomic<int64_t> touches{0};
};

TEST(StreamLifetime, ApplicationThreadsRaceTheConnectionsCloseAndDestruction) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; round++) {
    testing::poolBalance pool;
    auto conn = std::make_unique<fakeClosingConnection>();
    const Error closeErr = NewError("connection closed");

    // Peer streams with data (bidirectional 0, 4; unidirectional 2), accepted; own ones opened.
    protocol::ByteCount offset = 0;
    const std::vector<StreamID> peer = {0, 4, 2};
    conn->feed(peer, offset);
    std::vector<std::shared_ptr<Stream>> bidi;
    for (int i = 0; i < 2; i++)
      bidi.push_back(*conn->streams->AcceptStream(platform::task::Background()));
    std::shared_ptr<ReceiveStream> uniIn =
        *conn->streams->AcceptUniStream(platform::task::Background());
    std::shared_ptr<Stream> ownBidi = *conn->streams->OpenStream();
    std::shared_ptr<SendStream> ownUni = *conn->streams->OpenUniStream();

    std::atomic<bool> destroyed{false};
    std::atomic<int> sawCloseError{0};
    // Calls until the connection is gone, and 50 more after.
    auto afterwards = [&](int& left) { return !destroyed.load() || left-- > 0; };
    std::vector<std::jthread> app;
    auto reader = [&](std::shared_ptr<ReceiveStream> s) {
      app.emplace_back([&, s] {
        std::array<uint8_t, 300> buf;
        bool seen = false;
        for (int left = 50; afterwards(left);) {
          (void)s->SetReadDeadline(platform::base::Now() + 1ms);
          IOResult r = s->Read(buf);
          if (r.err == closeErr) seen = true;
          (void)s->TryRead(buf);
        }
        if (seen) sawCloseError++;
      });
    };
    auto writer = [&](std::shared_ptr<SendStream> s, bool big) {
      app.emplace_back([&, s, big] {
        std::vector<uint8_t> data(big ? 5000 : 100, 'w');
        bool seen = false;
        for (int left = 50; afterwards(left);) {
          (void)s->SetWriteDeadline(platform::base::Now() + 1ms);
          IOResult r = s->Write(data);
          if (r.err == closeErr) seen = true;
        }
        if (seen) sawCloseError++;
        (void)s->Close();
        s->CancelWrite(3);
      });
    };
    reader(bidi[0]);
    writer(bidi[0], true);
    reader(uniIn);
    writer(ownUni, false);
    writer(ownBidi, true);
    // One stream the application ends itself, over and over, from both sides.
    app.emplace_back([&, s = bidi[1]] {
      for (int left = 50; afterwards(left);) {
        s->CancelRead(1);
        s->CancelWrite(2);
        (void)s->Close();
        std::array<uint8_t, 10> buf;
        (void)s->TryRead(buf);
      }
    });

    // The event loop runs a little, then closes and destroys the connection under the
    // application's feet.
    std::mt19937 rng(round);
    const int iterations = 5 + int(rng() % 50);
    for (int i = 0; i < iterations; i++)
      conn->feed(peer, offset);
    conn->close(closeErr);
    conn.reset();
    destroyed = true;
    app.clear();  // joins

    // Every reader and writer of a stream the application did not end itself saw the error.
    EXPECT_EQ(sawCloseError, 5);
    bidi.clear();
    uniIn.reset();
    ownBidi.reset();
    ownUni.reset();
    pool.check();
  }
}

// Streams that finished before the connection closed are no longer in its maps, so the close
// does not reach them; the application may still hold them and call them, and some of those
// calls still go out to the connection (a repeated Close asks for a FIN to be sent, a
// CancelWrite after the FIN was acknowledged queues a RESET_STREAM). Once the connection is
// gone they must not reach it.
TEST(StreamLifetime, FinishedStreamsReachNothingAfterTheConnectionIsGone) {
  testing::poolBalance pool;
  auto conn = std::make_unique<fakeClosingConnection>();
  std::shared_ptr<Stream> s = *conn->streams->OpenStream();
  const StreamID id = s->StreamID();
  // Both directions end: the peer's FIN is read, ours is acknowledged.
  {
    auto r = conn->streams->GetOrOpenReceiveStream(id);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE((*r)->handleStreamFrame(dataFrame(id, 0, "bye", true)));
  }
  std::array<uint8_t, 8> buf;
  ASSERT_EQ(s->Read(buf).err, ErrEOF);
  ASSERT_FALSE(s->Close());
  protocol::ByteCount offset = 0;
  conn->feed({}, offset);  // pops the FIN and acknowledges it: the stream completes
  auto gone = conn->streams->GetOrOpenSendStream(id);
  ASSERT_TRUE(gone.ok());
  ASSERT_EQ(*gone, nullptr) << "the stream should have been deleted from the map";

  conn->close(NewError("closed"));
  conn.reset();

  EXPECT_FALSE(s->Close());
  s->CancelWrite(1);
  s->CancelRead(2);
  EXPECT_EQ(s->Read(buf).err, ErrEOF);
  EXPECT_TRUE(s->Write(buf).err);
  s.reset();
  pool.check();
}

}  // namespace
}  // namespace quic
