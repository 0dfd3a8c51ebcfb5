#include "quic/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quic/send_queue_test_helpers.h"
#include "quic/socket_test_helpers.h"
#include "quic/sys_conn_oob.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using namespace quic::testing;

// One writer over a fake socket, and queues over fake send connections sharing one log.
struct fixture {
  writeLog log;
  std::shared_ptr<fakeRawConn> raw = std::make_shared<fakeRawConn>(log);
  std::shared_ptr<socketWriter> writer = newSocketWriter(raw);
  poolBalance before = poolBalance::now();

  struct queue {
    std::unique_ptr<sendQueue> q;
    std::atomic<int> rooms{0};
    std::mutex mu;
    std::vector<Error> errors;
    std::vector<Error> takeErrors() {
      std::lock_guard lock(mu);
      return errors;
    }
  };

  // Holds the writer inside the write of q's entry 0, then queues entries 1 to n-1 behind it.
  static void busyWith(writeLog& log, sendQueue& q, int n) {
    log.hold();
    q.Send(bufferOf(0), 100);
    ASSERT_TRUE(log.waitBlocked());
    for (int i = 1; i < n; i++)
      q.Send(bufferOf(uint8_t(i)), 100);
  }
  void busyWith(queue& q, int n) { busyWith(log, *q.q, n); }

  std::unique_ptr<queue> newQueue(const std::string& who) {
    auto st = std::make_unique<queue>();
    queue* s = st.get();
    st->q = newSendQueue(
        writer, std::make_shared<fakeSendConn>(log, who), [s] { s->rooms++; },
        [s](const Error& err) {
          std::lock_guard lock(s->mu);
          s->errors.push_back(err);
        });
    return st;
  }
};

TEST(SendQueueTest, WouldBlockAfterEightAndRoomOnceHalfEmpty) {
  fixture f;
  auto a = f.newQueue("a");
  f.log.hold();
  a->q->Send(bufferOf(0), 100);
  ASSERT_TRUE(f.log.waitBlocked());  // the writer took entry 0 and is writing it
  for (uint8_t i = 1; i <= 8; i++) {
    EXPECT_FALSE(a->q->WouldBlock()) << int(i);
    a->q->Send(bufferOf(i), 100);
  }
  EXPECT_TRUE(a->q->WouldBlock());
  // Entry 0 was taken before the queue filled up: its completion makes no room.
  f.log.release();
  ASSERT_TRUE(f.log.waitWrites(1));
  ASSERT_TRUE(f.log.waitBlocked());  // entry 1 is being written
  EXPECT_EQ(a->rooms.load(), 0);
  EXPECT_FALSE(a->q->WouldBlock());  // entry 1 is out of the queue, but not yet written
  // Room is announced once the queue is down to half: after the write of entry 4.
  for (size_t written = 2; written <= 4; written++) {
    f.log.release();
    ASSERT_TRUE(f.log.waitWrites(written));
    ASSERT_TRUE(f.log.waitBlocked());
    EXPECT_EQ(a->rooms.load(), 0) << written;
  }
  f.log.release();
  ASSERT_TRUE(f.log.waitWrites(5));
  ASSERT_TRUE(f.log.waitBlocked());
  EXPECT_EQ(a->rooms.load(), 1);
  // Later writes do not call again until the queue fills up once more.
  f.log.releaseAll();
  a->q->Close();
  EXPECT_EQ(a->rooms.load(), 1);
  EXPECT_EQ(f.log.count(), 9u);
  EXPECT_EQ(poolBalance::now(), f.before);
}

