// The connection engine in memory (no sockets): goodput and CPU of one stream, handshake CPU,
// and the memory an idle connection holds.
//
//   build/release/quic/corvane_quic_connection_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "logging/null_tracer.h"
#include "platform/testing/allocations.h"
#include "quic/connection_testing.h"

namespace quic::testing {
namespace {

using namespace std::chrono_literals;

double cpuSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double threadCPU(pthread_t t) {
  clockid_t id;
  if (t == 0 || pthread_getcpuclockid(t, &id) != 0) return 0;
  return cpuSeconds(id);
}

double selfCPU() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// One stream of range(0) MiB from the server to the client: an application thread writes it in
// 1 MiB chunks, another reads it in 1 MiB chunks. Each side's connection has a loop thread of
// its own; each side's send queue is served by a socket writer whose thread also stands for the
// network (it copies every datagram into a receive buffer of the peer and hands it over, as
// the kernel and the peer's socket reader would). range(1): segmentation offload. range(2): the
// client has a tracer that takes every packet's frames and does nothing with them (the cost of
// handing a traced packet over, without the qlog encoding).
void BM_OneStreamServerToClient(benchmark::State& state) {
  const size_t total = size_t(state.range(0)) << 20;
  const std::vector<uint8_t> chunk = pattern(1 << 20, 5);
  for (auto _ : state) {
    pairOptions o;
    o.virtualTime = false;
    o.loopPerSide = true;
    o.recordSent = false;
    o.gso = state.range(1) != 0;
    if (state.range(2) != 0) {
      o.tracer = [](side s) -> std::shared_ptr<logging::ConnectionTracer> {
        if (s == side::server) return nullptr;
        return std::make_shared<logging::NullConnectionTracer>();
      };
    }
    connPair p(o);
    p.Dial();
    if (!p.RunUntilHandshakeConfirmed()) {
      state.SkipWithError("no handshake");
      return;
    }
    auto client = p.Client();
    auto server = p.Server();
    const pthread_t clientLoop = p.LoopThread(side::client);
    const pthread_t serverLoop = p.LoopThread(side::server);
    const double clientLoop0 = threadCPU(clientLoop), serverLoop0 = threadCPU(serverLoop);
    const pthread_t clientWriter0 = p.WriterThread(side::client);
    const pthread_t serverWriter0 = p.WriterThread(side::server);
    const double cw0 = threadCPU(clientWriter0), sw0 = threadCPU(serverWriter0);
    const auto [dgrams0, bytes0] = p.SentCount(side::server);
    const auto [acks0, ackBytes0] = p.SentCount(side::client);
    double readerCPU = 0, writerCPU = 0;
    size_t got = 0;
    bool intact = true;
    // Steady state: the second half of the transfer (the first grows the windows and pools).
    std::atomic<uint64_t> allocsHalf{0}, packetsHalf{0};
    const uint64_t allocs0 = platform::testing::Allocations();
    const auto start = std::chrono::steady_clock::now();
    {
      std::jthread reader([&] {
        const double t0 = selfCPU();
        auto s = client->AcceptUniStream(platform::task::Background());
        if (!s.ok()) return;
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
          IOResult r = (*s)->Read(buf);
          if (r.n > 0 && buf[0] != chunk[got % chunk.size()]) intact = false;
          if (got < total / 2 && got + r.n >= total / 2) {
            allocsHalf = platform::testing::Allocations();
            packetsHalf = p.SentCount(side::server).first + p.SentCount(side::client).first;
          }
          got += r.n;
          if (r.err) break;
        }
        readerCPU = selfCPU() - t0;
      });
      std::jthread writer([&] {
        const double t0 = selfCPU();
        auto s = server->OpenUniStreamSync(platform::task::Background());
        if (!s.ok()) return;
        for (size_t sent = 0; sent < total; sent += chunk.size()) {
          if ((*s)->Write(chunk).err) break;
        }
        (void)(*s)->Close();
        writerCPU = selfCPU() - t0;
      });
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t allocs = platform::testing::Allocations() - allocs0;
    state.SetIterationTime(wall);
    if (got != total || !intact) {
      state.SkipWithError("data lost or changed");
      return;
    }
    const auto [dgrams, bytes] = p.SentCount(side::server);
    const auto [acks, ackBytes] = p.SentCount(side::client);
    const double gb = double(total) / 1e9;
    const double clientLoopCPU = threadCPU(clientLoop) - clientLoop0;
    const double serverLoopCPU = threadCPU(serverLoop) - serverLoop0;
    // The writer threads known only once each side had sent something.
    const double cw = threadCPU(p.WriterThread(side::client)) - (clientWriter0 ? cw0 : 0);
    const double sw = threadCPU(p.WriterThread(side::server)) - (serverWriter0 ? sw0 : 0);
    state.counters["MB/s"] = double(total) / 1e6 / wall;
    state.counters["server_cpu_s_per_GB"] = (serverLoopCPU + writerCPU) / gb;
    state.counters["server_loop_cpu_s_per_GB"] = serverLoopCPU / gb;
    state.counters["client_cpu_s_per_GB"] = (clientLoopCPU + readerCPU) / gb;
    state.counters["client_loop_cpu_s_per_GB"] = clientLoopCPU / gb;
    state.counters["net_server_to_client_cpu_s_per_GB"] = sw / gb;
    state.counters["net_client_to_server_cpu_s_per_GB"] = cw / gb;
    state.counters["datagrams"] = double(dgrams - dgrams0);
    state.counters["ack_datagrams"] = double(acks - acks0);
    state.counters["allocs_per_packet"] = double(allocs) / double(dgrams - dgrams0 + acks - acks0);
    state.counters["steady_allocs_per_packet"] =
        double(allocs0 + allocs - allocsHalf) / double(dgrams + acks - packetsHalf);
    (void)bytes;
    (void)bytes0;
    (void)ackBytes;
    (void)ackBytes0;
  }
}
BENCHMARK(BM_OneStreamServerToClient)
    ->Args({128, 0, 0})
    ->Args({128, 1, 0})
    ->Args({128, 1, 1})
    ->Args({1024, 0, 0})
    ->Args({1024, 1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same stream under the virtual clock, every connection, the network and the application
// on one thread: the engine's own CPU per packet, both sides together, with no thread hand-off.
// The application writes 1400 bytes whenever the stream has taken what it had and reads what
// arrived, between the loops' iterations.
void BM_OneStreamOneThread(benchmark::State& state) {
  const size_t total = size_t(state.range(0)) << 20;
  const std::vector<uint8_t> chunk = pattern(1400, 5);
  for (auto _ : state) {
    pairOptions o;
    o.recordSent = false;
    o.link.delay = 1ms;
    o.gso = state.range(1) != 0;
    connPair p(o);
    p.Dial();
    p.RunUntilHandshakeConfirmed();
    auto client = p.Client();
    auto server = p.Server();
    auto out = server->OpenUniStream();
    auto sendSide = std::dynamic_pointer_cast<sendStreamI>(*out);
    std::shared_ptr<ReceiveStream> in;
    std::vector<uint8_t> buf(64 * 1024);
    size_t sent = 0, got = 0;
    bool closed = false;
    uint64_t allocsHalf = 0, packetsHalf = 0;
    const auto [dgrams0, bytes0] = p.SentCount(side::server);
    const uint64_t allocs0 = platform::testing::Allocations();
    const double cpu0 = selfCPU();
    p.Run(
        [&] {
          if (sent < total && !sendSide->hasData()) {
            const size_t n = std::min(chunk.size(), total - sent);
            if ((*out)->Write(std::span(chunk).first(n)).err) return true;
            sent += n;
          } else if (sent >= total && !closed) {
            (void)(*out)->Close();
            closed = true;
          }
          if (!in) {
            auto a = client->TryAcceptUniStream();
            if (a.ok() && *a) in = *a;
          }
          if (in) {
            for (;;) {
              IOResult r = in->TryRead(buf);
              if (got < total / 2 && got + r.n >= total / 2) {
                allocsHalf = platform::testing::Allocations();
                packetsHalf = p.SentCount(side::server).first + p.SentCount(side::client).first;
              }
              got += r.n;
              if (r.err) return true;
              if (r.n < buf.size()) break;
            }
          }
          return false;
        },
        10min);
    const double cpu = selfCPU() - cpu0;
    const uint64_t allocs = platform::testing::Allocations() - allocs0;
    state.SetIterationTime(cpu);
    if (got != total) {
      state.SkipWithError("data lost");
      return;
    }
    const auto [dgrams, bytes] = p.SentCount(side::server);
    const auto [acks, ackBytes] = p.SentCount(side::client);
    (void)bytes;
    (void)bytes0;
    (void)ackBytes;
    state.counters["MB_per_cpu_s"] = double(total) / 1e6 / cpu;
    state.counters["cpu_s_per_GB_both_sides"] = cpu / (double(total) / 1e9);
    state.counters["ns_per_datagram_both_sides"] = cpu * 1e9 / double(dgrams - dgrams0);
    state.counters["allocs_per_packet"] = double(allocs) / double(dgrams - dgrams0 + acks);
    state.counters["steady_allocs_per_packet"] =
        double(allocs0 + allocs - allocsHalf) / double(dgrams + acks - packetsHalf);
  }
}
BENCHMARK(BM_OneStreamOneThread)
    ->Args({256, 0})
    ->Args({256, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One handshake through two connections (full, or resumed from a session ticket), to
// confirmation on both sides, under the virtual clock: the time is CPU on one thread, both
// sides together.
void BM_Handshake(benchmark::State& state) {
  const bool resumed = state.range(0) != 0;
  pairOptions o;
  o.clientTLS = testClientTLS(resumed);
  connPair p(o);
  auto once = [&] {
    auto c = p.Dial();
    p.Run(
        [&] {
          auto s = p.Server();
          return s && c->HandshakeComplete().Err() && s->HandshakeComplete().Err() &&
                 connectionPeer::handshakeConfirmed(*c) && connectionPeer::handshakeConfirmed(*s);
        },
        10s);
    return c;
  };
  auto end = [&](const std::shared_ptr<connection>& c) {
    auto s = p.Server();
    c->destroyImpl(NewError("done"));
    s->destroyImpl(NewError("done"));
    p.Run([&] { return c->Context().Err() && s->Context().Err(); }, 10s);
  };
  if (resumed) {
    // A ticket to resume from, and one more round so that every measured one resumes.
    auto c = once();
    p.RunFor(10ms);
    end(c);
  }
  for (auto _ : state) {
    auto c = once();
    state.PauseTiming();
    if (resumed && !c->ConnectionState().TLS.didResume) state.SkipWithError("not resumed");
    p.RunFor(10ms);  // the next ticket arrives
    end(c);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The heap an idle connection holds after its handshake (a client and a server each count
// as one), measured over 200 connections.
void BM_IdleConnectionMemory(benchmark::State& state) {
  for (auto _ : state) {
    connPair p;
    constexpr int n = 100;
    std::vector<std::shared_ptr<connection>> clients;
    // Warm up the process-wide pools and caches with one connection.
    clients.push_back(p.Dial());
    p.RunUntilHandshakeConfirmed();
    p.RunFor(1s);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < n; i++)
      clients.push_back(p.Dial());
    p.Run(
        [&] {
          for (auto& c : clients) {
            if (!c->HandshakeComplete().Err()) return false;
          }
          return true;
        },
        60s);
    p.RunFor(2s);  // acknowledgements, tickets and new IDs settle
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_connection"] = double(after - before) / (2.0 * n);
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quic::testing
