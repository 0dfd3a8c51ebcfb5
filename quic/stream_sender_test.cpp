// The link from streams to their connection: calls pass while connected and are dropped after
// disconnect, which waits for the calls under way; and no stream calls into the connection with
// a lock of its own held (a connection that calls straight back into the stream would
// deadlock).

#include "quic/stream_sender.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quic/receive_stream.h"
#include "quic/send_stream.h"
#include "quic/stream.h"
#include "quic/stream_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::StreamID;

// Counts the calls; onHasStreamData can be made to block until released.
class countingSender final : public streamSender {
 public:
  std::atomic<int> calls{0};
  std::latch* block = nullptr;   // onHasStreamData waits on it when set
  std::latch* inside = nullptr;  // counted down when a blocking call has begun

  void onHasStreamData(StreamID) override {
    calls++;
    if (block) {
      inside->count_down();
      block->wait();
    }
  }
  void onStreamCompleted(StreamID) override { calls++; }
  void queueControlFrame(wire::Frame) override { calls++; }
};

TEST(StreamSenderLink, ForwardsUntilDisconnected) {
  countingSender conn;
  auto link = newStreamSenderLink(conn);
  EXPECT_TRUE(link->connected());
  link->onHasStreamData(4);
  link->onStreamCompleted(4);
  link->queueControlFrame(wire::PingFrame{});
  EXPECT_EQ(conn.calls, 3);
  link->disconnect();
  link->disconnect();  // idempotent
  EXPECT_FALSE(link->connected());
  link->onHasStreamData(4);
  link->onStreamCompleted(4);
  link->queueControlFrame(wire::PingFrame{});
  EXPECT_FALSE(link->enter());
  EXPECT_EQ(conn.calls, 3);
}

TEST(StreamSenderLink, DisconnectWaitsForCallsUnderWay) {
  countingSender conn;
  std::latch release(1), inside(1);
  conn.block = &release;
  conn.inside = &inside;
  auto link = newStreamSenderLink(conn);
  std::jthread caller([&] { link->onHasStreamData(4); });
  inside.wait();
  std::atomic<bool> disconnected{false};
  std::jthread closer([&] {
    link->disconnect();
    disconnected = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(disconnected) << "returned while a call was inside the connection";
  EXPECT_FALSE(link->enter()) << "no new use once disconnecting";
  release.count_down();
  closer.join();
  EXPECT_TRUE(disconnected);
}

// A connection that calls straight back into the stream from every call it gets, as a real
// one may (its framer pops the stream, its window-update queue reads it): with a lock of the
// stream held on the way out, these calls would deadlock.
class reenteringConnection final : public streamSender {
 public:
  std::function<void()> reenter;
  std::atomic<int> calls{0};
  void onHasStreamData(StreamID) override { call(); }
  void onStreamCompleted(StreamID) override { call(); }
  void queueControlFrame(wire::Frame) override { call(); }
  void call() {
    calls++;
    if (reenter) reenter();
  }
};

TEST(StreamSenderRule, NoStreamLockIsHeldOnTheWayToTheConnection) {
  struct step {
    const char* name;
    // Acts on the stream so that it calls the connection (or its flow controller's callback).
    std::function<void(stream&)> act;
  };
  const std::vector<step> steps = {
      {"Write (onHasStreamData)",
       [](stream& s) { ASSERT_FALSE(s.Write(std::vector<uint8_t>(10, 1)).err); }},
      {"Close (onHasStreamData)", [](stream& s) { ASSERT_FALSE(s.Close()); }},
      {"Read (window update)",
       [](stream& s) {
         std::array<uint8_t, 64> buf;
         EXPECT_EQ(s.Read(buf).n, 30u);
       }},
      {"CancelRead (STOP_SENDING)", [](stream& s) { s.CancelRead(1); }},
      {"CancelWrite (RESET_STREAM, completion)", [](stream& s) { s.CancelWrite(2); }},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    reenteringConnection conn;
    utils::RTTStats rtt;
    auto connFC = flowcontrol::NewConnectionFlowController(100, 100, [] {}, nullptr, rtt, {});
    connFC->UpdateSendWindow(1 << 20);
    std::shared_ptr<stream> s;
    auto link = newStreamSenderLink(conn);
    // A small window, so that reading queues a window update (the connection's callback).
    s = newStream(0, link,
                  flowcontrol::NewStreamFlowController(0, *connFC, 40, 40, 1 << 20,
                                                       [&](StreamID) { conn.call(); }, rtt, {}));
    ASSERT_FALSE(s->handleStreamFrame(dataFrame(0, 0, std::string(30, 'x'))));
    conn.reenter = [&] {
      std::array<uint8_t, 4> buf;
      (void)s->TryRead(buf);
      (void)s->SetDeadline(monotime{});
      (void)s->Context();
    };
    const int before = conn.calls;
    st.act(*s);
    EXPECT_GT(conn.calls, before) << "the step did not reach the connection";
    conn.reenter = nullptr;
    link->disconnect();
  }
}

}  // namespace
}  // namespace quic