// With deferred wake-ups a burst leaves the idle writer asleep until Flush (or until the queue
// is full), then it is woken once for all of it.
TEST(SendQueueTest, DeferredWakeUpsWaitForTheFlush) {
  for (bool fill : {false, true}) {
    fixture f;
    auto a = f.newQueue("a");
    a->q->DeferWakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer is idle
    const int n = fill ? sendQueueCapacity : 5;
    const uint64_t wakeupsBefore = f.writer->stats().Wakeups;
    for (int i = 0; i < n; i++)
      a->q->Send(bufferOf(uint8_t(i)), 100);
    if (!fill) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(f.log.count(), 0u) << "nothing written before the flush";
      a->q->Flush();
    }
    ASSERT_TRUE(f.log.waitWrites(size_t(n)));
    EXPECT_EQ(f.writer->stats().Wakeups - wakeupsBefore, 1u);
    a->q->Close();
    EXPECT_EQ(poolBalance::now(), f.before);
  }
}

TEST(SendQueueTest, SendingWhileFullIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fixture f;
        auto a = f.newQueue("a");
        f.log.hold();
        a->q->Send(bufferOf(0), 100);
        f.log.waitBlocked();
        for (uint8_t i = 1; i <= 9; i++)
          a->q->Send(bufferOf(i), 100);
      },
      "sendQueue.Send would have blocked");
}

// A burst of sends wakes the writer once: while it writes, later sends only queue.
TEST(SendQueueTest, ABurstOfSendsWakesTheWriterOnce) {
  fixture f;
  auto a = f.newQueue("a");
  auto b = f.newQueue("b");
  f.busyWith(*a, 8);
  for (uint8_t i = 0; i < 8; i++)
    b->q->Send(bufferOf(i), 100);
  f.log.releaseAll();
  ASSERT_TRUE(f.log.waitWrites(16));
  // The writer counts a write once the socket call returned, just after the fake logged it.
  for (int i = 0; i < 5000 && f.writer->stats().Writes < 16u; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.writer->stats().Writes, 16u);
  // One, or none when the writer had not gone to sleep yet.
  EXPECT_LE(f.writer->stats().Wakeups, 1u);
}

