// Heap held by the crypto layer per connection, and the server's CPU per ClientHello.
//
// BM_PendingServerHandshake: server crypto setups, each fed one real ClientHello (made once by a
// client crypto setup) and drained, are kept alive, as a server under a flood of Initials that
// never complete keeps them until its handshake time-out. Time per iteration: the server's CPU
// for one ClientHello (crypto setup made, ClientHello processed, first flight produced).
// Counter heap/handshake: bytes of heap (malloc'd and mmapped, every arena, GnuTLS included)
// held per pending handshake.
//
// BM_IdleEstablished: client and server crypto setups after a complete handshake as a connection
// leaves them when it goes idle: handshake confirmed on both sides, one session ticket issued and
// processed, Initial keys discarded; the client with or without a session cache. Counters
// heap/server and heap/client: bytes freed when that side's crypto setup is destroyed.
//
// BM_PendingEngineHandshake: the TLS engine's share of a pending server handshake.
//
// Heap is read with mallinfo2 before and after; the numbers are averages over many objects, so
// allocator slack is included as a connection would see it.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

#include "internal/handshake/testpump.h"
#include "platform/tls/session_cache.h"
#include "platform/tls/testpump.h"

namespace quic::handshake {
namespace {

int64_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return int64_t(m.uordblks + m.hblkhd);
}

void drain(CryptoSetup& cs) {
  while (cs.NextEvent().Kind != EventNoEvent) {
  }
}

struct pendingServer {
  utils::RTTStats rtt;
  std::unique_ptr<CryptoSetup> cs;
};

void BM_PendingServerHandshake(benchmark::State& state) {
  testing::Pair p(platform::tls::testing::ClientConfig(),
                  platform::tls::testing::ServerConfig(platform::tls::testing::KeyKind::ECDSAP256));
  p.Create();
  p.Start();
  if (p.client.outbox.size() != 1) {
    state.SkipWithError("no ClientHello");
    return;
  }
  const std::vector<uint8_t> hello = p.client.outbox[0].second;
  const auto local = platform::net::Addr::IPv4({127, 0, 0, 1}, 443);
  const auto remote = platform::net::Addr::IPv4({127, 0, 0, 1}, 50000);

  std::vector<std::unique_ptr<pendingServer>> held;
  held.reserve(size_t(state.max_iterations));
  malloc_trim(0);
  int64_t before = heapInUse();
  for (auto _ : state) {
    auto s = std::make_unique<pendingServer>();
    s->cs = NewCryptoSetupServer(p.connID, local, remote, p.serverParams, p.serverConf, false,
                                 s->rtt, nullptr, {}, p.version);
    Error e = s->cs->StartHandshake();
    drain(*s->cs);
    if (!e) e = s->cs->HandleMessage(hello, protocol::EncryptionInitial);
    drain(*s->cs);
    if (e) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    held.push_back(std::move(s));
  }
  int64_t after = heapInUse();
  state.counters["heap/handshake"] = double(after - before) / double(held.size());
  held.clear();
}
BENCHMARK(BM_PendingServerHandshake)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The TLS engine's share of the above: server engine connections alone (the GnuTLS session and
// the engine object), fed the same kind of ClientHello and drained as the crypto setup drains
// them.
void BM_PendingEngineHandshake(benchmark::State& state) {
  testing::Pair p(platform::tls::testing::ClientConfig(),
                  platform::tls::testing::ServerConfig(platform::tls::testing::KeyKind::ECDSAP256));
  p.Create();
  p.Start();
  const std::vector<uint8_t> hello = p.client.outbox.at(0).second;
  const std::vector<uint8_t> params = p.serverParams.Marshal(protocol::PerspectiveServer);
  std::vector<std::unique_ptr<platform::tls::QUICConn>> held;
  held.reserve(size_t(state.max_iterations));
  malloc_trim(0);
  int64_t before = heapInUse();
  for (auto _ : state) {
    platform::tls::QUICConfig qc;
    qc.tlsConfig = p.serverConf;
    auto c = platform::tls::QUICServer(std::move(qc));
    Error e = c->SetTransportParameters(params);
    if (!e) e = c->Start({});
    if (!e) e = c->HandleData(platform::tls::QUICEncryptionLevel::Initial, hello);
    while (c->NextEvent().kind != platform::tls::QUICEventKind::NoEvent) {
    }
    c->ReleaseEventData();
    if (e) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    held.push_back(std::move(c));
  }
  int64_t after = heapInUse();
  state.counters["heap/handshake"] = double(after - before) / double(held.size());
  held.clear();
}
BENCHMARK(BM_PendingEngineHandshake)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_IdleEstablished(benchmark::State& state) {
  auto clientConf = platform::tls::testing::ClientConfig();
  // A client with a session cache keeps its GnuTLS session to store the tickets it gets.
  if (state.range(0)) clientConf->clientSessionCache = platform::tls::NewLRUClientSessionCache(1);
  auto serverConf =
      platform::tls::testing::ServerConfig(platform::tls::testing::KeyKind::ECDSAP256);
  std::vector<std::unique_ptr<testing::Pair>> held;
  held.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    auto p = std::make_unique<testing::Pair>(clientConf, serverConf);
    p->Run();
    p->Confirm();
    p->Ticket();
    p->client.cs->DiscardInitialKeys();
    p->server.cs->DiscardInitialKeys();
    if (!p->client.complete || !p->server.complete || p->client.err || p->server.err) {
      state.SkipWithError("handshake failed");
      break;
    }
    // The pump's own records of the events.
    for (testing::Side* s : {&p->client, &p->server}) {
      std::vector<testing::RecordedEvent>().swap(s->events);
      s->outbox.clear();
      s->outbox.shrink_to_fit();
    }
    held.push_back(std::move(p));
  }
  malloc_trim(0);
  int64_t h0 = heapInUse();
  for (auto& p : held)
    p->server.cs.reset();
  int64_t h1 = heapInUse();
  for (auto& p : held)
    p->client.cs.reset();
  int64_t h2 = heapInUse();
  state.counters["heap/server"] = double(h0 - h1) / double(held.size());
  state.counters["heap/client"] = double(h1 - h2) / double(held.size());
  held.clear();
}
BENCHMARK(BM_IdleEstablished)
    ->Iterations(1000)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("clientCache")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quic::handshake
