// The receive side shared by an application's reading thread and the connection's event loop.
// Run under ThreadSanitizer in CI; bounded by a deadline rather than by luck.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "internal/flowcontrol/interface.h"

namespace quic::flowcontrol {
namespace {

using namespace std::chrono_literals;
using protocol::ByteCount;

TEST(FlowControlConcurrency, ReaderAndEventLoop) {
  constexpr ByteCount total = 4 << 20;
  constexpr ByteCount chunk = 1200;
  constexpr ByteCount abandonedData = 8000;  // sent on a second stream the reader abandons
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };

  utils::RTTStats rtt;
  // A short RTT with the real clock: some updates grow the windows, some do not.
  rtt.UpdateRTT(200us, 0ns, platform::base::Now());
  std::atomic<bool> connDue{false}, streamDue{false};
  std::atomic<int> increasesAsked{0};
  auto conn = NewConnectionFlowController(
      64 << 10, 1 << 20, [&] { connDue = true; },
      [&](ByteCount) {
        increasesAsked++;
        return true;
      },
      rtt, {});
  auto stream = NewStreamFlowController(0, *conn, 16 << 10, 256 << 10, 0,
                                        [&](protocol::StreamID) { streamDue = true; }, rtt, {});
  auto abandoned =
      NewStreamFlowController(4, *conn, 16 << 10, 256 << 10, 0, [](protocol::StreamID) {}, rtt, {});

  std::atomic<ByteCount> received{0};
  std::atomic<ByteCount> abandonedReceived{0};
  ByteCount read = 0;

  std::jthread reader([&] {
    bool abandonedOnce = false;
    while (read < total && inTime()) {
      if (!abandonedOnce && abandonedReceived.load() >= abandonedData / 2) {
        abandoned->Abandon();
        abandonedOnce = true;
      }
      ByteCount avail = received.load() - read;
      if (avail == 0) {
        std::this_thread::yield();
        continue;
      }
      // Uneven reads, so that updates fall due at varying points.
      ByteCount n = std::min<ByteCount>(avail, 700 + read % 900);
      stream->AddBytesRead(n);
      read += n;
    }
  });

  std::jthread eventLoop([&] {
    ByteCount streamLimit = 16 << 10, connLimit = 64 << 10;
    ByteCount sent = 0;
    while (sent < total && inTime()) {
      if (streamDue.exchange(false)) {
        if (ByteCount l = stream->GetWindowUpdate()) streamLimit = l;
      }
      if (connDue.exchange(false)) {
        if (ByteCount l = conn->GetWindowUpdate()) connLimit = l;
      }
      ByteCount abandonedSent = abandonedReceived.load();
      if (abandonedSent < abandonedData) {
        abandonedSent += 1000;
        ASSERT_FALSE(
            abandoned->UpdateHighestReceived(abandonedSent, abandonedSent == abandonedData));
        abandonedReceived = abandonedSent;
      }
      // Connection credit: the stream's share of its limit, minus what the other stream used.
      ByteCount next = std::min({sent + chunk, total, streamLimit, connLimit - abandonedSent});
      if (next <= sent) {
        std::this_thread::yield();
        continue;
      }
      Error err = stream->UpdateHighestReceived(next, next == total);
      ASSERT_FALSE(err) << err.message();
      sent = next;
      received = sent;
    }
  });

  eventLoop.join();
  reader.join();
  ASSERT_TRUE(inTime()) << "no progress: read " << read << " of " << total;
  EXPECT_EQ(read, total);
  EXPECT_GT(increasesAsked.load(), 0);
}

}  // namespace
}  // namespace quic::flowcontrol
