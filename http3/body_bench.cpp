// The DATA framing of a request stream over a fake QUIC stream whose reads copy from memory (as
// a QUIC stream copies from its received frames): body reads in GB/s for a few frame and buffer
// sizes, and body writes (one DATA frame per write). "allocs" counts allocations per frame.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "http3/body.h"
#include "http3/fake_stream_test.h"
#include "platform/testing/allocations.h"

namespace quic::http3 {
namespace {

constexpr size_t bodySize = 64 << 20;

// bodySize bytes of payload in DATA frames of frameLen bytes.
std::vector<uint8_t> frames(size_t frameLen) {
  std::vector<uint8_t> b;
  b.reserve(bodySize + bodySize / frameLen * 9 + 9);
  for (size_t left = bodySize; left > 0;) {
    const size_t n = left < frameLen ? left : frameLen;
    dataFrame{.Length = n}.Append(b);
    b.insert(b.end(), n, 0x5a);
    left -= n;
  }
  return b;
}

void read(benchmark::State& state) {
  const size_t frameLen = size_t(state.range(0));
  const size_t bufLen = size_t(state.range(1));
  auto quic = std::make_shared<fakeStream>(frames(frameLen));
  auto str = newStream(quic, nullptr);
  std::vector<uint8_t> buf(bufLen);
  uint64_t allocs = 0;
  for (auto _ : state) {
    quic->pos = 0;
    const uint64_t before = platform::testing::Allocations();
    size_t total = 0;
    for (;;) {
      IOResult r = str->Read(buf);
      total += r.n;
      if (r.err) break;
    }
    allocs += platform::testing::Allocations() - before;
    if (total != bodySize) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bodySize));
  state.counters["allocs"] = double(allocs) / double(state.iterations() * (bodySize / frameLen));
}

void readLengthLimited(benchmark::State& state) {
  auto quic = std::make_shared<fakeStream>(frames(16384));
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    quic->pos = 0;
    auto body = newLengthLimitedStream(newStream(quic, nullptr), int64_t(bodySize));
    size_t total = 0;
    for (;;) {
      IOResult r = body->Read(buf);
      total += r.n;
      if (r.err) break;
    }
    if (total != bodySize) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bodySize));
}

void write(benchmark::State& state) {
  const size_t chunk = size_t(state.range(0));
  auto quic = std::make_shared<fakeStream>();
  quic->keepWritten = false;
  auto str = newStream(quic, nullptr);
  const std::vector<uint8_t> buf(chunk, 0x5a);
  const uint64_t before = platform::testing::Allocations();
  for (auto _ : state) {
    IOResult r = str->Write(buf);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * chunk));
  state.counters["allocs"] = benchmark::Counter(double(platform::testing::Allocations() - before),
                                                benchmark::Counter::kAvgIterations);
}

// (frame length, read buffer length)
BENCHMARK(read)
    ->Args({1200, 65536})
    ->Args({16384, 16384})
    ->Args({16384, 65536})
    ->Args({1 << 20, 65536})
    ->Args({1 << 20, 1 << 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(readLengthLimited)->Unit(benchmark::kMillisecond);
BENCHMARK(write)->Arg(4096)->Arg(65536);

}  // namespace
}  // namespace quic::http3