TEST(SendQueueTest, CloseWritesWhatIsQueuedAndThenReturns) {
  fixture f;
  auto a = f.newQueue("a");
  f.log.hold();
  for (uint8_t i = 0; i < 3; i++)
    a->q->Send(bufferOf(i), 100);
  ASSERT_TRUE(f.log.waitBlocked());
  auto closed = std::async(std::launch::async, [&] { a->q->Close(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  f.log.releaseAll();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.log.order(), (std::vector<std::string>{"a0", "a1", "a2"}));
  // Nothing is sent after Close: the buffer is dropped.
  a->q->Send(bufferOf(9), 100);
  EXPECT_FALSE(a->q->WouldBlock());
  a->q->Close();
  EXPECT_EQ(f.log.count(), 3u);
  EXPECT_EQ(poolBalance::now(), f.before);
}

TEST(SendQueueTest, ADatagramTooLargeForThePathIsSkipped) {
  fixture f;
  auto a = f.newQueue("a");
  f.log.errors = {nullptr, SyscallError{"sendmsg", EMSGSIZE}, nullptr};
  for (uint8_t i = 0; i < 3; i++)
    a->q->Send(bufferOf(i, 50 + i), 50 + i);
  a->q->Close();
  EXPECT_EQ(f.log.order(), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_TRUE(a->takeErrors().empty());
  EXPECT_EQ(f.log.writes[2].size, 52);
  EXPECT_EQ(f.log.writes[2].bytes.size(), 52u);
  EXPECT_EQ(poolBalance::now(), f.before);
}

TEST(SendQueueTest, AFatalWriteErrorStopsTheQueueAndReleasesEveryBuffer) {
  fixture f;
  auto a = f.newQueue("a");
  auto b = f.newQueue("b");
  f.log.errors = {SyscallError{"sendmsg", EPERM}};
  f.busyWith(*a, 8);
  b->q->Send(bufferOf(0), 100);
  f.log.releaseAll();
  ASSERT_TRUE(f.log.waitWrites(2));
  b->q->Close();
  auto errs = a->takeErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message(), "sendmsg: Operation not permitted");
  // The failing entry and the seven behind it are gone; later ones are dropped.
  EXPECT_EQ(f.log.order(), (std::vector<std::string>{"a0", "b0"}));
  EXPECT_FALSE(a->q->WouldBlock());
  a->q->Send(bufferOf(9), 100);
  a->q->Close();
  EXPECT_EQ(f.log.count(), 2u);
  EXPECT_EQ(a->rooms.load(), 0);
  EXPECT_EQ(a->takeErrors().size(), 1u);
  EXPECT_EQ(poolBalance::now(), f.before);
}

TEST(SendQueueTest, TheWriterTakesQueuesInTurn) {
  fixture f;
  auto a = f.newQueue("a");
  auto b = f.newQueue("b");
  auto c = f.newQueue("c");
  f.busyWith(*a, 8);
  for (uint8_t i = 0; i < 3; i++)
    b->q->Send(bufferOf(i), 100);
  for (uint8_t i = 0; i < 2; i++)
    c->q->Send(bufferOf(i), 100);
  f.log.releaseAll();
  // (Closing a queue would move it to the front: let the writer finish first.)
  ASSERT_TRUE(f.log.waitWrites(13));
  a->q->Close();
  b->q->Close();
  c->q->Close();
  EXPECT_EQ(f.log.order(), (std::vector<std::string>{"a0", "a1", "b0", "c0", "a2", "b1", "c1", "a3",
                                                     "b2", "a4", "a5", "a6", "a7"}));
}

// A closing queue is served before the others, so that its Close waits for its own datagrams
// only.
TEST(SendQueueTest, AClosingQueueIsServedFirst) {
  fixture f;
  auto a = f.newQueue("a");
  auto b = f.newQueue("b");
  f.busyWith(*a, 8);
  for (uint8_t i = 0; i < 3; i++)
    b->q->Send(bufferOf(i), 100);
  auto closed = std::async(std::launch::async, [&] { b->q->Close(); });
  // Meanwhile Close has moved b to the front and waits.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  f.log.releaseAll();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  a->q->Close();
  auto order = f.log.order();
  ASSERT_EQ(order.size(), 11u);
  EXPECT_EQ((std::vector<std::string>(order.begin(), order.begin() + 4)),
            (std::vector<std::string>{"a0", "b0", "b1", "b2"}));
}

TEST(SendQueueTest, CloseInsideACallbackDoesNotWaitForItself) {
  fixture f;
  std::unique_ptr<sendQueue> q;
  std::atomic<bool> closedInside{false};
  q = newSendQueue(
      f.writer, std::make_shared<fakeSendConn>(f.log, "a"), [] {},
      [&](const Error&) {
        q->Close();  // the connection reacting at once, on the writer thread
        closedInside = true;
      });
  f.log.errors = {SyscallError{"sendmsg", EPERM}};
  fixture::busyWith(f.log, *q, 2);
  f.log.releaseAll();
  for (int i = 0; i < 500 && !closedInside; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closedInside);
  q->Close();
  q.reset();
  EXPECT_EQ(f.log.count(), 1u);
  EXPECT_EQ(poolBalance::now(), f.before);
}

TEST(SendQueueTest, ClosingTheWriterDropsWhatIsQueued) {
  fixture f;
  auto a = f.newQueue("a");
  f.busyWith(*a, 5);
  endpointQueue e(f.writer, 4, nullptr);
  EXPECT_TRUE(e.TrySend({.buf = bufferOf(7)}));
  auto closed = std::async(std::launch::async, [&] { f.writer->Close(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);  // waits for the write
  f.log.releaseAll();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.log.order(), std::vector<std::string>{"a0"});
  // Later sends drop; Close of a queue returns at once.
  a->q->Send(bufferOf(9), 100);
  EXPECT_FALSE(e.TrySend({.buf = bufferOf(9)}));
  a->q->Close();
  e.Close();
  EXPECT_EQ(poolBalance::now(), f.before);
  // A queue made after the writer closed drops everything.
  auto late = f.newQueue("late");
  late->q->Send(bufferOf(1), 100);
  late->q->Close();
  EXPECT_EQ(f.log.count(), 1u);
  EXPECT_EQ(poolBalance::now(), f.before);
}

TEST(EndpointQueueTest, IsBoundedAndSendsWithPacketInfo) {
  fixture f;
  std::mutex mu;
  std::vector<std::pair<uint8_t, std::string>> failures;
  endpointQueue e(f.writer, 2, [&](const outgoingPacket& p, const Error& err) {
    std::lock_guard lock(mu);
    failures.push_back({p.tag, err.message()});
  });
  platform::net::Addr to = addr("192.0.2.9:4433");
  packetInfo from{.addr = addr("127.0.0.5:0"), .ifIndex = 1};
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(30, 0x1c));
  f.log.errors = {nullptr, SyscallError{"sendmsg", EPERM}};
  f.log.hold();
  EXPECT_TRUE(e.TrySend({.buf = bufferOf(1, 42), .to = to, .info = from, .tag = 1}));
  ASSERT_TRUE(f.log.waitBlocked());
  EXPECT_TRUE(e.TrySend({.shared = shared, .to = to, .tag = 2}));
  EXPECT_TRUE(e.TrySend({.buf = bufferOf(3), .to = to, .tag = 3}));
  EXPECT_FALSE(e.TrySend({.buf = bufferOf(4), .to = to, .tag = 4}));  // full: dropped
  f.log.releaseAll();
  ASSERT_TRUE(f.log.waitWrites(3));
  e.Close();
  EXPECT_EQ(f.log.order(), (std::vector<std::string>{"endpoint1", "endpoint28", "endpoint3"}));
  EXPECT_EQ(f.log.writes[0].bytes.size(), 42u);
  EXPECT_EQ(f.log.writes[1].bytes.size(), 30u);
  oobBytes want = OOB(from);
  EXPECT_EQ(f.raw->oobs[0], std::vector<uint8_t>(want.bytes().begin(), want.bytes().end()));
  EXPECT_TRUE(f.raw->oobs[1].empty());
  EXPECT_EQ(f.raw->addrs[0], to);
  EXPECT_EQ(
      failures,
      (std::vector<std::pair<uint8_t, std::string>>{{2, "sendmsg: Operation not permitted"}}));
  EXPECT_EQ(shared.use_count(), 1);  // the queue let go of the shared bytes
  EXPECT_EQ(poolBalance::now(), f.before);
}

// Through real sockets: a queue's datagrams and GSO batches arrive in order.
TEST(SendQueueTest, DatagramsReachThePeerInOrder) {
  poolBalance before = poolBalance::now();
  {
    auto rx = *wrapConn(listen("127.0.0.1:0"));
    auto tx = *wrapConn(listen("127.0.0.1:0"));
    auto writer = newSocketWriter(tx);
    auto conn = newSendConn(tx, rx->LocalAddr(), packetInfo{}, utils::Logger());
    std::atomic<int> rooms{0};
    auto q = newSendQueue(
        writer, conn, [&] { rooms++; }, nullptr);
    const int n = 200;
    int sent = 0;
    std::vector<uint8_t> seen;
    while (seen.size() < size_t(n) + 3) {
      while (sent < n && !q->WouldBlock()) {
        q->Send(bufferOf(uint8_t(sent), 1000), 1000);
        sent++;
      }
      if (sent == n && !q->WouldBlock()) {
        // One batch of three segments at the end.
        packetBufferRef big = getLargePacketBuffer();
        big->SetLen(3 * 1000);
        for (int i = 0; i < 3; i++)
          std::fill_n(big->Data().begin() + i * 1000, 1000, uint8_t(n + i));
        q->Send(std::move(big), 1000);
        sent++;
      }
      auto p = rx->ReadPacket();
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->data.size(), 1000u);
      seen.push_back(p->data[0]);
    }
    for (size_t i = 0; i < seen.size(); i++)
      EXPECT_EQ(seen[i], uint8_t(i)) << i;
    q->Close();
    writer->Close();
  }
  EXPECT_EQ(poolBalance::now(), before);
}

}  // namespace
}  // namespace quic
