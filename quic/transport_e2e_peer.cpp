// quic-e2e-peer: one side of the end-to-end protocol of transport_e2e_testing.h as a process of
// its own, so that load tests and benchmarks can measure a server (its threads, memory, CPU)
// apart from the clients that drive it.
//
//   quic-e2e-peer serve [--addr A] [--retry] [--max-pending N] [--reset-key] [--loops N]
//                       [--allow-0rtt] [--cpu N|A-B]
//       Serves on A (default 127.0.0.1:0) and prints "listening on <addr>"; ends when its
//       standard input ends, printing "served <n> failed <n>", and fails when the pools of
//       packet buffers, STREAM frames and packet records are not balanced by then. --cpu pins
//       the process to a CPU or a range of them. "stats" on its input prints "stats
//       heap=<bytes allocated> mapped=<bytes> ..."; "trim" returns the allocator's free memory
//       to the kernel, then prints the same.
//   quic-e2e-peer fetch --addr A --bytes N [--verify] [--count K]
//       Dials A, downloads N bytes K times (default once) over one connection and prints
//       "fetched bytes=<n> seconds=<transfer time>".
//   quic-e2e-peer handshakes --addr A --seconds S --parallel P [--resume] [--cpu N|A-B]
//       P threads dial A again and again for S seconds, each waiting for the handshake to
//       complete (and, with --resume, for the session ticket it then resumes with), and print
//       "handshakes count=<n> seconds=<t> resumed=<n> failed=<n>" (failed: dials refused or
//       timed out, handshakes that did not complete).
// Exit status 0 on success, 1 on a failure (described on standard error), 2 on bad usage.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ackhandler/packet.h"
#include "internal/wire/stream_frame.h"
#include "platform/base/time.h"
#include "platform/net/addr.h"
#include "platform/task/context.h"
#include "platform/tls/session_cache.h"
#include "quic/client.h"
#include "quic/config.h"
#include "quic/connection_testing.h"
#include "quic/packet_buffer.h"
#include "quic/server.h"
#include "quic/transport.h"
#include "quic/transport_e2e_testing.h"
#include "quic/udp_conn.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;
using platform::base::Now;
using platform::task::Background;
using platform::task::WithTimeout;

using options = programOptions;

constexpr std::string_view usageText =
    "usage: quic-e2e-peer serve|fetch|handshakes [options] (see the source's header)";

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "quic-e2e-peer: %s\n", what.c_str());
  exit(1);
}

// --cpu N or --cpu A-B: this thread, and so every thread started after it, runs there only.
void pin(const options& o) {
  if (!o.has("cpu")) return;
  if (Error e = pinToCPUs(o.get("cpu"))) fail(e.message());
}

platform::net::Addr addrOf(const options& o, const char* def) {
  auto a = platform::net::Addr::Parse(o.get("addr", def));
  if (!a.ok()) fail("address: " + a.error().message());
  return *a;
}

void serveUntilInputEnds(const options& o) {
  pin(o);
  Config conf;
  if (o.has("retry"))
    conf.RequireAddressValidation = [](const platform::net::Addr&) { return true; };
  conf.MaxPendingHandshakes = o.num("max-pending", 0);
  conf.Allow0RTT = o.has("allow-0rtt");
  auto sock = ListenUDP(addrOf(o, "127.0.0.1:0"));
  if (!sock.ok()) fail("listen: " + sock.error().message());
  auto t = std::make_shared<Transport>();
  t->Conn = *sock;
  t->LoopThreads = size_t(o.num("loops", 0));
  if (o.has("reset-key")) {
    StatelessResetKey key;
    for (size_t i = 0; i < key.size(); i++)
      key[i] = uint8_t(0x5a ^ i);
    t->StatelessResetKey = key;
  }
  auto l = t->ListenEarly(e2eServerTLS(), &conf);
  if (!l.ok()) fail("listen: " + l.error().message());
  auto srv = std::make_unique<e2eServer>(*l);
  printf("listening on %s\n", (*sock)->LocalAddr().String().c_str());
  fflush(stdout);
  // Commands on standard input, one a line: "stats" prints "stats heap=<bytes in use>
  // mapped=<bytes>" (the allocator's view, next to the RSS the kernel reports), "trim" too.
  std::string pending;
  char b[256];
  for (ssize_t n; (n = read(0, b, sizeof b)) > 0;) {
    pending.append(b, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      // "trim" hands the allocator's free pages back to the kernel first (glibc keeps them
      // otherwise), so that the resident size shows what is still in use.
      const std::string_view cmd(pending.data(), nl);
      if (cmd == "trim") malloc_trim(0);
      if (cmd != "stats" && cmd != "trim") continue;
      const struct mallinfo2 mi = mallinfo2();
      const auto small = packetBuffer::SmallPoolStats(), large = packetBuffer::LargePoolStats();
      const auto frames = wire::GetStreamFramePoolStats();
      const auto packets = ackhandler::GetPacketPoolStats();
      printf(
          "stats heap=%zu mapped=%zu buffers=%llu/%zu large=%llu/%zu frames=%llu/%zu "
          "packets=%llu/%zu\n",
          mi.uordblks + mi.hblkhd, mi.hblkhd, (unsigned long long)small.Allocs, small.Idle,
          (unsigned long long)large.Allocs, large.Idle,
          (unsigned long long)(frames.Gets - frames.Puts), frames.Idle,
          (unsigned long long)(packets.Gets - packets.Puts), packets.Idle);
      fflush(stdout);
    }
  }
  srv->Close();
  (void)t->Close();
  (void)(*sock)->Close();
  printf("served %llu failed %llu\n", (unsigned long long)srv->Served(),
         (unsigned long long)srv->Failed());
}

