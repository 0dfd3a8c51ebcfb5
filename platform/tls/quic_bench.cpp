// CPU cost of in-memory handshakes, client and server together: a full handshake, and a
// resumed one (session ticket, no 0-RTT). Certificates are made before timing starts.

#include <benchmark/benchmark.h>

#include "platform/tls/testpump.h"

namespace platform::tls {
namespace {

using testing::Endpoint;

// A client and a server connection of the two configurations, handshake done.
void connect(Endpoint& c, Endpoint& s, const std::shared_ptr<const Config>& client,
             const std::shared_ptr<const Config>& server) {
  QUICConfig cq, sq;
  cq.tlsConfig = client;
  sq.tlsConfig = server;
  c.conn = QUICClient(cq);
  s.conn = QUICServer(sq);
  c.params.assign(64, 0x11);
  s.params.assign(64, 0x22);
  testing::Handshake(c, s);
}

void runHandshake(benchmark::State& state, const std::shared_ptr<const Config>& client,
                  const std::shared_ptr<const Config>& server, bool resumes) {
  Endpoint c, s;
  connect(c, s, client, server);
  if (!c.done || !s.done) state.SkipWithError("handshake failed");
  if (c.conn->State().didResume != resumes) state.SkipWithError("unexpected resumption state");
}

void fullHandshake(benchmark::State& state, testing::KeyKind kind) {
  auto client = testing::ClientConfig();
  auto server = testing::ServerConfig(kind);
  for (auto _ : state)
    runHandshake(state, client, server, false);
}

void BM_FullHandshakeECDSA(benchmark::State& state) {
  fullHandshake(state, testing::KeyKind::ECDSAP256);
}
void BM_FullHandshakeRSA(benchmark::State& state) {
  fullHandshake(state, testing::KeyKind::RSA2048);
}

void BM_ResumedHandshake(benchmark::State& state) {
  auto client = testing::ClientConfig();
  client->clientSessionCache = NewLRUClientSessionCache(1);
  auto server = testing::ServerConfig();
  {
    Endpoint c, s;
    connect(c, s, client, server);
    s.Call([&] { return s.conn->SendSessionTicket(false); });
    testing::Exchange(c, s);
  }
  if (!client->clientSessionCache->Get("localhost")) state.SkipWithError("no ticket");
  for (auto _ : state)
    runHandshake(state, client, server, true);
}

BENCHMARK(BM_FullHandshakeECDSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullHandshakeRSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResumedHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace platform::tls
