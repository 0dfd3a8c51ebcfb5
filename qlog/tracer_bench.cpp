// The cost of a traced packet on the caller's thread (the connection's event loop): ns per
// packet_sent and packet_received event with an ACK and a STREAM frame, into a sink that
// discards. The CPU time is the calling thread's only: the trace's writes happen elsewhere.
// The *Untraced benchmarks build and drop the same frame lists without a tracer: the part of
// the cost that belongs to the caller, not to qlog.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "internal/wire/ack_frame.h"
#include "logging/null_tracer.h"
#include "logging/tracer.h"
#include "qlog/qlog.h"

namespace quic::qlog {
namespace {

class discard final : public utils::WriteCloser {
 public:
  IOResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
  Error Close() override { return nullptr; }
};

// A tracer that does nothing with the frames it is handed.
class untraced final : public logging::NullConnectionTracer {
 public:
  void SentShortHeaderPacket(const logging::ShortHeader&, logging::ByteCount, const wire::AckFrame*,
                             std::vector<logging::Frame> f) override {
    benchmark::DoNotOptimize(f.data());
  }
  void ReceivedShortHeaderPacket(const logging::ShortHeader&, logging::ByteCount,
                                 std::vector<logging::Frame> f) override {
    benchmark::DoNotOptimize(f.data());
  }
};

std::shared_ptr<logging::ConnectionTracer> traced() {
  return NewConnectionTracer(std::make_unique<discard>(), logging::PerspectiveClient,
                             protocol::ParseConnectionID(std::vector<uint8_t>{0xab, 0xcd}));
}

// The 1-RTT header of packet pn.
logging::ShortHeader header(int64_t pn) {
  return {
      .DestConnectionID = protocol::ParseConnectionID(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}),
      .PacketNumber = pn,
      .PacketNumberLen = 2,
      .KeyPhase = protocol::KeyPhaseZero};
}

// A client's 1-RTT packet: its ACK (two ranges) and one STREAM frame of 1200 bytes.
void sent(benchmark::State& state, logging::ConnectionTracer& t) {
  const wire::AckFrame ack{
      .AckRanges = {{.Smallest = 1000, .Largest = 1010}, {.Smallest = 990, .Largest = 995}},
      .DelayTime = std::chrono::microseconds(250)};
  int64_t pn = 0;
  for (auto _ : state) {
    const logging::ShortHeader h = header(pn);
    std::vector<logging::Frame> frames;
    frames.push_back(logging::StreamFrame{.StreamID = 0, .Offset = pn * 1200, .Length = 1200});
    t.SentShortHeaderPacket(h, 1252, &ack, std::move(frames));
    pn++;
  }
  state.SetItemsProcessed(state.iterations());
}

// A server's 1-RTT packet as the client receives it: an ACK (one range) and a STREAM frame.
void received(benchmark::State& state, logging::ConnectionTracer& t) {
  int64_t pn = 0;
  for (auto _ : state) {
    const logging::ShortHeader h = header(pn);
    std::vector<logging::Frame> frames;
    frames.reserve(2);
    frames.push_back(wire::AckFrame{.AckRanges = {{.Smallest = 0, .Largest = pn}}});
    frames.push_back(logging::StreamFrame{.StreamID = 0, .Offset = pn * 1200, .Length = 1200});
    t.ReceivedShortHeaderPacket(h, 1252, std::move(frames));
    pn++;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PacketSent(benchmark::State& state) {
  auto t = traced();
  sent(state, *t);
  t->Close();
}
BENCHMARK(BM_PacketSent);

void BM_PacketReceived(benchmark::State& state) {
  auto t = traced();
  received(state, *t);
  t->Close();
}
BENCHMARK(BM_PacketReceived);

void BM_PacketSentUntraced(benchmark::State& state) {
  untraced t;
  sent(state, t);
}
BENCHMARK(BM_PacketSentUntraced);

void BM_PacketReceivedUntraced(benchmark::State& state) {
  untraced t;
  received(state, t);
}
BENCHMARK(BM_PacketReceivedUntraced);

}  // namespace
}  // namespace quic::qlog
