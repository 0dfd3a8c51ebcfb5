// Send queues of several connections on one socket writer, driven from their own threads as
// connection loops would: order per queue, no lost or leaked buffer, closes racing the writer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "quic/send_queue.h"
#include "quic/send_queue_test_helpers.h"
#include "quic/socket_test_helpers.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using namespace quic::testing;

// A connection loop's view of its queue: it packs while there is room and otherwise waits for
// the room callback.
struct producer {
  std::mutex mu;
  std::condition_variable cv;
  bool room = false;
  std::atomic<bool> failed{false};
  std::unique_ptr<sendQueue> q;

  void onRoom() {
    std::lock_guard lock(mu);
    room = true;
    cv.notify_one();
  }
  void onError(const Error&) {
    failed = true;
    onRoom();
  }
  // Sends n datagrams carrying (id, sequence number); false if a wait for room took too long.
  bool run(uint8_t id, int n, size_t size) {
    for (int i = 0; i < n && !failed; i++) {
      // A stopped queue has room (it drops everything) but calls nobody: look again now and
      // then, as a loop's timers would.
      for (auto deadline = platform::base::Now() + 10s; q->WouldBlock();) {
        if (platform::base::Now() > deadline) return false;
        std::unique_lock lock(mu);
        cv.wait_for(lock, 1ms, [&] { return room; });
        room = false;
      }
      packetBufferRef b = getPacketBuffer();
      b->SetLen(size);
      b->Data()[0] = id;
      std::memcpy(b->Data().data() + 1, &i, sizeof(i));
      q->Send(std::move(b), protocol::ByteCount(size));
    }
    return true;
  }
};

// Sequence numbers each writer saw per producer, from the datagram bytes.
void checkOrder(const std::vector<std::pair<uint8_t, int>>& seen, int producers, int n) {
  std::vector<int> next(producers, 0);
  for (auto [id, seq] : seen) {
    ASSERT_LT(id, producers);
    EXPECT_EQ(seq, next[id]) << "producer " << int(id);
    next[id] = seq + 1;
  }
  for (int p = 0; p < producers; p++)
    EXPECT_EQ(next[p], n) << "producer " << p;
}

TEST(SendQueueConcurrencyTest, ManyQueuesOnOneWriterKeepTheirOrder) {
  poolBalance before = poolBalance::now();
  const int producers = 6, n = 3000;
  writeLog log;
  {
    auto writer = newSocketWriter(std::make_shared<fakeRawConn>(log));
    std::vector<std::unique_ptr<producer>> ps;
    for (int i = 0; i < producers; i++) {
      auto p = std::make_unique<producer>();
      producer* pp = p.get();
      p->q = newSendQueue(
          writer, std::make_shared<fakeSendConn>(log, "q"), [pp] { pp->onRoom(); },
          [pp](const Error& e) { pp->onError(e); });
      ps.push_back(std::move(p));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < producers; i++) {
      threads.emplace_back([&, i] {
        EXPECT_TRUE(ps[i]->run(uint8_t(i), n, 60));
        ps[i]->q->Close();
      });
    }
    for (auto& t : threads)
      t.join();
    writer->Close();
  }
  std::vector<std::pair<uint8_t, int>> seen;
  for (const auto& w : log.writes) {
    int seq;
    std::memcpy(&seq, w.bytes.data() + 1, sizeof(seq));
    seen.push_back({w.bytes[0], seq});
  }
  checkOrder(seen, producers, n);
  EXPECT_EQ(poolBalance::now(), before);
}

// Queues that fail, close early and are destroyed while others are written, and a writer that
// closes under senders: every buffer still comes back.
TEST(SendQueueConcurrencyTest, ClosesAndErrorsRacingTheWriterLeakNothing) {
  poolBalance before = poolBalance::now();
  for (int round = 0; round < 20; round++) {
    writeLog log;
    {
      std::mt19937 rng(round);
      for (int i = 0; i < 40; i++) {
        log.errors.push_back(rng() % 8 == 0 ? Error(SyscallError{"sendmsg", EPERM}) : nullptr);
      }
      auto writer = newSocketWriter(std::make_shared<fakeRawConn>(log));
      endpointQueue replies(writer, 4, nullptr);
      std::vector<std::thread> threads;
      std::atomic<bool> stop{false};
      for (int i = 0; i < 4; i++) {
        threads.emplace_back([&, i] {
          producer p;
          p.q = newSendQueue(
              writer, std::make_shared<fakeSendConn>(log, "q"), [&p] { p.onRoom(); },
              [&p](const Error& e) { p.onError(e); });
          p.run(uint8_t(i), 50 + 30 * i, 40);
          if (i % 2 == 0) p.q->Close();  // the others are just destroyed
          while (!stop) {
            // Replies are best effort: a full queue drops.
            (void)replies.TrySend({.buf = getPacketBuffer()});
            std::this_thread::yield();
          }
        });
      }
      std::this_thread::sleep_for(1ms * (round % 5));
      writer->Close();
      stop = true;
      for (auto& t : threads)
        t.join();
    }
    ASSERT_EQ(poolBalance::now(), before) << "round " << round;
  }
}

// Real sockets: four connections' queues on one writer, one reader thread on the peer.
TEST(SendQueueConcurrencyTest, FourConnectionsThroughOneSocket) {
  poolBalance before = poolBalance::now();
  // Fewer datagrams than the receive buffer holds: none is lost even if the reader lags.
  const int producers = 4, n = 300;
  std::vector<std::pair<uint8_t, int>> seen;
  {
    auto rx = *wrapConn(listen("127.0.0.1:0"));
    auto tx = *wrapConn(listen("127.0.0.1:0"));
    auto writer = newSocketWriter(tx);
    std::thread reader([&] {
      std::array<receivedPacket, 8> ps;
      while (seen.size() < size_t(producers * n)) {
        ASSERT_FALSE(rx->SetReadDeadline(platform::base::Now() + 10s));
        auto got = rx->ReadPackets(ps);
        ASSERT_TRUE(got.ok()) << got.error().message();
        for (size_t i = 0; i < *got; i++) {
          int seq;
          std::memcpy(&seq, ps[i].data.data() + 1, sizeof(seq));
          seen.push_back({ps[i].data[0], seq});
          ps[i] = receivedPacket{};
        }
      }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < producers; i++) {
      threads.emplace_back([&, i] {
        producer p;
        p.q = newSendQueue(
            writer, newSendConn(tx, rx->LocalAddr(), packetInfo{}, utils::Logger()),
            [&p] { p.onRoom(); }, [&p](const Error& e) { p.onError(e); });
        EXPECT_TRUE(p.run(uint8_t(i), n, 1200));
        p.q->Close();
        EXPECT_FALSE(p.failed);
      });
    }
    for (auto& t : threads)
      t.join();
    reader.join();
    writer->Close();
  }
  checkOrder(seen, producers, n);
  EXPECT_EQ(poolBalance::now(), before);
}

}  // namespace
}  // namespace quic
