// The socket reader's lookup of a short-header datagram: the reset-token check of its last 16
// bytes and the connection-ID lookup, with 1 to 100000 connections registered (four IDs and
// one peer reset token each, as after a handshake). The datagrams' tails are no registered
// token, as for every datagram but a reset.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "quic/packet_handler_map.h"
#include "quic/packet_handler_test_helpers.h"

namespace quic {
namespace {

struct datagramKeys {
  ConnectionID dest;
  StatelessResetToken tail;
};

struct fixture {
  std::shared_ptr<packetHandlerMap> m;
  std::vector<datagramKeys> keys;  // a power of two of them, in random order

  explicit fixture(int conns) {
    m = *newPacketHandlerMap(
        std::nullopt, [](closePacket) {}, utils::Logger());
    std::vector<ConnectionID> ids;
    for (int i = 0; i < conns; i++) {
      auto h = std::make_shared<testing::fakeHandler>();
      for (int k = 0; k < 4; k++) {
        ConnectionID id = *protocol::GenerateConnectionID(8);
        m->Add(id, h);
        ids.push_back(id);
      }
      m->AddResetToken(m->GetStatelessResetToken(ids.back()), h);
    }
    size_t n = 1;
    while (n < ids.size())
      n *= 2;
    for (size_t i = 0; i < n; i++)
      keys.push_back({ids[i % ids.size()], m->GetStatelessResetToken(ids[0])});
    std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
  }
};

void BM_LookupShortHeader(benchmark::State& state) {
  fixture f(int(state.range(0)));
  const size_t mask = f.keys.size() - 1;
  size_t i = 0;
  for (auto _ : state) {
    const datagramKeys& k = f.keys[i++ & mask];
    shortHeaderLookup r = f.m->LookupShortHeader(k.dest, &k.tail);
    benchmark::DoNotOptimize(r.handler.get());
  }
}
BENCHMARK(BM_LookupShortHeader)->Arg(1)->Arg(1000)->Arg(100000);

// The same work as two lookups, each under its own lock acquisition.
void BM_GetByResetTokenThenGet(benchmark::State& state) {
  fixture f(int(state.range(0)));
  const size_t mask = f.keys.size() - 1;
  size_t i = 0;
  for (auto _ : state) {
    const datagramKeys& k = f.keys[i++ & mask];
    auto r = f.m->GetByResetToken(k.tail);
    if (!r) r = f.m->Get(k.dest);
    benchmark::DoNotOptimize(r.get());
  }
}
BENCHMARK(BM_GetByResetTokenThenGet)->Arg(1)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace quic
