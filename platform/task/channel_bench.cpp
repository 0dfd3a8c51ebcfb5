#include <benchmark/benchmark.h>

#include <thread>

#include "platform/task/channel.h"

namespace platform::task {
namespace {

// One thread, never blocking: the cost of the lock and the ring per value.
void BM_ChannelTrySendTryReceive(benchmark::State& state) {
  Channel<int> ch(256);
  for (auto _ : state) {
    (void)ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryReceive());
  }
}
BENCHMARK(BM_ChannelTrySendTryReceive);

// A producer thread feeding a consumer through a channel of the packet channel's size.
void BM_ChannelThroughput(benchmark::State& state) {
  const int64_t batch = 10000;
  for (auto _ : state) {
    Channel<int64_t> ch(256);
    std::jthread producer([&] {
      for (int64_t i = 0; i < batch; i++)
        (void)ch.Send(i);
    });
    int64_t sum = 0;
    for (int64_t i = 0; i < batch; i++)
      sum += *ch.Receive();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ChannelThroughput)->UseRealTime();

}  // namespace
}  // namespace platform::task
