// The socket layer on loopback: datagrams of 1452 bytes sent one per entry or as GSO batches of
// 14 segments, through the send queue, the socket writer and the send connection, and read
// through the raw connection's batch reads; against a plain sendmmsg / sendmsg+UDP_SEGMENT and
// recvmmsg loop on the same sockets.
//
// Each benchmark sends from the benchmark thread and reads on a second thread; the sender
// keeps at most `window` datagrams in flight so that the receive buffer never overflows.
// Counters: datagrams and Gbit/s sent and received per second, lost datagrams, and the
// allocations per datagram in steady state (all threads).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/allocations.h"
#include "quic/send_conn.h"
#include "quic/send_queue.h"
#include "quic/socket_writer.h"
#include "quic/sys_conn.h"
#include "quic/sys_conn_oob.h"
#include "quic/udp_conn.h"

namespace quic {
namespace {

using namespace std::chrono_literals;

constexpr size_t segment = 1452;
constexpr int gsoSegments = 14;  // 14 x 1452 = 20328 bytes, within a 20480-byte buffer
constexpr int64_t window = 512;

std::shared_ptr<UDPConn> listenLoopback() {
  auto c = ListenUDP(*platform::net::Addr::Parse("127.0.0.1:0"));
  if (!c) platform::base::fatal("listen: {}", c.error().message());
  return *c;
}

// The receiving side: counts what arrives, on its own thread.
struct receiver {
  std::atomic<int64_t> datagrams{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::shared_ptr<UDPConn> sock = listenLoopback();
  std::shared_ptr<rawConn> raw;
  std::thread thread;

  explicit receiver(bool ours) {
    raw = *wrapConn(sock);  // 2 MiB buffers for both kinds
    thread = ours ? std::thread([this] { runOurs(); }) : std::thread([this] { runPlain(); });
  }
  ~receiver() {
    stop = true;
    (void)raw->Close();
    thread.join();
  }
  void runOurs() {
    std::array<receivedPacket, batchSize> ps;
    for (;;) {
      auto n = raw->ReadPackets(ps);
      if (!n) return;
      int64_t b = 0;
      for (size_t i = 0; i < *n; i++) {
        b += int64_t(ps[i].data.size());
        ps[i].buffer.reset();
      }
      bytes.fetch_add(b, std::memory_order_relaxed);
      datagrams.fetch_add(int64_t(*n), std::memory_order_release);
    }
  }
  void runPlain() {
    std::vector<uint8_t> space(batchSize * segment);
    std::array<mmsghdr, batchSize> msgs{};
    std::array<iovec, batchSize> iovs{};
    for (int i = 0; i < batchSize; i++) {
      iovs[i] = {space.data() + i * segment, segment};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int fd = sock->Fd();
    while (!stop) {
      int n = recvmmsg(fd, msgs.data(), batchSize, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
        continue;
      }
      int64_t b = 0;
      for (int i = 0; i < n; i++)
        b += msgs[i].msg_len;
      bytes.fetch_add(b, std::memory_order_relaxed);
      datagrams.fetch_add(n, std::memory_order_release);
    }
  }
};

// Allocations from the point the pools and sockets are warm.
struct steadyState {
  int64_t start = -1;
  uint64_t allocs = 0;
  void mark(int64_t sent) {
    if (start < 0 && sent >= 4096) {
      start = sent;
      allocs = platform::testing::Allocations();
    }
  }
  uint64_t allocsSince() const { return start < 0 ? 0 : platform::testing::Allocations() - allocs; }
  int64_t datagramsSince(int64_t sent) const { return start < 0 ? 0 : sent - start; }
};

// The sender's part of the loop: wait while too much is in flight.
void waitWindow(const receiver& rx, int64_t sent) {
  while (sent - rx.datagrams.load(std::memory_order_acquire) > window)
    std::this_thread::yield();
}

void finish(benchmark::State& state, receiver& rx, int64_t sent, int64_t sentBytes, uint64_t allocs,
            int64_t steadyDatagrams) {
  // Let the last datagrams arrive.
  for (int i = 0; i < 200 && rx.datagrams.load() < sent; i++)
    std::this_thread::sleep_for(1ms);
  using benchmark::Counter;
  state.counters["sent_dgram/s"] = Counter(double(sent), Counter::kIsRate);
  state.counters["sent_Gbit/s"] = Counter(double(sentBytes) * 8 / 1e9, Counter::kIsRate);
  state.counters["recv_dgram/s"] = Counter(double(rx.datagrams.load()), Counter::kIsRate);
  state.counters["recv_Gbit/s"] = Counter(double(rx.bytes.load()) * 8 / 1e9, Counter::kIsRate);
  state.counters["lost"] = double(sent - rx.datagrams.load());
  state.counters["allocs/dgram"] = steadyDatagrams ? double(allocs) / double(steadyDatagrams) : 0;
}

// Plain sender: sendmmsg of 8 datagrams, or sendmsg of one UDP_SEGMENT batch, per iteration.
void BM_Plain(benchmark::State& state) {
  bool gso = state.range(0) != 0;
  bool oursReceive = state.range(1) != 0;
  receiver rx(oursReceive);
  auto tx = listenLoopback();
  if (gso && !isGSOSupported(tx->Fd())) {
    state.SkipWithError("no UDP segmentation offload");
    return;
  }
  (void)setSendBuffer(*tx);
  sockaddr_storage to;
  socklen_t toLen = rx.sock->LocalAddr().ToSockaddr(to);
  std::vector<uint8_t> data(gsoSegments * segment, 0xab);
  std::array<mmsghdr, batchSize> msgs{};
  std::array<iovec, batchSize> iovs{};
  for (int i = 0; i < batchSize; i++) {
    iovs[i] = {data.data() + i * segment, segment};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = toLen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  oobBytes seg;
  appendUDPSegmentSizeMsg(seg, uint16_t(segment));
  iovec gsoIov{data.data(), data.size()};
  msghdr gsoMsg{};
  gsoMsg.msg_name = &to;
  gsoMsg.msg_namelen = toLen;
  gsoMsg.msg_iov = &gsoIov;
  gsoMsg.msg_iovlen = 1;
  gsoMsg.msg_control = seg.b.data();
  gsoMsg.msg_controllen = seg.n;
  const int perCall = gso ? gsoSegments : batchSize;

  int64_t sent = 0;
  steadyState steady;
  for (auto _ : state) {
    steady.mark(sent);
    waitWindow(rx, sent);
    if (gso) {
      if (sendmsg(tx->Fd(), &gsoMsg, 0) < 0) state.SkipWithError("sendmsg");
    } else {
      int off = 0;
      while (off < batchSize) {
        int n = sendmmsg(tx->Fd(), msgs.data() + off, batchSize - off, 0);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          state.SkipWithError("sendmmsg");
          break;
        }
        off += n;
      }
    }
    sent += perCall;
  }
  finish(state, rx, sent, sent * int64_t(segment), steady.allocsSince(),
         steady.datagramsSince(sent));
}

// Our sender: the benchmark thread is a connection loop that packs one entry (a datagram or a
// GSO batch) per iteration into the send queue; the socket's writer thread sends it.
void BM_Ours(benchmark::State& state) {
  bool gso = state.range(0) != 0;
  bool oursReceive = state.range(1) != 0;
  receiver rx(oursReceive);
  auto txSock = listenLoopback();
  auto tx = *wrapConn(txSock);
  if (gso && !tx->capabilities().GSO) {
    state.SkipWithError("no UDP segmentation offload");
    return;
  }
  auto writer = newSocketWriter(tx);
  auto conn = newSendConn(tx, rx.sock->LocalAddr(), packetInfo{}, utils::Logger());
  std::mutex mu;
  std::condition_variable cv;
  bool room = false;
  auto q = newSendQueue(
      writer, conn,
      [&] {
        std::lock_guard lock(mu);
        room = true;
        cv.notify_one();
      },
      [](const Error& err) { platform::base::fatal("write: {}", err.message()); });
  const int perEntry = gso ? gsoSegments : 1;

  int64_t sent = 0;
  steadyState steady;
  for (auto _ : state) {
    steady.mark(sent);
    waitWindow(rx, sent);
    // A room call from an earlier full queue may still be pending: ask again after each.
    while (q->WouldBlock()) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return room; });
      room = false;
    }
    packetBufferRef b;
    if (gso) {
      b = getLargePacketBuffer();
      b->SetLen(gsoSegments * segment);
    } else {
      b = getPacketBuffer();
      b->SetLen(segment);
    }
    q->Send(std::move(b), protocol::ByteCount(segment));
    sent += perEntry;
  }
  q->Close();
  finish(state, rx, sent, sent * int64_t(segment), steady.allocsSince(),
         steady.datagramsSince(sent));
  auto st = writer->stats();
  state.counters["wakeups/entry"] = st.Writes ? double(st.Wakeups) / double(st.Writes) : 0;
  writer->Close();
}

// Arguments: GSO (0, 1), our receive path (0: plain recvmmsg, 1: raw connection).
BENCHMARK(BM_Plain)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"gso", "ours_recv"})->UseRealTime();
BENCHMARK(BM_Ours)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"gso", "ours_recv"})->UseRealTime();

}  // namespace
}  // namespace quic
