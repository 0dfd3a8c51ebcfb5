// Parsing and writing a typical 1-RTT payload: an ACK with a few ranges and a 1200-byte STREAM
// frame. Reports the heap allocations per operation (a counting global operator new), which
// must be 0 in the steady state.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "internal/protocol/params.h"
#include "internal/wire/frame.h"
#include "internal/wire/frame_parser.h"
#include "platform/testing/allocations.h"

namespace quic::wire {
namespace {

constexpr protocol::VersionNumber v1 = protocol::Version1;

// Ranges go from high to low and do not touch, the order in which an ACK puts them on the wire.
AckFrame typicalAck() {
  return AckFrame{.AckRanges = {{.Smallest = 980, .Largest = 1000},
                                {.Smallest = 950, .Largest = 970},
                                {.Smallest = 900, .Largest = 940}},
                  .DelayTime = std::chrono::microseconds(1200)};
}

// The length field is written, so the frame does not depend on being the last one in the packet.
StreamFramePtr typicalStream() {
  StreamFramePtr f = GetStreamFrame();
  f->StreamID = 4;
  f->Offset = 1 << 20;
  f->Data.assign(1200, 0x5a);
  f->DataLenPresent = true;
  return f;
}

std::vector<uint8_t> typicalPayload() {
  AckFrame ack = typicalAck();
  std::vector<uint8_t> b;
  // AppendFrame returns an error that tests true on failure. A broken setup aborts instead of
  // giving a measurement of nothing.
  if (AppendFrame(b, Frame(&ack), v1) || AppendFrame(b, Frame(typicalStream()), v1)) std::abort();
  return b;
}

// The counter is global, so before must be read right before the measured loop. kAvgIterations
// divides the difference by the number of iterations.
void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      double(platform::testing::Allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_ParseAckAndStream(benchmark::State& state) {
  const std::vector<uint8_t> payload = typicalPayload();
  frameParser parser(false);
  parser.SetAckDelayExponent(protocol::AckDelayExponent);
  auto parseAll = [&] {
    size_t frames = 0;
    // Walks the payload as a connection would, cutting off Consumed bytes each time. An empty rest
    // yields no frame and ends the loop. Each result is destroyed at the end of its round, which
    // returns the 1200-byte STREAM frame to the pool for the next one.
    for (std::span<const uint8_t> rest(payload);;) {
      auto res = parser.ParseNext(rest, protocol::Encryption1RTT, v1);
      if (!res.ok()) std::abort();
      if (!res->Frame) break;
      rest = rest.subspan(res->Consumed);
      frames++;
      benchmark::DoNotOptimize(*res->Frame);
    }
    // Guards against timing a parser that stopped early or split the payload differently.
    if (frames != 2) std::abort();
  };
  parseAll();  // the pool and the ACK record warm up
  // Read after the warm-up call, so first-time allocations are not charged to the loop.
  const uint64_t before = platform::testing::Allocations();
  for (auto _ : state)
    parseAll();
  reportAllocations(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_ParseAckAndStream);

void BM_WriteAckAndStream(benchmark::State& state) {
  AckFrame ack = typicalAck();
  // The frames are built once, outside the loop; the loop only measures and writes them.
  std::vector<Frame> frames;
  frames.emplace_back(&ack);
  frames.emplace_back(typicalStream());
  std::vector<uint8_t> b;
  // Room is reserved up front and clear keeps the capacity, so appending does not have to grow the
  // buffer during the measurement.
  b.reserve(size_t(protocol::MaxPacketBufferSize));
  const uint64_t before = platform::testing::Allocations();
  for (auto _ : state) {
    b.clear();
    protocol::ByteCount length = 0;
    for (const Frame& f : frames) {
      // The length is computed as well as the bytes, so the time covers both FrameLength and
      // AppendFrame.
      length += FrameLength(f, v1);
      if (AppendFrame(b, f, v1)) std::abort();
    }
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(length);
  }
  reportAllocations(state, before);
  // After the loop b still holds the output of the last iteration, which is the size of one
  // written payload.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_WriteAckAndStream);

}  // namespace
}  // namespace quic::wire
