// Costs of the per-type stream maps on the paths that run per frame (finding the stream of a
// received frame) and per stream (opening, accepting and deleting one).

#include <benchmark/benchmark.h>

#include "platform/task/context.h"
#include "quic/incoming_streams_map.h"
#include "quic/outgoing_streams_map.h"
#include "quic/streams_map_test_helpers.h"

namespace quic {
namespace {

constexpr int64_t kOpen = 100;

// A STREAM frame for one of 100 open peer streams.
void BM_IncomingGetOrOpenExisting(benchmark::State& state) {
  incomingStreamsMap<fakeMapStream> m(protocol::StreamTypeBidi, newFakeMapStream, kOpen,
                                      [](wire::Frame) {});
  if (!m.GetOrOpenStream(kOpen).ok()) state.SkipWithError("open");
  int64_t n = 0;
  for (auto _ : state) {
    auto r = m.GetOrOpenStream(n % kOpen + 1);
    benchmark::DoNotOptimize(r);
    n++;
  }
}
BENCHMARK(BM_IncomingGetOrOpenExisting);

// A MAX_STREAM_DATA (or the framer) for one of 100 own streams.
void BM_OutgoingGetStream(benchmark::State& state) {
  outgoingStreamsMap<fakeMapStream> m(protocol::StreamTypeBidi, newFakeMapStream,
                                      [](wire::Frame) {});
  m.SetMaxStream(kOpen);
  for (int64_t i = 0; i < kOpen; i++) {
    if (!m.OpenStream().ok()) state.SkipWithError("open");
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto r = m.GetStream(n % kOpen + 1);
    benchmark::DoNotOptimize(r);
    n++;
  }
}
BENCHMARK(BM_OutgoingGetStream);

// One peer stream's life in the map: opened by a frame, accepted, deleted (MAX_STREAMS).
void BM_IncomingStreamLifecycle(benchmark::State& state) {
  incomingStreamsMap<fakeMapStream> m(protocol::StreamTypeUni, newFakeMapStream, kOpen,
                                      [](wire::Frame) {});
  const platform::task::Context ctx;
  int64_t n = 1;
  for (auto _ : state) {
    if (!m.GetOrOpenStream(n).ok() || !m.AcceptStream(ctx).ok() || m.DeleteStream(n)) {
      state.SkipWithError("lifecycle");
      break;
    }
    n++;
  }
}
BENCHMARK(BM_IncomingStreamLifecycle);

// One own stream's life: opened (room available), deleted; the peer raises the limit.
void BM_OutgoingStreamLifecycle(benchmark::State& state) {
  outgoingStreamsMap<fakeMapStream> m(protocol::StreamTypeUni, newFakeMapStream,
                                      [](wire::Frame) {});
  int64_t n = 1;
  for (auto _ : state) {
    m.SetMaxStream(n);
    if (!m.OpenStream().ok() || m.DeleteStream(n)) {
      state.SkipWithError("lifecycle");
      break;
    }
    n++;
  }
}
BENCHMARK(BM_OutgoingStreamLifecycle);

}  // namespace
}  // namespace quic