int serve(const options& o) {
  serveUntilInputEnds(o);
  // With the socket, the Transport and every connection gone, everything they held is back in
  // its pool; the loop threads may still be letting go of the last ones for a moment.
  // Closed connections' records and retired connection IDs keep the Transport, and with it the
  // socket's read buffers, for their 5 s lifetimes.
  const auto until = Now() + 10s;
  std::string left = unbalanced(poolCounts{});
  for (; !left.empty() && Now() < until; left = unbalanced(poolCounts{}))
    std::this_thread::sleep_for(10ms);
  if (!left.empty()) fail("pools unbalanced at the end: " + left);
  return 0;
}

std::shared_ptr<Transport> clientTransport(size_t loops) {
  auto sock = ListenUDP(*platform::net::Addr::Parse("127.0.0.1:0"));
  if (!sock.ok()) fail("socket: " + sock.error().message());
  auto t = std::make_shared<Transport>();
  t->Conn = *sock;
  t->LoopThreads = loops;
  return t;
}

int fetch(const options& o) {
  const auto to = addrOf(o, "");
  const uint64_t n = uint64_t(o.num("bytes", 0));
  const long long count = o.num("count", 1);
  auto t = clientTransport(1);
  Config conf;
  auto [ctx, cancel] = WithTimeout(Background(), 600s);
  auto c = t->DialEarly(ctx, to, e2eClientTLS(), &conf);
  if (!c.ok()) fail("dial: " + c.error().message());
  if (!(*c)->HandshakeComplete().WaitDone(Now() + 10s)) fail("handshake did not complete");
  const auto start = Now();
  for (long long i = 0; i < count; i++) {
    if (Error e = download(**c, n, ctx, o.has("verify"))) fail("download: " + e.message());
  }
  const double secs = std::chrono::duration<double>(Now() - start).count();
  (void)(*c)->CloseWithError(0, "");
  (void)t->Close();
  (void)t->Conn->Close();
  printf("fetched bytes=%llu seconds=%.6f\n", (unsigned long long)(n * uint64_t(count)), secs);
  return 0;
}

// A session cache that tells its waiter when a new ticket arrived.
class notifyingCache final : public platform::tls::ClientSessionCache {
 public:
  std::shared_ptr<const platform::tls::ClientSessionState> Get(std::string_view) override {
    std::lock_guard lock(mu);
    return state;
  }
  void Put(std::string_view, std::shared_ptr<const platform::tls::ClientSessionState> s) override {
    std::lock_guard lock(mu);
    state = std::move(s);
    puts++;
    cv.notify_all();
  }
  uint64_t putCount() {
    std::lock_guard lock(mu);
    return puts;
  }
  bool waitPuts(uint64_t n, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return puts >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const platform::tls::ClientSessionState> state;
  uint64_t puts = 0;
};

int handshakes(const options& o) {
  pin(o);
  const auto to = addrOf(o, "");
  const auto duration = std::chrono::duration<double>(double(o.num("seconds", 5)));
  const int parallel = int(o.num("parallel", 8));
  const bool resume = o.has("resume");
  auto t = clientTransport(4);
  Config conf;
  conf.HandshakeIdleTimeout = 5s;
  std::atomic<uint64_t> count{0}, resumed{0}, failed{0};
  const auto start = Now();
  const auto until = start + std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < parallel; w++)
      workers.emplace_back([&] {
        auto cache = std::make_shared<notifyingCache>();
        auto tls = e2eClientTLS(resume ? cache : nullptr);
        while (Now() < until) {
          auto [ctx, cancel] = WithTimeout(Background(), 10s);
          const uint64_t puts = cache->putCount();
          auto c = t->DialEarly(ctx, to, tls, &conf);
          // A refused or timed-out dial (an overloaded server) is counted, and the loop goes on.
          if (!c.ok()) {
            failed++;
            continue;
          }
          if (!(*c)->HandshakeComplete().WaitDone(Now() + 10s) ||
              (*c)->HandshakeComplete().Err() != platform::task::ErrCanceled) {
            failed++;
            (void)(*c)->CloseWithError(0, "");
            continue;
          }
          if ((*c)->ConnectionState().TLS.didResume) resumed++;
          if (resume) cache->waitPuts(puts + 1, 2s);
          (void)(*c)->CloseWithError(0, "");
          count++;
        }
      });
  }
  const double secs = std::chrono::duration<double>(Now() - start).count();
  (void)t->Close();
  (void)t->Conn->Close();
  printf("handshakes count=%llu seconds=%.6f resumed=%llu failed=%llu\n",
         (unsigned long long)count.load(), secs, (unsigned long long)resumed.load(),
         (unsigned long long)failed.load());
  return 0;
}

}  // namespace
}  // namespace quic::testing

int main(int argc, char** argv) {
  using namespace quic::testing;
  const std::string role = argc < 2 ? "" : argv[1];
  const auto o = parseProgramOptions(
      argc, argv, 2, {"retry", "reset-key", "allow-0rtt", "verify", "resume"}, usageText);
  if (role == "serve") return serve(o);
  if (role == "fetch") return fetch(o);
  if (role == "handshakes") return handshakes(o);
  fprintf(stderr, "%s\n", usageText.data());
  return 2;
}
