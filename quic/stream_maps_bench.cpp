// Costs of the per-type stream maps on the paths that run per frame (finding the stream of a
// received frame) and per stream (opening, accepting and deleting one).

#include <benchmark/benchmark.h>

#include "platform/task/context.h"
#include "quic/incoming_streams_map.h"
#include "quic/outgoing_streams_map.h"
#include "quic/stream_test_helpers.h"
#include "quic/streams_map.h"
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

// A streams map with 100 open bidirectional streams: the peer's (server) or our own (client).
struct streamsMapWith100Streams {
  explicit streamsMapWith100Streams(protocol::Perspective p)
      : m(newStreamsMap(
            p, newStreamSenderLink(conn),
            [this](protocol::StreamID id) { return fc.forStream(id); }, kOpen, kOpen)) {
    if (p == protocol::PerspectiveServer) {
      ok = m->GetOrOpenReceiveStream(4 * (kOpen - 1)).ok();
      return;
    }
    m->HandleMaxStreamsFrame({.Type = protocol::StreamTypeBidi, .MaxStreamNum = kOpen});
    for (int64_t i = 0; i < kOpen; i++)
      ok = ok && m->OpenStream().ok();
  }
  fakeConnection conn;
  testFlowControllers fc;
  std::unique_ptr<streamsMap> m;
  bool ok = true;
};

// The streams map's routing of a received frame to one of 100 open peer bidirectional
// streams (ID arithmetic, the map's lookup, the conversion to the receive interface).
void BM_StreamsMapGetOrOpenReceiveStream(benchmark::State& state) {
  streamsMapWith100Streams s(protocol::PerspectiveServer);
  if (!s.ok) state.SkipWithError("open");
  int64_t n = 0;
  for (auto _ : state) {
    auto r = s.m->GetOrOpenReceiveStream(4 * (n % kOpen));
    benchmark::DoNotOptimize(r);
    n++;
  }
}
BENCHMARK(BM_StreamsMapGetOrOpenReceiveStream);

// The same for the send side of own bidirectional streams (MAX_STREAM_DATA, the framer).
void BM_StreamsMapGetOrOpenSendStream(benchmark::State& state) {
  streamsMapWith100Streams s(protocol::PerspectiveClient);
  if (!s.ok) state.SkipWithError("open");
  int64_t n = 0;
  for (auto _ : state) {
    auto r = s.m->GetOrOpenSendStream(4 * (n % kOpen));
    benchmark::DoNotOptimize(r);
    n++;
  }
}
BENCHMARK(BM_StreamsMapGetOrOpenSendStream);

}  // namespace
}  // namespace quic
